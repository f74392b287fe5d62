// Standard output as a data log: the rows of a subcommand (readings, scan
// values, calibrations, reconnects) as CSV with its header line, as JSON
// lines or as points of the line protocol, each flushed as soon as it is
// written (or, for a file or pipe, held back a bounded while and written in
// batches), and passed on to the --log file when there is one.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_clock.h"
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

// How long a row may be held back at most before it is written.
inline constexpr double ROW_HOLD_SECONDS = 0.1;

class RowOutput final : public DataLog, private HeldOutput {
  public:
    // Which rows go to standard output; the --log file takes every row.
    enum class Shown { Everything, AllButCalibrations };
    // Each row written at once, or held back up to ROW_HOLD_SECONDS and
    // written with the rows that came meanwhile when the run says standard
    // output takes batches (a file or a pipe; a terminal never does). A
    // batch costs one write for many rows.
    enum class Writes { EachRow, BatchesWhereTaken };

    // Becomes the session's data log, in front of the one it had (the --log
    // file, or none); the session must not outlive it. When standard output
    // already holds rows (a file appended to), CSV rows follow its header
    // line without a second one.
    RowOutput(const SubcommandRun& run, RowFormat format, Shown shown = Shown::Everything,
              Writes writes = Writes::EachRow);
    // Writes what is held; a failure is told on the error stream.
    ~RowOutput() override;
    RowOutput(const RowOutput&) = delete;
    RowOutput& operator=(const RowOutput&) = delete;

    // Throws OutputFailure when standard output fails (also for a batch
    // written in a wait since the last row). A failed write of the --log
    // file is told on the error stream at once, as the screens show it on
    // their status line; the run goes on and ends with the log's status.
    void record(const LogRow& row) override;

    // Writes the rows held back; throws OutputFailure as record() does.
    void flush();

  private:
    // The same on the way out of a run that ends with another failure (the
    // line's): the failure is told on the error stream, a reader that has
    // gone is not.
    void flushTellingFailure();
    double secondsUntilDue() const override;
    void release() override;
    void rethrowFailure();

    std::ostream& out_;
    std::ostream& err_;
    RunClock& clock_;
    RowFormat format_;
    Shown shown_;
    DataLog* alsoTo_;
    InfluxTags influxTags_;
    bool headerDue_;
    bool batches_;
    std::string held_;
    double heldSince_ = 0.0;  // the steady clock's time of the oldest row held
    double previousRowAt_ = 0.0;
    std::optional<OutputFailure> failure_;  // not thrown yet
    bool stopped_ = false;
};

// "--format csv|jsonl|influx" at arguments[index], when it is there; a value other
// than those two is a UsageError.
bool takeFormatOption(const std::vector<std::string>& arguments, std::size_t& index,
                      RowFormat& format);

}  // namespace kvtool
