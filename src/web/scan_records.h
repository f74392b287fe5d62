// The rows of the scan run the dashboard shows, as the loop reads them out
// of the module's buffer, for the web server's threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "datalog/log_row.h"

namespace kvtool {

class ScanRecords {
  public:
    // A new run: the rows of the last one are gone.
    void clear() {
        const std::lock_guard lock(mutex_);
        rows_.clear();
        ++run_;
    }
    void add(const LogRow& row) {
        const std::lock_guard lock(mutex_);
        rows_.push_back(row);
    }
    // The rows from index `from` on, and the number of the run they belong to.
    std::vector<LogRow> since(std::size_t from, unsigned& run) const {
        const std::lock_guard lock(mutex_);
        run = run_;
        if (from >= rows_.size()) return {};
        return {rows_.begin() + static_cast<std::ptrdiff_t>(from), rows_.end()};
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LogRow> rows_;
    unsigned run_ = 0;
};

}  // namespace kvtool
