#include "cli/single.h"

#include <vips/vips.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/leftovers.h"
#include "cli/report.h"
#include "cli/run_folder.h"
#include "shrink/platform.h"
#include "shrink/target/target.h"

namespace travik::cli {

namespace {

// Prints one job message; returns the exit status once the job has ended, else -1.
int show_message(const Options& options, const JobMessage& m, ProgressBar& bar) {
    const bool cancelled = interrupted() && m.kind == "error" && m.text == "Interrupted";
    if (cancelled) {
        // Reported by the interrupt line at the end.
    } else if (options.json) {
        out_stream().line(json_line(m));
    } else if (m.kind == "total") {
        bar.show(0, m.count);
    } else if (m.kind == "progress") {
        bar.show(m.index, m.count);
    } else if (m.kind == "log" || m.kind == "sizes") {
        bar.clear();
        out_stream().line(m.text);
    } else if (m.kind == "error") {
        bar.clear();
        err_stream().line(m.text);
    } else {
        bar.clear();
    }
    if (m.kind == "done") {
        return EXIT_DONE;
    }
    return m.kind == "error" ? EXIT_FAILED : -1;
}

// With --preserve-time; false (printed) when the time could not be copied.
bool copy_modification_time(const JobArgs& job) {
    std::error_code ec;
    const auto time = fs::last_write_time(job.input, ec);
    if (!ec) {
        fs::last_write_time(job.output, time, ec);
    }
    if (ec) {
        print_error("could not set the output's modification time: " + ec.message());
        return false;
    }
    return true;
}

}  // namespace

int run_single(const Options& options, const JobArgs& job, JobOptions run_options,
               std::uint64_t target) {
    const std::unique_ptr<RunFolder> run = start_run_folder();
    if (!run) {
        return EXIT_FAILED;
    }
    remove_abandoned_claims({job.output});
    const JobPlaces places{{}, run->path()};
    run_options.cancel = &interrupt_flag();

    JobQueue queue;
    TargetResult reached;
    std::thread worker;
    try {
        worker = std::thread([&] {
            if (target != 0) {
                reached = process_to_target(job, target, queue, places, run_options);
            } else {
                process_excel(job, queue, places, run_options);
            }
            // libvips keeps per-thread buffers; this worker is about to end.
            vips_thread_shutdown();
        });
    } catch (const std::system_error& error) {
        // Out of threads or memory before the job began: nothing was made yet.
        print_error(std::string("could not start the job: ") + error.what());
        return EXIT_FAILED;
    }

    ProgressBar bar(!options.json && is_terminal(stderr));
    int status = -1;
    // With --json and a target, the job's last message waits for the target's line, which
    // goes right before it: "done" or "error" stays last.
    std::optional<JobMessage> last;
    while (status < 0) {
        while (std::optional<JobMessage> m = queue.try_take()) {
            const bool ends = m->kind == "done" || m->kind == "error";
            if (ends && options.json && target != 0) {
                last = std::move(*m);
                status = last->kind == "done" ? EXIT_DONE : EXIT_FAILED;
                continue;
            }
            const int ended = show_message(options, *m, bar);
            if (ended >= 0) {
                status = ended;
            }
        }
        if (status >= 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.join();
    if (last) {
        if (!(interrupted() && last->kind == "error" && last->text == "Interrupted")) {
            out_stream().line(json_target(reached));
        }
        show_message(options, *last, bar);
    } else if (status == EXIT_DONE && reached.met && !options.json) {
        out_stream().line(target_line(reached));
    }

    if (status == EXIT_DONE && options.preserve_time && !copy_modification_time(job)) {
        status = EXIT_FAILED;
    }
    if (interrupted()) {
        bar.clear();
        err_stream().line(interrupted_line(status == EXIT_DONE ? 1 : 0, 1));
        return interrupted_status();
    }
    if (report_output_failure() && status == EXIT_DONE) {
        status = EXIT_FAILED;
    }
    return status;
}

}  // namespace travik::cli
