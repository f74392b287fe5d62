// Reads a data log (CSV, a header line first) row by row. Columns are found
// by the header's names, so their order does not matter and columns this
// reader does not use are passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plot/csv_records.h"
#include "plot/log_lines.h"

namespace kvtool {

// A row as the log holds it, read back for the plot. The texts are valid
// until the next row is read.
struct LoggedRow {
    std::int64_t line = 0;
    std::int64_t timeMicros = 0;  // absolute, see parseLogTime
    std::string_view timeText;    // as the log wrote it
    std::string_view source;      // empty when the log has no source column
    std::optional<int> channel;   // empty when the log or the row has none
    std::optional<double> volts;  // empty for a row without volts (a reconnect)
};

struct SkippedLogRow {
    std::int64_t line = 0;
    std::string reason;
};

// A row that cannot be read (a bad time, volts that are not a number or
// more than any reading, the wrong number of fields, a quote never closed)
// is skipped and counted, and so is a last line that the text ends inside:
// a log cut short by a crash still plots. A text whose first line is not a
// header with the time and volts columns is refused.
//
// A row with a quote that is never closed ends before the next line that
// reads on its own as the start of a row: the header's number of fields
// (or fewer, when that line's last field is a quoted one going on to the
// line after) with a valid time in the time column. A line end inside
// quotes before such a line belongs to the quoted field.
class LogReader {
  public:
    // Keeps the first `reasonsKept` skipped rows with their reasons.
    LogReader(LineReader& lines, std::size_t reasonsKept);
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    // False when the text is not a data log; error() and errorLine() say why.
    bool readHeader();
    // The next row that reads; false at the end of the log.
    bool next(LoggedRow& row);

    const std::vector<SkippedLogRow>& firstSkipped() const { return skipped_; }
    std::int64_t skippedCount() const { return skippedCount_; }
    const std::string& error() const { return error_; }
    std::int64_t errorLine() const { return errorLine_; }

  private:
    struct Columns {
        std::size_t count = 0;
        std::size_t time = 0;
        std::size_t volts = 0;
        std::optional<std::size_t> source;
        std::optional<std::size_t> channel;
    };

    bool startsRow(const CsvRecord& line, bool quoteOpen) const;
    // Empty when the row reads; otherwise why not.
    std::string readRow(const CsvRecord& record, LoggedRow& row) const;
    void skip(const CsvRecord& record, std::string reason);

    CsvRecordReader records_;
    CsvRecord record_;
    Columns columns_;
    std::size_t reasonsKept_;
    std::vector<SkippedLogRow> skipped_;
    std::int64_t skippedCount_ = 0;
    std::string error_;
    std::int64_t errorLine_ = 0;
};

}  // namespace kvtool
