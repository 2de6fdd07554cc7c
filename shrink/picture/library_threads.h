// Where libvips and the libraries under it are not safe with pictures worked on side by side:
// its idle worker threads, and the vector code of ORC runtimes before 0.4.34.
#pragma once

#include <string_view>

namespace travik {

// Whether idle libvips workers are kept instead of retired: libvips 8.14.1 to 8.15.4 on ELF
// systems, where a worker that gives up waiting (after 15 s idle) frees itself while it may
// just have been handed a task, which then never runs and whose hand-off writes into freed
// memory (heap corruption, crashes, a job that never ends). Nothing to do; the answer is for
// tests and for the start-up to name.
bool idle_library_workers_kept();

// Whether an ORC runtime of this version ("0.4.33") allocates and frees its compiled code under
// its lock. Before 0.4.34 it splits and merges the code chunks unlocked: programs compiled and
// freed on several threads at once (each picture's resampler builds its own) free a chunk twice
// and corrupt the heap.
bool vector_code_thread_safe(std::string_view orc_version);

// Turns libvips' ORC vector code off when the ORC runtime in this process is not thread-safe;
// its plain C paths give the same pixels. Whether it did. Once, as the library starts.
bool avoid_unsafe_vector_code();

}  // namespace travik
