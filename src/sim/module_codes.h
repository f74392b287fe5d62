// The module's own names for the bytes it understands and sends. They are
// written out here on purpose rather than shared with the program's token
// table: the emulator is the program's test peer, and a peer that took its
// constants from the code it checks would agree with that code's mistakes.
#pragma once

#include <cstdint>

namespace kvtool::module {

// Commands: the first byte of a three-byte frame, or a byte of its own.
inline constexpr std::uint8_t WAKE = 0;            // single byte: reset / wake-up
inline constexpr std::uint8_t SELECT_CHANNEL = 1;  // channel * 16 + external code
inline constexpr std::uint8_t SET_OUTPUT = 2;      // the digital output byte
inline constexpr std::uint8_t SET_FILTER = 3;
inline constexpr std::uint8_t SET_AVERAGING = 4;  // the exponent
inline constexpr std::uint8_t DAC_DATA = 7;
inline constexpr std::uint8_t DAC_SELECT = 9;
inline constexpr std::uint8_t READ_INPUTS = 128;
inline constexpr std::uint8_t CONVERT = 129;
inline constexpr std::uint8_t CALIBRATE_OFFSET = 130;
inline constexpr std::uint8_t CALIBRATE_FULL_SCALE = 131;
inline constexpr std::uint8_t WARM_START = 132;
inline constexpr std::uint8_t CANCEL = 133;  // single byte
inline constexpr std::uint8_t READ_VERSION = 134;
inline constexpr std::uint8_t READ_CHECKSUM = 135;
inline constexpr std::uint8_t SIGN_ON = 136;      // single byte while waking
inline constexpr std::uint8_t GO_TO_SLEEP = 136;  // a frame once signed on
inline constexpr std::uint8_t SCAN_NORMAL = 137;
inline constexpr std::uint8_t END_SCAN = 138;
inline constexpr std::uint8_t SCAN_SINGLE = 139;
inline constexpr std::uint8_t SCAN_SELF_CALIBRATING = 140;

// Fixed answers and the scan record's framing.
inline constexpr std::uint8_t AWAKE = 3;     // the answer to WAKE
inline constexpr std::uint8_t ASLEEP = 128;  // the answer to GO_TO_SLEEP
inline constexpr std::uint8_t RECORD_START = 240;
inline constexpr std::uint8_t RECORD_END = 15;

// One-byte error codes sent in place of an answer.
inline constexpr std::uint8_t ERR_COMMUNICATION = 0;
inline constexpr std::uint8_t ERR_CHECKSUM = 1;
inline constexpr std::uint8_t ERR_PENDING = 2;
inline constexpr std::uint8_t ERR_DRDY = 4;
inline constexpr std::uint8_t ERR_SIGN_ON = 5;
inline constexpr std::uint8_t ERR_BAUD = 6;
inline constexpr std::uint8_t ERR_SCAN = 10;

}  // namespace kvtool::module
