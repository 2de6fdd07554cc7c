// Running many planned workbooks side by side on one set of workers and one memory budget,
// with each book's messages passed on as they come.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "shrink/job/batch_plan.h"
#include "shrink/job/book_result.h"
#include "shrink/job/job.h"
#include "shrink/job/message_queue.h"

namespace travik {

// One event of a run, for the book it names. Kinds of message:
//   "total"                            first for every book before any starts: the pictures its
//                                      archive lists (0 when it cannot be read)
//   "started"                          the book's job has begun
//   "total", "log", "progress", "sizes" the job's own messages, as it posts them
//   "finished"                         result holds the book's outcome; its last event
//   "end"                              the whole run is over (book unused); the last event
struct BookEvent {
    std::size_t book = 0;
    JobMessage message;
    BookResult result;
};

using BookQueue = MessageQueue<BookEvent>;

struct BookRunSettings {
    std::int64_t max_width = 0;
    std::int64_t max_height = 0;
    unsigned ppi = 0;  // as JobArgs::ppi
    bool replace = false;
    JobPlaces places;
    // threads and png_palette_quality are used; cancel stops the run: no book starts after it
    // is set, and the running ones end as the job does when cancelled.
    JobOptions options;
    // Runs one book's job; the ordinary job when empty (the window sets a target-size run).
    std::function<void(const JobArgs&, JobQueue&, const JobPlaces&, const JobOptions&)> run_job;
};

// Workbooks side by side: one per core the process may run on, at most one per book.
unsigned books_side_by_side(std::size_t books);

// Runs every book on the calling thread and the workers it starts; returns after "end". Each
// book gets "finished" exactly once, also one that never started because the run was stopped.
void run_books(const std::vector<PlannedBook>& books, const BookRunSettings& settings,
               BookQueue& events);

}  // namespace travik
