#include "plot/log_reader.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "plot/csv_records.h"
#include "plot/log_time.h"

namespace kvtool {

namespace {

constexpr std::size_t NO_COLUMN = static_cast<std::size_t>(-1);
constexpr std::size_t QUOTED_TEXT_LIMIT = 40;

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A field's text for a message: short, and on one line.
std::string quoted(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, QUOTED_TEXT_LIMIT)) {
        shown += (static_cast<unsigned char>(c) < ' ') ? '?' : c;
    }
    if (text.size() > QUOTED_TEXT_LIMIT) shown += "...";
    return "'" + shown + "'";
}

std::optional<double> parseVolts(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parseInteger(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Columns {
    std::size_t count = 0;
    std::size_t time = NO_COLUMN;
    std::size_t volts = NO_COLUMN;
    std::size_t source = NO_COLUMN;
    std::size_t channel = NO_COLUMN;
};

Columns findColumns(std::vector<std::string> header) {
    // A byte order mark some editors put in front of the first name.
    if (!header.empty() && header[0].rfind("\xEF\xBB\xBF", 0) == 0) header[0].erase(0, 3);
    Columns columns;
    columns.count = header.size();
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string_view name = trimBlanks(header[i]);
        std::size_t* column = name == "time"      ? &columns.time
                              : name == "volts"   ? &columns.volts
                              : name == "source"  ? &columns.source
                              : name == "channel" ? &columns.channel
                                                  : nullptr;
        if (column != nullptr && *column == NO_COLUMN) *column = i;
    }
    return columns;
}

// Empty when the row reads; otherwise why not.
std::string readRow(const CsvRecord& record, const Columns& columns, LoggedRow& row) {
    const std::vector<std::string>& fields = record.fields;
    if (fields.size() != columns.count) {
        return "it has " + std::to_string(fields.size()) + " fields, the header " +
               std::to_string(columns.count);
    }
    row.line = record.line;
    row.timeText = std::string(trimBlanks(fields[columns.time]));
    const std::optional<std::int64_t> time = parseLogTime(row.timeText);
    if (!time) return "the time " + quoted(row.timeText) + " is not a time with its UTC offset";
    row.timeMicros = *time;
    if (columns.source != NO_COLUMN) row.source = std::string(trimBlanks(fields[columns.source]));
    if (columns.channel != NO_COLUMN) {
        const std::string_view channel = trimBlanks(fields[columns.channel]);
        if (!channel.empty()) {
            row.channel = parseInteger(channel);
            if (!row.channel) return "the channel " + quoted(channel) + " is not a whole number";
        }
    }
    const std::string_view volts = trimBlanks(fields[columns.volts]);
    if (!volts.empty()) {
        row.volts = parseVolts(volts);
        if (!row.volts) return "the volts " + quoted(volts) + " are not a number";
    }
    return {};
}

}  // namespace

LogContents readLog(std::string_view text) {
    LogContents contents;
    std::optional<Columns> columns;
    forEachCsvRecord(text, [&](const CsvRecord& record) {
        if (!columns) {
            columns = findColumns(record.fields);
            const char* missing = columns->time == NO_COLUMN    ? "time"
                                  : columns->volts == NO_COLUMN ? "volts"
                                                                : nullptr;
            if (missing != nullptr) {
                contents.error =
                    std::string("not a data log: the header has no '") + missing + "' column";
                contents.errorLine = record.line;
                return false;
            }
            return true;
        }
        if (!record.complete) {
            contents.skipped.push_back({record.line, "the log ends inside it (cut short)"});
            return true;
        }
        LoggedRow row;
        if (std::string why = readRow(record, *columns, row); !why.empty()) {
            contents.skipped.push_back({record.line, std::move(why)});
        } else {
            contents.rows.push_back(std::move(row));
        }
        return true;
    });
    if (!columns) {
        contents.error = "the file is empty, not a data log";
        contents.errorLine = 1;
    }
    return contents;
}

}  // namespace kvtool
