// What a batch prints: a block per workbook in input order, and the totals.
#pragma once

#include <cstdint>
#include <string>

#include "cli/arguments.h"
#include "cli/book.h"
#include "cli/plan.h"
#include "cli/report.h"

namespace travik::cli {

struct Totals {
    std::size_t shrunk = 0;
    std::size_t unchanged = 0;
    std::size_t failed = 0;
    std::size_t pictures_failed = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::size_t done() const { return shrunk + unchanged + failed; }
};

// Prints what the batch leaves on standard output and error.
class BatchReport {
  public:
    BatchReport(const Options& options, const BatchPlan& plan);

    ProgressBar& bar() { return bar_; }
    // The folders that could not be read, before any workbook.
    void unreadable_folders();
    // One workbook's block, once it is finished.
    void book(const PlannedBook& book, const BookSlot& slot);
    void total(bool was_interrupted);
    // Whether anything failed: a workbook, a picture or the reading of a folder.
    bool any_failed() const;

  private:
    void json_book(const PlannedBook& book, const BookSlot& slot);
    void text_book(const PlannedBook& book, const BookSlot& slot);
    void count(const BookSlot& slot);

    const Options& options_;
    const BatchPlan& plan_;
    ProgressBar bar_;
    Totals totals_;
};

}  // namespace travik::cli
