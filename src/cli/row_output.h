// Standard output as a data log: the rows of a subcommand (readings, scan
// values, calibrations, reconnects) as CSV with its header line, as JSON
// lines or as points of the line protocol, each flushed as soon as it is written, and passed on to
// the --log file when there is one.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/program_failure.h"
#include "core/session.h"
#include "datalog/data_log.h"

namespace kvtool {

struct SubcommandRun;

enum class RowFormat { Csv, JsonLines, Influx };

// Standard output could not take a row: a full disk, or (closedPipe) a
// reader that has gone, which is the normal end of `| head`.
struct OutputFailure : ProgramFailure {
    bool closedPipe = false;
};

// Flushes `out`, written to since errno was last cleared: why it did not take
// everything ("can't write to standard output: No space left on device"), or
// nothing when it did.
std::optional<OutputFailure> flushFailure(std::ostream& out);

class RowOutput final : public DataLog {
  public:
    // Which rows go to standard output; the --log file takes every row.
    enum class Shown { Everything, AllButCalibrations };

    // Becomes the session's data log, in front of the one it had (the --log
    // file, or none); the session must not outlive it. When standard output
    // already holds rows (a file appended to), CSV rows follow its header
    // line without a second one.
    RowOutput(const SubcommandRun& run, RowFormat format, Shown shown = Shown::Everything);

    // Throws OutputFailure when standard output fails. A failed write of the
    // --log file is told on the error stream at once, as the screens show it
    // on their status line; the run goes on and ends with the log's status.
    void record(const LogRow& row) override;

  private:
    std::ostream& out_;
    std::ostream& err_;
    RowFormat format_;
    Shown shown_;
    DataLog* alsoTo_;
    InfluxTags influxTags_;
    bool headerDue_;
};

// "--format csv|jsonl|influx" at arguments[index], when it is there; a value other
// than those two is a UsageError.
bool takeFormatOption(const std::vector<std::string>& arguments, std::size_t& index,
                      RowFormat& format);

}  // namespace kvtool
