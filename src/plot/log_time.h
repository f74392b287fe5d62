// The log's time stamps: local time with its UTC offset, as in
// 2026-12-24T09:01:02.345+01:00, turned into one absolute time line so that
// rows across midnight or a change of the offset (summer time) stay in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvtool {

// Microseconds since 1970-01-01T00:00:00Z. Accepts a fraction of 0 to 6
// digits after the seconds and an offset of +HH:MM, -HH:MM or Z; empty
// when the text is not such a time.
std::optional<std::int64_t> parseLogTime(std::string_view text);

}  // namespace kvtool
