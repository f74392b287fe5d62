#include "datalog/log_row.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

namespace {

// The columns in their order; JSON uses the same names as keys.
constexpr std::string_view COLUMNS[] = {
    "time", "source",      "scan",     "channel",        "control",   "count",  "volts",
    "gain", "word_length", "polarity", "sample_rate_hz", "averaging", "message"};

// A live reading's line is about a hundred characters.
constexpr std::size_t CSV_LINE_RESERVE = 160;

// The text is already formatted. Empty text means no value whatever the flag says, since jsonLine
// looks at the text first.
struct Field {
    std::string text;
    bool number = false;  // written bare in JSON
};

Field textField(const std::string& text) {
    return {text, false};
}

// The number fields are appended to the line where it is made: a row is
// written many times a second, and a string of its own for each field was
// most of its cost.
void appendInteger(std::string& line, long long value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    line.append(buffer, result.ptr);
}

// A count as "%.0f" writes it. A whole value below 2^63 is the digits of the
// integer, which to_chars writes without the cost of printf; minus zero, a
// fraction (never a count) and the non-finite values take printf itself.
void appendCount(std::string& line, double count) {
    constexpr double INTEGER_LIMIT = 9223372036854775808.0;  // 2^63
    if (std::isfinite(count) && count == std::trunc(count) && std::fabs(count) < INTEGER_LIMIT &&
        !(count == 0.0 && std::signbit(count))) {
        appendInteger(line, static_cast<long long>(count));
        return;
    }
    char buffer[400];  // "%.0f" of the largest double: 309 digits
    const int length = std::snprintf(buffer, sizeof buffer, "%.0f", count);
    line.append(buffer, static_cast<std::size_t>(std::clamp(length, 0, int{sizeof buffer} - 1)));
}

// The shortest text that reads back as the same single; nothing for a
// non-finite one.
void appendSingle(std::string& line, float value) {
    if (!std::isfinite(value)) return;
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    line.append(buffer, result.ptr);
}

// The settings in force are the same row after row: the text of the last
// value of a column is kept, so that most rows only copy it.
struct LastSingle {
    std::uint32_t bits = 0;
    bool known = false;
    std::string text;
};

void appendSingle(std::string& line, float value, LastSingle& last) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    if (!last.known || last.bits != bits) {
        last.text.clear();
        appendSingle(last.text, value);
        last.bits = bits;
        last.known = true;
    }
    line += last.text;
}

template <typename Integer>
Field integerField(const std::optional<Integer>& value) {
    if (!value) return {};
    Field field{{}, true};
    appendInteger(field.text, *value);
    return field;
}

Field countField(const std::optional<double>& count) {
    if (!count) return {};
    Field field{{}, true};
    appendCount(field.text, *count);
    return field;
}

Field singleField(const std::optional<float>& value) {
    if (!value || !std::isfinite(*value)) return {};
    Field field{{}, true};
    appendSingle(field.text, *value);
    return field;
}

// JSON's number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, read by hand
// (a regular expression here was a tenth of a reading's cost).
bool isJsonNumber(std::string_view text) {
    std::size_t at = 0;
    // Takes one character if it is in the set and otherwise leaves the position alone, so an
    // optional part is read by ignoring the result.
    const auto next = [&](std::string_view chars) {
        if (at < text.size() && chars.find(text[at]) != std::string_view::npos) return ++at, true;
        return false;
    };
    // Reads a run of digits; false when there was not even one.
    const auto digits = [&] {
        const std::size_t from = at;
        while (next("0123456789")) {
        }
        return at > from;
    };
    next("-");
    // A leading zero stands alone. For "01" the position stays at 1 of 2, and the check for the
    // end of the text refuses it.
    if (!next("0")) {
        if (at >= text.size() || text[at] < '1' || text[at] > '9') return false;
        digits();
    }
    if (next(".") && !digits()) return false;
    if (next("eE")) {
        next("+-");
        if (!digits()) return false;
    }
    // Leftovers refuse the text: "1.5x" stops at 3 of 4.
    return at == text.size();
}

