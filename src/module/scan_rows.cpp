#include "module/scan_rows.h"

#include <array>

#include "datalog/data_log.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "module/counts_to_volts.h"
#include "module/scan_record.h"

namespace kvtool {

double readScanCount(LineSession& session) {
    std::array<std::uint8_t, 3> bytes{};
    const std::size_t count = readingBytes(scanRecordLayout(session.state));
    for (std::size_t b = 0; b < count; ++b) {
        receiveByte(session);
        bytes[b] = static_cast<std::uint8_t>(session.state.lastByte);
    }
    return readingCount({bytes.data(), count});
}

LogRow scanReadingRow(const LineSession& session, std::int32_t scanNumber, std::string_view source,
                      std::optional<std::int16_t> channel, std::optional<std::int16_t> control,
                      double count) {
    LogRow row = logRowInForce(session, source);
    row.scan = scanNumber;
    row.channel = channel;
    row.control = control;
    row.count = count;
    row.volts = voltsDigits(countsToVolts(session.state, count));
    return row;
}

std::optional<std::vector<LogRow>> readNextScanRows(LineSession& session, std::int32_t scanNumber) {
    std::vector<LogRow> rows;
    const auto addReading = [&](std::string_view source, std::optional<std::int16_t> channel,
                                std::optional<std::int16_t> control) {
        const double count = readScanCount(session);
        rows.push_back(scanReadingRow(session, scanNumber, source, channel, control, count));
    };
    for (const ScanField& field : scanRecordFields(scanRecordLayout(session.state))) {
        switch (field.kind) {
            case ScanFieldKind::Start:
            case ScanFieldKind::End: {
                const int expected =
                    field.kind == ScanFieldKind::Start ? SCAN_RECORD_START : SCAN_RECORD_END;
                receiveByte(session);
                if (session.state.lastByte != expected) return std::nullopt;
                break;
            }
            case ScanFieldKind::OffsetCalibration:
                addReading(LOG_SOURCE_OFFSET_CALIBRATION, std::nullopt, std::nullopt);
                break;
            case ScanFieldKind::FullScaleCalibration:
                addReading(LOG_SOURCE_FULL_SCALE_CALIBRATION, std::nullopt, std::nullopt);
                break;
            case ScanFieldKind::Reading:
                addReading(LOG_SOURCE_SCAN, static_cast<std::int16_t>(field.channel),
                           static_cast<std::int16_t>(field.code));
                break;
        }
    }
    return rows;
}

}  // namespace kvtool
