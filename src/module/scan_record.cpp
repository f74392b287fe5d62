/*
 * Describes a scan record as an ordered list of fields and decodes bytes by walking that list.
 * scanRecordFields alone decides the order; scanRecordLength and decodeScanRecord both follow it,
 * so a change to the record belongs there. Nothing here touches the port or changes the session
 * state.
 */
#include "module/scan_record.h"

#include "link/tokens.h"
#include "module/scan_codes.h"

namespace kvtool {

// The point counts are copied, not derived, so deriveChannelPoints must have run on the current
// channelCodes.
ScanRecordLayout scanRecordLayout(const SessionState& state) {
    ScanRecordLayout layout;
    layout.scanType = state.scanType;
    layout.bytesPerConversion = state.bytesPerConversion;
    layout.channelCodes = state.channelCodes;
    layout.pointsPerChannel = state.pointsPerChannel;
    layout.singleChannelCode = state.singleChannelCode;
    return layout;
}

std::vector<ScanField> scanRecordFields(const ScanRecordLayout& layout) {
    std::vector<ScanField> fields;
    if (layout.scanType == 0) {
        // The code 60 splits into input channel 3 and control code 12.
        const ScanCode code = splitScanCode(layout.singleChannelCode);
        fields.push_back({ScanFieldKind::Reading, code.high, code.low});
        return fields;
    }
    fields.push_back({ScanFieldKind::Start, 0, 0});
    if (layout.scanType == 2) {
        fields.push_back({ScanFieldKind::OffsetCalibration, 0, 0});
        fields.push_back({ScanFieldKind::FullScaleCalibration, 0, 0});
    }
    for (std::size_t i = 0; i < layout.channelCodes.size(); ++i) {
        const int start = splitScanCode(layout.channelCodes[i]).high;
        // Code 2 with 3 points yields the control codes 0, 1 and 2. A count of zero or below ends
        // the loop before its first pass.
        for (int c = start; c < start + layout.pointsPerChannel[i]; ++c) {
            fields.push_back({ScanFieldKind::Reading, static_cast<int>(i), c});
        }
    }
    fields.push_back({ScanFieldKind::End, 0, 0});
    return fields;
}

// Any value but 3 is treated as 2, so a reading always fits the three-byte array in
// decodeScanRecord.
std::size_t readingBytes(const ScanRecordLayout& layout) {
    return layout.bytesPerConversion == 3 ? 3 : 2;
}

std::size_t scanRecordLength(const ScanRecordLayout& layout) {
    std::size_t length = 0;
    for (const ScanField& field : scanRecordFields(layout)) {
        const bool framing = field.kind == ScanFieldKind::Start || field.kind == ScanFieldKind::End;
        length += framing ? 1 : readingBytes(layout);
    }
    return length;
}

// The bytes 0x34, 0x12 give 18 * 256 + 52 = 4660. Absent bytes count as 0, and a double holds the
// largest count, 16777215, exactly.
double readingCount(std::span<const std::uint8_t> bytes) {
    const double low = bytes.size() > 0 ? bytes[0] : 0;
    const double middle = bytes.size() > 1 ? bytes[1] : 0;
    const double high = bytes.size() > 2 ? bytes[2] : 0;
    return middle * 256.0 + low + high * 65536.0;
}

DecodedScanRecord decodeScanRecord(std::span<const std::uint8_t> bytes,
                                   const ScanRecordLayout& layout) {
    std::size_t next = 0;
    const auto take = [&]() -> std::uint8_t { return next < bytes.size() ? bytes[next++] : 0; };
    DecodedScanRecord record;
    for (const ScanField& field : scanRecordFields(layout)) {
        if (field.kind == ScanFieldKind::Start || field.kind == ScanFieldKind::End) {
            const int expected =
                field.kind == ScanFieldKind::Start ? SCAN_RECORD_START : SCAN_RECORD_END;
            // Leaves framed false but keeps the readings decoded so far. A record cut short ends
            // here too, because the 0 read for a missing byte matches neither framing byte.
            if (take() != expected) return record;
            continue;
        }
        std::array<std::uint8_t, 3> reading{};
        for (std::size_t b = 0; b < readingBytes(layout); ++b) reading[b] = take();
        record.fields.push_back({field, readingCount({reading.data(), readingBytes(layout)})});
    }
    // A single-channel layout has no framing fields, so its record always arrives here.
    record.framed = true;
    return record;
}

}  // namespace kvtool
