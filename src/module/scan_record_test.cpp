/*
 * Checks record lengths and decoding against a table of hand-written byte sequences, without a
 * port. Each layout is built from settings by layoutOf, and describe flattens the decoded result
 * into one string, so a single comparison covers framing, order, channel, code and count.
 */
#include "module/scan_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/scan_configuration.h"

namespace kvtool {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Goes through a SessionState so that the point counts come from deriveChannelPoints, as they do
// in a real scan, instead of being given by hand.
ScanRecordLayout layoutOf(std::int16_t scanType, std::int16_t bytesPerConversion,
                          std::array<std::int16_t, 6> codes, std::int16_t single = 0) {
    SessionState state;
    state.scanType = scanType;
    state.bytesPerConversion = bytesPerConversion;
    state.channelCodes = codes;
    state.singleChannelCode = single;
    deriveChannelPoints(state);
    return scanRecordLayout(state);
}

// "channel/code=count" for every decoded field, calibrations as "offset" and
// "full".
std::string describe(const DecodedScanRecord& record) {
    std::string text = record.framed ? "framed" : "unframed";
    for (const DecodedScanField& f : record.fields) {
        text += " ";
        if (f.field.kind == ScanFieldKind::OffsetCalibration) {
            text += "offset";
        } else if (f.field.kind == ScanFieldKind::FullScaleCalibration) {
            text += "full";
        } else {
            text += std::to_string(f.field.channel) + "/" + std::to_string(f.field.code);
        }
        // Counts are whole numbers, so the cast only drops the decimals that to_string would print
        // for a double.
        text += "=" + std::to_string(static_cast<long>(f.count));
    }
    return text;
}

TEST(ScanRecord, DecodesEachLayoutInRecordOrder) {
    // 16 splits into start 1 and end 0, which gives a channel no points.
    const std::array<std::int16_t, 6> SKIPPED = {16, 16, 16, 16, 16, 16};
    struct Case {
        const char* name;
        ScanRecordLayout layout;
        // The length the layout calls for, not the size of bytes: the case that is cut short
        // expects 5 but supplies 2.
        std::size_t length;
        Bytes bytes;
        std::string decoded;
    };
    // In the first case 0x55 is start 5 and end 5, one point, so the record is 1 + 4 * 3 + 1 = 14
    // bytes; its third reading 0, 1, 2 is 256 + 2 * 65536 = 131328. In the second, 0x44 gives one
    // point and the two calibrations make it 1 + 3 * 2 + 1 = 8 bytes.
    const Case cases[] = {
        {"normal, 24-bit: channel 0 codes 0..2 and channel 3 code 5",
         layoutOf(1, 3, {0x02, 16, 16, 0x55, 16, 16}),
         14,
         {240, 1, 0, 0, 2, 0, 0, 0, 1, 2, 0xFF, 0xFF, 0xFF, 15},
         "framed 0/0=1 0/1=2 0/2=131328 3/5=16777215"},
        {"self-calibration, 16-bit: the two calibrations first",
         layoutOf(2, 2, {16, 0x44, 16, 16, 16, 16}),
         8,
         {240, 1, 0, 2, 0, 0x34, 0x12, 15},
         "framed offset=1 full=2 1/4=4660"},
        {"single channel 3, code 12: a bare reading",
         layoutOf(0, 3, SKIPPED, 60),
         3,
         {0, 0, 0x80},
         "framed 3/12=8388608"},
        {"start 7 end 0 (edited file) gives no points, not fewer",
         layoutOf(1, 2, {0x70, 0x00, 16, 16, 16, 16}),
         4,
         {240, 9, 0, 15},
         "framed 1/0=9"},
        {"no start byte: nothing is taken further",
         layoutOf(1, 2, {0x00, 16, 16, 16, 16, 16}),
         4,
         {241, 9, 0, 15},
         "unframed"},
        {"no end byte: the readings are there, the record is not framed",
         layoutOf(1, 2, {0x00, 16, 16, 16, 16, 16}),
         4,
         {240, 9, 0, 14},
         "unframed 0/0=9"},
        {"cut short: the missing bytes read as 0, so the end byte is missing",
         layoutOf(1, 3, {0x00, 16, 16, 16, 16, 16}),
         5,
         {240, 7},
         "unframed 0/0=7"},
    };
    for (const Case& c : cases) {
        // The case name is printed on failure, since every row fails at the same two statements.
        EXPECT_EQ(scanRecordLength(c.layout), c.length) << c.name;
        EXPECT_EQ(describe(decodeScanRecord(c.bytes, c.layout)), c.decoded) << c.name;
    }
}

}  // namespace
}  // namespace kvtool
