// Where libvips and the libraries under it are not safe with pictures worked on side by side:
// its idle worker threads, and ORC's compiling and freeing of vector code before 0.4.34.
#pragma once

#include <mutex>

namespace travik {

// Whether idle libvips workers are kept instead of retired: libvips 8.14.1 to 8.15.3 on ELF
// systems, where a worker that gives up waiting (after 15 s idle) frees itself while it may
// just have been handed a task, which then never runs and whose hand-off writes into freed
// memory (heap corruption, crashes, a job that never ends). Nothing to call: it holds from the
// start; the answer is for tests.
bool idle_library_workers_kept();

// libvips before 8.16 compiles and frees its ORC vector programs on whichever thread builds and
// releases a picture's resampler. ORC before 0.4.34 splits and merges its code chunks outside
// its own lock, so two pictures doing so at the same moment freed a chunk twice and corrupted
// the heap. The library's calls to compile and to free a program take this lock, one at a
// time, as later ORC releases do inside; a test may hold it to see them wait. Null where
// libvips calls no ORC of its own through the program.
std::mutex* vector_code_lock();

}  // namespace travik
