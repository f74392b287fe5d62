// Where the rows of the data log go: an abstract sink, and the file that
// `--log FILE` names.
#pragma once

#include <concepts>
#include <memory>
#include <string>

#include "core/session.h"
#include "datalog/log_row.h"

namespace kvtool {

class DataLog {
  public:
    virtual ~DataLog() = default;
    virtual void record(const LogRow& row) = 0;
    // The text of a write failure that has not been shown yet, once; empty
    // otherwise. A sink that cannot fail keeps this default.
    virtual std::string takeFailure() { return {}; }
};

// A CSV file: appended to, created with mode 0644, the header line written
// only into a new or empty file, a last row cut short by an earlier run ended
// first, and every row written at once, so a row that has been recorded
// survives a crash of the program. After a failed write the file takes no
// more rows.
class FileDataLog : public DataLog {
  public:
    // Opens `path`; null with `error` set ("No such file or directory", ...)
    // when it cannot be opened or its header cannot be written.
    static std::unique_ptr<FileDataLog> open(const std::string& path, std::string& error);

    // Takes over an open descriptor (a file, a pipe); the header goes first
    // when it holds nothing yet. `name` names it in the failure text.
    FileDataLog(int descriptor, std::string name);
    ~FileDataLog() override;
    FileDataLog(const FileDataLog&) = delete;
    FileDataLog& operator=(const FileDataLog&) = delete;

    void record(const LogRow& row) override;
    std::string takeFailure() override;

    // Opens the file's path again (after log rotation moved the file) and
    // writes the rows that follow there, the header first into a new file.
    // When it cannot be opened the rows go on to the file that is open, and
    // `error` says why. A log that failed starts again in the new file.
    bool reopen(std::string& error);

    bool failed() const { return !failure_.empty(); }
    // "the log file F: No space left on device", for the message on the way
    // out; empty while every write has succeeded.
    const std::string& failure() const { return failure_; }

  private:
    bool write(const std::string& text);
    void cutPartialRow(std::size_t written);

    int descriptor_;
    std::string name_;
    std::string path_;  // empty: a descriptor taken over, which cannot reopen
    std::string failure_;
    int failureErrno_ = 0;
    bool failureShown_ = false;
};

// Records the row when a log is open; a row after a failed write is dropped.
void recordLogRow(LineSession& session, const LogRow& row);

// The same, building the row only when a log is open: without one, a reading
// pays nothing for its row (the time of day and the volts' digits).
template <std::invocable MakeRow>
void recordLogRow(LineSession& session, MakeRow&& makeRow) {
    if (session.dataLog != nullptr) session.dataLog->record(makeRow());
}

// A row with the time, the source and the converter settings in force (gain,
// word length, polarity, sample rate, averaging); the caller adds the rest.
LogRow logRowInForce(const LineSession& session, std::string_view source);

}  // namespace kvtool
