// The layout of one scan's record as the module puts it in the input buffer,
// and its decoding into counts, without the port or the screen.
//
// A normal or self-calibration record: the start byte 240; for the
// self-calibration type the offset and the full-scale calibration readings;
// the readings of scan channel 0 for its codes start..end, then of channel 1
// and so on to channel 5; the end byte 15. A single-channel record is one bare
// reading. A reading is bytesPerConversion bytes, least significant first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/session_state.h"

namespace kvtool {

struct ScanRecordLayout {
    std::int16_t scanType = 1;
    std::int16_t bytesPerConversion = 3;  // 3 for 24-bit words, otherwise 2
    std::array<std::int16_t, 6> channelCodes{};
    std::array<std::int16_t, 6> pointsPerChannel{};  // as deriveChannelPoints left them
    std::int16_t singleChannelCode = 0;
};

ScanRecordLayout scanRecordLayout(const SessionState& state);

enum class ScanFieldKind { Start, OffsetCalibration, FullScaleCalibration, Reading, End };

// One field of a record in the order it arrives. A reading names its scan
// channel (0..5, or the input channel of a single-channel scan) and its
// control code; a channel with no points (or fewer than none, from an edited
// file) contributes no reading.
struct ScanField {
    ScanFieldKind kind = ScanFieldKind::Reading;
    int channel = 0;
    int code = 0;
};

std::vector<ScanField> scanRecordFields(const ScanRecordLayout& layout);

// Bytes in one reading (2 or 3) and in one whole record.
std::size_t readingBytes(const ScanRecordLayout& layout);
std::size_t scanRecordLength(const ScanRecordLayout& layout);

// b1 * 256 + b0 + b2 * 65536 from the reading's bytes (b2 only for 24-bit words).
double readingCount(std::span<const std::uint8_t> bytes);

struct DecodedScanField {
    ScanField field;
    double count = 0.0;  // the readings' and calibrations' count
};

struct DecodedScanRecord {
    bool framed = false;                   // a start and an end byte where the layout puts them
    std::vector<DecodedScanField> fields;  // up to the first framing byte that is wrong
};

// Decodes one record from its bytes. Missing bytes read as 0, as a byte taken
// from an empty buffer does; bytes after the record are left alone.
DecodedScanRecord decodeScanRecord(std::span<const std::uint8_t> bytes,
                                   const ScanRecordLayout& layout);

}  // namespace kvtool