// The screen's digits are a number in JSON unless the field overflowed.
Field voltsField(const std::string& volts) {
    return {volts, isJsonNumber(volts)};
}

// The order must match COLUMNS, as jsonLine pairs the two by index and csvLine writes under that
// header. A new column has to go into both at the same place.
std::vector<Field> fieldsOf(const LogRow& row) {
    return {textField(row.time),       textField(row.source),         integerField(row.scan),
            integerField(row.channel), integerField(row.control),     countField(row.count),
            voltsField(row.volts),     integerField(row.gain),        integerField(row.wordLength),
            textField(row.polarity),   singleField(row.sampleRateHz), singleField(row.averaging),
            textField(row.message)};
}

bool needsCsvQuotes(std::string_view text) {
    // By hand: find_first_of looks for each character in turn, at several
    // times the cost.
    for (char c : text) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    }
    return false;
}

void appendCsvText(std::string& line, std::string_view text) {
    if (!needsCsvQuotes(text)) {
        line += text;
        return;
    }
    line += '"';
    for (char c : text) {
        if (c == '"') line += '"';
        line += c;
    }
    line += '"';
}

template <typename Integer>
void appendCsvInteger(std::string& line, const std::optional<Integer>& value) {
    line += ',';
    if (value) appendInteger(line, *value);
}

void appendCsvSingle(std::string& line, const std::optional<float>& value, LastSingle& last) {
    line += ',';
    if (value) appendSingle(line, *value, last);
}

std::string jsonString(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\b':
                quoted += "\\b";
                break;
            case '\f':
                quoted += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
                    quoted += escape;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + '"';
}

// Inside the quotes only a quote and a backslash need escaping. CR LF becomes two blanks, which
// keeps the point on one line.
std::string influxStringField(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\r' || c == '\n') c = ' ';
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

// A line break would end the point, so it becomes a blank.
std::string influxTagText(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\r' || c == '\n') c = ' ';
        if (c == ',' || c == '=' || c == ' ') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string csvHeaderLine() {
    std::string line;
    for (std::string_view column : COLUMNS) {
        if (!line.empty()) line += ',';
        line += column;
    }
    return line + "\r\n";
}

void appendCsvLine(std::string& line, const LogRow& row) {
    appendCsvText(line, row.time);
    line += ',';
    appendCsvText(line, row.source);
    appendCsvInteger(line, row.scan);
    appendCsvInteger(line, row.channel);
    appendCsvInteger(line, row.control);
    line += ',';
    if (row.count) appendCount(line, *row.count);
    line += ',';
    appendCsvText(line, row.volts);
    appendCsvInteger(line, row.gain);
    appendCsvInteger(line, row.wordLength);
    line += ',';
    appendCsvText(line, row.polarity);
    thread_local LastSingle lastSampleRate;
    thread_local LastSingle lastAveraging;
    appendCsvSingle(line, row.sampleRateHz, lastSampleRate);
    appendCsvSingle(line, row.averaging, lastAveraging);
    line += ',';
    appendCsvText(line, row.message);
    line += "\r\n";
}

std::string csvLine(const LogRow& row) {
    std::string line;
    line.reserve(CSV_LINE_RESERVE);
    appendCsvLine(line, row);
    return line;
}

std::string jsonLine(const LogRow& row) {
    const std::vector<Field> fields = fieldsOf(row);
    std::string line = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) line += ',';
        line += jsonString(COLUMNS[i]) + ':';
        const Field& field = fields[i];
        if (field.text.empty()) {
            line += "null";
        } else {
            line += field.number ? field.text : jsonString(field.text);
        }
    }
    return line + "}\n";
}

