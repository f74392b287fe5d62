// Reads a data log (CSV, a header line first) into its readings. Columns are
// found by the header's names, so their order does not matter and columns
// this reader does not use are passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

// A row as the log holds it, read back for the plot.
struct LoggedRow {
    int line = 0;
    std::int64_t timeMicros = 0;  // absolute, see parseLogTime
    std::string timeText;         // as the log wrote it
    std::string source;           // empty when the log has no source column
    std::optional<int> channel;   // empty when the log or the row has none
    std::optional<double> volts;  // empty for a row without volts (a reconnect)
};

struct SkippedLogRow {
    int line = 0;
    std::string reason;
};

struct LogContents {
    std::vector<LoggedRow> rows;  // in the order of the file
    std::vector<SkippedLogRow> skipped;
    // Set when the text is not a data log at all; names the line.
    std::string error;
    int errorLine = 0;

    bool ok() const { return error.empty(); }
};

// A row that cannot be read (a bad time, volts that are not a number, the
// wrong number of fields) is skipped and listed, and so is a last line that
// the text ends inside: a log cut short by a crash still plots. A text
// whose first line is not a header with the time and volts columns is
// refused.
LogContents readLog(std::string_view text);

}  // namespace kvtool
