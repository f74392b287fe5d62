#include "plot/log_reader.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "plot/log_time.h"

namespace kvtool {

namespace {

constexpr std::size_t QUOTED_TEXT_LIMIT = 40;
// Far beyond any reading (a few volts); a larger number is a damaged row, and
// an axis around it would not fit in a double.
constexpr double LARGEST_VOLTS = 1e15;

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

}  // namespace

LogReader::LogReader(LineReader& lines, std::size_t reasonsKept)
    : records_(lines), reasonsKept_(reasonsKept) {}

bool LogReader::readHeader() {
    if (!records_.next(record_)) {
        error_ = "the file is empty, not a data log";
        errorLine_ = 1;
        return false;
    }
    std::vector<std::string>& header = record_.fields;
    // A byte order mark some editors put in front of the first name.
    if (!header.empty() && header[0].rfind("\xEF\xBB\xBF", 0) == 0) header[0].erase(0, 3);
    std::optional<std::size_t> time, volts;
    columns_.count = header.size();
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string_view name = trimBlanks(header[i]);
        std::optional<std::size_t>* column = name == "time"      ? &time
                                             : name == "volts"   ? &volts
                                             : name == "source"  ? &columns_.source
                                             : name == "channel" ? &columns_.channel
                                                                 : nullptr;
        if (column != nullptr && !*column) *column = i;
    }
    const char* missing = !time ? "time" : !volts ? "volts" : nullptr;
    if (missing != nullptr) {
        error_ = std::string("not a data log: the header has no '") + missing + "' column";
        errorLine_ = record_.line;
        return false;
    }
    columns_.time = *time;
    columns_.volts = *volts;
    records_.setStartsRecord(
        [this](const CsvRecord& line, bool quoteOpen) { return startsRow(line, quoteOpen); });
    return true;
}

bool LogReader::startsRow(const CsvRecord& line, bool quoteOpen) const {
    const std::size_t fields = line.fields.size();
    // The last field of a line that ends in quotes goes on: it is not whole.
    const std::size_t wholeFields = quoteOpen ? fields - 1 : fields;
    if (quoteOpen ? fields > columns_.count : fields != columns_.count) return false;
    return columns_.time < wholeFields &&
           parseLogTime(trimBlanks(line.fields[columns_.time])).has_value();
}

std::string LogReader::readRow(const CsvRecord& record, LoggedRow& row) const {
    const std::vector<std::string>& fields = record.fields;
    if (fields.size() != columns_.count) {
        return "it has " + std::to_string(fields.size()) + " fields, the header " +
               std::to_string(columns_.count);
    }
    row.line = record.line;
    row.timeText = trimBlanks(fields[columns_.time]);
    const std::optional<std::int64_t> time = parseLogTime(row.timeText);
    if (!time) return "the time " + quoted(row.timeText) + " is not a time with its UTC offset";
    row.timeMicros = *time;
    row.source = columns_.source ? trimBlanks(fields[*columns_.source]) : std::string_view{};
    row.channel.reset();
    if (columns_.channel) {
        const std::string_view channel = trimBlanks(fields[*columns_.channel]);
        if (!channel.empty()) {
            row.channel = parseInteger(channel);
            if (!row.channel) return "the channel " + quoted(channel) + " is not a whole number";
        }
    }
    row.volts.reset();
    const std::string_view volts = trimBlanks(fields[columns_.volts]);
    if (!volts.empty()) {
        row.volts = parseVolts(volts);
        if (!row.volts) return "the volts " + quoted(volts) + " are not a number";
        if (std::fabs(*row.volts) > LARGEST_VOLTS) {
            return "the volts " + quoted(volts) + " are out of range (more than 1e15 V)";
        }
    }
    return {};
}

void LogReader::skip(const CsvRecord& record, std::string reason) {
    ++skippedCount_;
    if (skipped_.size() >= reasonsKept_) return;
    if (record.lastLine > record.line) {
        reason += " (lines " + std::to_string(record.line) + " to " +
                  std::to_string(record.lastLine) + ")";
    }
    skipped_.push_back({record.line, std::move(reason)});
}

bool LogReader::next(LoggedRow& row) {
    while (records_.next(record_)) {
        switch (record_.end) {
            case CsvRecordEnd::TEXT_ENDS:
                skip(record_, "the log ends inside it (cut short)");
                continue;
            case CsvRecordEnd::QUOTE_OPEN:
                skip(record_, "a quoted field in it is never closed");
                continue;
            case CsvRecordEnd::TOO_LONG:
                skip(record_, "it is longer than " + std::to_string(MAX_RECORD_BYTES) + " bytes");
                continue;
            case CsvRecordEnd::LINE_END:
                break;
        }
        if (std::string why = readRow(record_, row); !why.empty()) {
            skip(record_, std::move(why));
            continue;
        }
        return true;
    }
    return false;
}

}  // namespace kvtool
