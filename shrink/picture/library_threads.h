// libvips' own worker threads, kept alive while they are idle where the library's retiring of
// them races with handing them work.
#pragma once

namespace travik {

// Whether idle libvips workers are kept instead of retired: libvips 8.14.1 to 8.15.4 on ELF
// systems, where a worker that gives up waiting (after 15 s idle) frees itself while it may
// just have been handed a task, which then never runs and whose hand-off writes into freed
// memory (heap corruption, crashes, a job that never ends). Nothing to do; the answer is for
// tests and for the start-up to name.
bool idle_library_workers_kept();

}  // namespace travik
