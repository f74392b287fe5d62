// The module's vocabulary: command tokens, fixed replies and error codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvtool {

inline constexpr std::uint8_t TOKEN_RESET = 0;
inline constexpr std::uint8_t TOKEN_SET_CHANNEL = 1;
inline constexpr std::uint8_t TOKEN_SET_OUTPUT = 2;
inline constexpr std::uint8_t TOKEN_SET_FILTER = 3;
inline constexpr std::uint8_t TOKEN_SET_AVERAGING = 4;
inline constexpr std::uint8_t TOKEN_DAC_DATA = 7;
inline constexpr std::uint8_t TOKEN_DAC_SELECT = 9;
inline constexpr std::uint8_t TOKEN_DIGITAL_IN = 128;
inline constexpr std::uint8_t TOKEN_GET_CONV = 129;
inline constexpr std::uint8_t TOKEN_OFFSET_CAL = 130;
inline constexpr std::uint8_t TOKEN_FULL_SCALE_CAL = 131;
inline constexpr std::uint8_t TOKEN_WARM_START = 132;
inline constexpr std::uint8_t TOKEN_CANCEL = 133;
inline constexpr std::uint8_t TOKEN_VERSION = 134;
inline constexpr std::uint8_t TOKEN_CHECKSUM = 135;
inline constexpr std::uint8_t TOKEN_SIGN_ON = 136;  // single byte, during wake-up
inline constexpr std::uint8_t TOKEN_SLEEP = 136;    // frame, once signed on
inline constexpr std::uint8_t TOKEN_SCAN_NORMAL = 137;
inline constexpr std::uint8_t TOKEN_END_SCAN = 138;
inline constexpr std::uint8_t TOKEN_SCAN_SINGLE = 139;
inline constexpr std::uint8_t TOKEN_SCAN_SELF_CAL = 140;

inline constexpr std::uint8_t REPLY_RESET = 3;
inline constexpr std::uint8_t REPLY_SLEEP = 128;
inline constexpr std::uint8_t SCAN_RECORD_START = 240;
inline constexpr std::uint8_t SCAN_RECORD_END = 15;

// The module's one-byte error codes.
inline constexpr std::uint8_t ERROR_COMMUNICATION_CHECK = 0;
inline constexpr std::uint8_t ERROR_CHECKSUM = 1;
inline constexpr std::uint8_t ERROR_COMMAND_PENDING = 2;
inline constexpr std::uint8_t ERROR_MASTER_RESET = 3;
inline constexpr std::uint8_t ERROR_DRDY = 4;
inline constexpr std::uint8_t ERROR_SIGN_ON = 5;
inline constexpr std::uint8_t ERROR_BAUD = 6;
inline constexpr std::uint8_t ERROR_PASS_THROUGH = 8;
inline constexpr std::uint8_t ERROR_DATA_REQUEST = 9;
inline constexpr std::uint8_t ERROR_SCAN = 10;
inline constexpr std::uint8_t ERROR_AD_POWER_UP = 11;

// The report's text for an error code; empty for 7 and codes above 11.
std::string_view errorCodeText(int code);

// The name of a token ("TOKEN_GET_CONV") sent as the first byte of a frame or
// as a single byte; empty for a value that is no token in that form.
std::string_view frameTokenName(int token);
std::string_view singleTokenName(int token);

}  // namespace kvtool
