// One row of the data log: a live reading, a scan value or a calibration,
// with the settings in force when it was read; written as a CSV line or as a
// line of JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

inline constexpr std::string_view LOG_SOURCE_LIVE = "live";
inline constexpr std::string_view LOG_SOURCE_SCAN = "scan";
inline constexpr std::string_view LOG_SOURCE_OFFSET_CALIBRATION = "offset calibration";
inline constexpr std::string_view LOG_SOURCE_FULL_SCALE_CALIBRATION = "full-scale calibration";
inline constexpr std::string_view LOG_SOURCE_RECONNECT = "reconnect";
// A change the dashboard applied, with what it asked for in `message`.
inline constexpr std::string_view LOG_SOURCE_ACTION = "action";

inline constexpr std::string_view LOG_POLARITY_UNIPOLAR = "unipolar";
inline constexpr std::string_view LOG_POLARITY_BIPOLAR = "bipolar";

// An empty optional or text is an empty field (null in JSON).
struct LogRow {
    // The instant it was read, and the same instant as the local time, ISO
    // 8601 with milliseconds and offset; the UTC and nanosecond times of the
    // publishers come from `when`.
    std::chrono::system_clock::time_point when{};
    std::string time;
    std::string source;
    std::optional<std::int32_t> scan;  // the scan number, from 1
    std::optional<std::int16_t> channel;
    std::optional<std::int16_t> control;  // external control code
    std::optional<double> count;          // raw count, a whole number
    std::string volts;                    // the digits the screen shows
    std::optional<std::int16_t> gain;
    std::optional<std::int16_t> wordLength;  // bits
    std::string polarity;                    // "unipolar" or "bipolar"
    std::optional<float> sampleRateHz;       // the rate in force
    std::optional<float> averaging;          // the averaging factor
    std::string message;
};

// "time,source,scan,...,message" and CRLF.
std::string csvHeaderLine();

// The row's fields, a field quoted when it holds a comma, a quote, CR or LF
// (inner quotes doubled), and CRLF.
std::string csvLine(const LogRow& row);
// The same line appended to `line`, which may hold rows before it.
void appendCsvLine(std::string& line, const LogRow& row);

// One JSON object with the header's keys, numbers as numbers, empty fields as
// null, and LF.
std::string jsonLine(const LogRow& row);

// A tag every point of a run carries beside the row's own (host, port and
// the operator's), key and value unescaped.
struct InfluxTag {
    std::string key;
    std::string value;
    bool operator==(const InfluxTag&) const = default;
};
using InfluxTags = std::vector<InfluxTag>;

// One point of the line protocol: measurement kv36; tags channel, control
// and source and the run's `tags`, in the order of their keys (empty ones
// left out, commas, equals signs and blanks escaped); fields count (integer),
// volts and the settings in force, the scan number and the message; the time
// in nanoseconds since the epoch; and LF.
std::string influxLine(const LogRow& row, const InfluxTags& tags);

// A tag key or value with its commas, equals signs and blanks escaped.
std::string influxTagText(std::string_view text);

// "2026-12-24T08:01:02.345Z": `when` in UTC, milliseconds truncated.
std::string isoUtcTime(std::chrono::system_clock::time_point when);

// "2026-12-24T09:01:02.345+01:00": the local time of `when` in the time zone
// in force (TZ), milliseconds truncated.
std::string isoLocalTime(std::chrono::system_clock::time_point when);

}  // namespace kvtool
