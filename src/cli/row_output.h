// Standard output as a data log: the rows of a subcommand (readings, scan
// values, calibrations, reconnects) as CSV with its header line, or as JSON
// lines, each flushed as soon as it is written, and passed on to the --log
// file when there is one.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/session.h"
#include "datalog/data_log.h"

namespace kvtool {

enum class RowFormat { Csv, JsonLines };

// Standard output could not take a row (a closed pipe, a full disk).
struct OutputFailure {};

class RowOutput final : public DataLog {
  public:
    // Becomes the session's data log, in front of the one it had (the --log
    // file, or none); the session must not outlive it. `outputHoldsRows`: the
    // stream already has a header line (a file appended to), so CSV rows
    // follow it without a second one.
    RowOutput(std::ostream& out, RowFormat format, Session& session, bool outputHoldsRows)
        : out_(out), format_(format), alsoTo_(session.dataLog), headerDue_(!outputHoldsRows) {
        session.dataLog = this;
    }

    // Throws OutputFailure when the stream fails.
    void record(const LogRow& row) override;

    int rowsWritten() const { return rows_; }

  private:
    std::ostream& out_;
    RowFormat format_;
    DataLog* alsoTo_;
    bool headerDue_;
    int rows_ = 0;
};

// "--format csv|jsonl" at arguments[index], when it is there; a value other
// than those two is a UsageError.
bool takeFormatOption(const std::vector<std::string>& arguments, std::size_t& index,
                      RowFormat& format);

}  // namespace kvtool
