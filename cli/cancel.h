// Wiring the interrupt flag into a job, in the form JobOptions offers.
#pragma once

#include <atomic>

namespace travik::cli {

// Whether jobs stop on their own when the flag is set (JobOptions::cancel). Without it an
// interrupt removes the jobs' files from the outside and ends the program.
template <class Options>
constexpr bool jobs_can_cancel = requires(Options o, const std::atomic<bool>* flag) {
    o.cancel = flag;
};

template <class Options>
void set_cancel_flag(Options& options, const std::atomic<bool>* flag) {
    if constexpr (jobs_can_cancel<Options>) {
        options.cancel = flag;
    } else {
        (void)options;
        (void)flag;
    }
}

}  // namespace travik::cli