std::string influxLine(const LogRow& row, const InfluxTags& tags) {
    std::string line = "kv36";
    const std::string channel = integerField(row.channel).text;
    const std::string control = integerField(row.control).text;
    std::vector<std::pair<std::string_view, std::string_view>> sorted{
        {"channel", channel}, {"control", control}, {"source", row.source}};
    for (const InfluxTag& tag : tags) sorted.emplace_back(tag.key, tag.value);
    // In the order of their keys, as the database sorts them.
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [key, value] : sorted) {
        if (!value.empty()) line += ',' + influxTagText(key) + '=' + influxTagText(value);
    }
    bool first = true;
    const auto field = [&](std::string_view key, const std::string& value) {
        if (value.empty()) return;
        line += first ? ' ' : ',';
        first = false;
        line += std::string(key) + '=' + value;
    };
    const auto integer = [](const Field& value) {
        return value.text.empty() ? std::string() : value.text + 'i';
    };
    field("count", integer(countField(row.count)));
    // A field keeps one type in the database: volts that overflowed the
    // screen's digits are no number and are left out.
    field("volts", isJsonNumber(row.volts) ? row.volts : std::string());
    field("scan", integer(integerField(row.scan)));
    field("gain", integer(integerField(row.gain)));
    field("word_length", integer(integerField(row.wordLength)));
    field("polarity", row.polarity.empty() ? std::string() : influxStringField(row.polarity));
    field("sample_rate_hz", singleField(row.sampleRateHz).text);
    field("averaging", singleField(row.averaging).text);
    field("message", row.message.empty() ? std::string() : influxStringField(row.message));
    // A point needs a field; a row with none still says where it came from.
    if (first) field("message", influxStringField(""));
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(row.when.time_since_epoch());
    return line + ' ' + std::to_string(nanoseconds.count()) + '\n';
}

std::string isoUtcTime(std::chrono::system_clock::time_point when) {
    using std::chrono::milliseconds;
    // floor rounds towards the past, so the milliseconds stay within 0 to 999 before 1970 too: -1
    // ms is second -1 and 999 ms.
    const auto sinceEpoch = std::chrono::floor<milliseconds>(when.time_since_epoch());
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = (sinceEpoch - wholeSeconds).count();
    const std::time_t seconds = static_cast<std::time_t>(wholeSeconds.count());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return buffer;
}

std::string isoLocalTime(std::chrono::system_clock::time_point when) {
    using std::chrono::milliseconds;
    const auto sinceEpoch = std::chrono::floor<milliseconds>(when.time_since_epoch());
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = static_cast<int>((sinceEpoch - wholeSeconds).count());
    const std::time_t seconds = static_cast<std::time_t>(wholeSeconds.count());
    // The date, time and offset of a second are worked out once: readings
    // come many a second, and the zone's rules are most of a row's cost.
    struct LocalSecond {
        std::time_t seconds = 0;
        std::string zone;
        bool known = false;
        char dateAndTime[64] = {};
        char offset[48] = {};
    };
    thread_local LocalSecond last;
    const char* zoneSetting = std::getenv("TZ");
    const std::string_view zone = zoneSetting != nullptr ? zoneSetting : "";
    if (!last.known || last.seconds != seconds || last.zone != zone) {
        // localtime_r alone need not see a TZ set after the first call.
        tzset();
        std::tm local{};
        localtime_r(&seconds, &local);
        const long offsetMinutes = local.tm_gmtoff / 60;
        const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        std::snprintf(last.dateAndTime, sizeof last.dateAndTime, "%04d-%02d-%02dT%02d:%02d:%02d",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec);
        std::snprintf(last.offset, sizeof last.offset, "%c%02ld:%02ld",
                      offsetMinutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
        last.seconds = seconds;
        last.zone = zone;
        last.known = true;
    }
    // Made in one buffer, so that the text is allocated once.
    char text[sizeof last.dateAndTime + 4 + sizeof last.offset];
    const std::size_t dateSize = std::strlen(last.dateAndTime);
    const std::size_t offsetSize = std::strlen(last.offset);
    std::memcpy(text, last.dateAndTime, dateSize);
    char* at = text + dateSize;
    *at++ = '.';
    *at++ = static_cast<char>('0' + millis / 100);
    *at++ = static_cast<char>('0' + millis / 10 % 10);
    *at++ = static_cast<char>('0' + millis % 10);
    std::memcpy(at, last.offset, offsetSize);
    return std::string(text, static_cast<std::size_t>(at - text) + offsetSize);
}

}  // namespace kvtool
