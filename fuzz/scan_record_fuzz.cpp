// The scan record decoding on any settings and bytes: a header gives the scan
// type, the word length, the six scan channel codes and the single-channel code
// as a configuration file may hold them (0..255), the rest are the bytes in the
// buffer. It never crashes, and what it decodes matches the layout.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/session_state.h"
#include "fuzz_console.h"
#include "module/scan_record.h"
#include "scan/scan_configuration.h"

using kvtool::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t HEADER = 9;
    if (size < HEADER) return 0;
    kvtool::SessionState state;
    state.scanType = static_cast<std::int16_t>(data[0] % 3);
    state.bytesPerConversion = (data[1] & 1) ? 3 : 2;
    for (std::size_t i = 0; i < 6; ++i) state.channelCodes[i] = data[2 + i];
    state.singleChannelCode = data[8];
    kvtool::deriveChannelPoints(state);
    const kvtool::ScanRecordLayout layout = kvtool::scanRecordLayout(state);
    const std::span<const std::uint8_t> bytes(data + HEADER, size - HEADER);

    const kvtool::DecodedScanRecord record = kvtool::decodeScanRecord(bytes, layout);
    const std::size_t length = kvtool::scanRecordLength(layout);
    const double largest = state.bytesPerConversion == 3 ? 16777215.0 : 65535.0;
    for (const kvtool::DecodedScanField& f : record.fields) {
        require(f.count >= 0.0 && f.count <= largest);
        if (f.field.kind == kvtool::ScanFieldKind::Reading && state.scanType != 0) {
            require(f.field.channel >= 0 && f.field.channel <= 5);
            require(f.field.code >= 0 && f.field.code <= 15);
        }
    }
    if (record.framed) {
        require(record.fields.size() ==
                kvtool::scanRecordFields(layout).size() - (state.scanType == 0 ? 0 : 2));
        if (state.scanType != 0) require(bytes.size() >= length && bytes[length - 1] == 15);
    }
    return 0;
}
