#include "shrink/picture/library_threads.h"

#include <vips/vips.h>

// The versions whose thread set retires idle workers with a timed wait on a semaphore, and
// only there (8.15.4 rewrote it on GLib's queues).
#define TRAVIK_VIPS_AT_LEAST(a, b, c)                                                          \
    (VIPS_MAJOR_VERSION > (a) ||                                                               \
     (VIPS_MAJOR_VERSION == (a) &&                                                             \
      (VIPS_MINOR_VERSION > (b) || (VIPS_MINOR_VERSION == (b) && VIPS_MICRO_VERSION >= (c)))))
#if defined(__ELF__) && TRAVIK_VIPS_AT_LEAST(8, 14, 1) && !TRAVIK_VIPS_AT_LEAST(8, 15, 4)
#define TRAVIK_KEEP_IDLE_VIPS_WORKERS 1
#endif
// Before 8.16 libvips compiles its vector code with ORC, a library of its own.
#if defined(__ELF__) && !TRAVIK_VIPS_AT_LEAST(8, 16, 0)
#define TRAVIK_VIPS_USES_ORC 1
#endif
#if defined(TRAVIK_KEEP_IDLE_VIPS_WORKERS) || defined(TRAVIK_VIPS_USES_ORC)
#include <dlfcn.h>
#endif

namespace travik {

namespace {

#ifdef TRAVIK_KEEP_IDLE_VIPS_WORKERS
// The library this process runs with, which may differ from the headers it was built with.
bool running_library_retires_workers() {
    const int version = vips_version(0) * 10000 + vips_version(1) * 100 + vips_version(2);
    return version >= 81401 && version < 81504;
}
#endif

}  // namespace

std::mutex* vector_code_lock() {
#ifdef TRAVIK_VIPS_USES_ORC
    static std::mutex lock;
    return &lock;
#else
    return nullptr;
#endif
}

bool idle_library_workers_kept() {
#ifdef TRAVIK_KEEP_IDLE_VIPS_WORKERS
    return running_library_retires_workers();
#else
    return false;
#endif
}

}  // namespace travik

#ifdef TRAVIK_KEEP_IDLE_VIPS_WORKERS
// Takes the place of libvips' own (the program's definition comes first in the lookup of the
// library's calls). In these versions only the thread set's idle workers wait with a timeout:
// waiting without one keeps them until the library shuts down, as 8.14.0 did, so a worker is
// never freed under a task handed to it. Elsewhere the library's own runs.
extern "C" int vips_semaphore_down_timeout(VipsSemaphore* semaphore, gint64 timeout) {
    if (travik::idle_library_workers_kept()) {
        return vips_semaphore_down(semaphore);
    }
    using Wait = int (*)(VipsSemaphore*, gint64);
    static const auto library_wait =
        reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "vips_semaphore_down_timeout"));
    return library_wait != nullptr ? library_wait(semaphore, timeout) : -1;
}
#endif

#ifdef TRAVIK_VIPS_USES_ORC
// ORC's own two, which the library reaches through the program's definitions first.
struct OrcProgram;
extern "C" int orc_program_compile(OrcProgram* program) {
    using Compile = int (*)(OrcProgram*);
    static const auto library_compile =
        reinterpret_cast<Compile>(dlsym(RTLD_NEXT, "orc_program_compile"));
    const std::lock_guard lock(*travik::vector_code_lock());
    return library_compile(program);
}

extern "C" void orc_program_free(OrcProgram* program) {
    using Free = void (*)(OrcProgram*);
    static const auto library_free = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "orc_program_free"));
    const std::lock_guard lock(*travik::vector_code_lock());
    library_free(program);
}
#endif
