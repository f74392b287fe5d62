/*
 * Turns the bytes of a scan into log rows without showing anything. readNextScanRows walks one
 * record in the order it was sent, taking a count from readScanCount for each reading and a
 * finished row from scanReadingRow. The bytes are consumed as they are read, so the walk must
 * match the record's layout exactly.
 */
#include "scan/scan_records.h"

#include "datalog/data_log.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "live/counts_to_volts.h"
#include "scan/scan_codes.h"

namespace kvtool {

// The low byte comes first: 1, 2, 3 give 1 + 2 * 256 + 3 * 65536 = 197121. With two-byte
// conversions the high part stays 0, and reading a third byte would eat into the next reading.
double readScanCount(Session& session) {
    SessionState& state = session.state;
    receiveByte(session);
    const double low = state.lastByte;
    receiveByte(session);
    const double middle = state.lastByte;
    double high = 0.0;
    if (state.bytesPerConversion == 3) {
        receiveByte(session);
        high = state.lastByte;
    }
    return middle * 256.0 + low + high * 65536.0;
}

LogRow scanReadingRow(const Session& session, std::int32_t scanNumber, std::string_view source,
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

std::optional<std::vector<LogRow>> readNextScanRows(Session& session, std::int32_t scanNumber) {
    SessionState& state = session.state;
    std::vector<LogRow> rows;
    const auto addReading = [&](std::string_view source, std::optional<std::int16_t> channel,
                                std::optional<std::int16_t> control) {
        const double count = readScanCount(session);
        rows.push_back(scanReadingRow(session, scanNumber, source, channel, control, count));
    };
    // A single-channel scan has no start or end byte; its code gives the row's channel and
    // control, 115 being channel 7, control 3.
    if (state.scanType == 0) {
        const ScanCode code = splitScanCode(state.singleChannelCode);
        addReading(LOG_SOURCE_SCAN, code.high, code.low);
        return rows;
    }
    receiveByte(session);
    if (state.lastByte != SCAN_RECORD_START) return std::nullopt;
    if (state.scanType == 2) {
        addReading(LOG_SOURCE_OFFSET_CALIBRATION, std::nullopt, std::nullopt);
        addReading(LOG_SOURCE_FULL_SCALE_CALIBRATION, std::nullopt, std::nullopt);
    }
    for (std::size_t i = 0; i < state.channelCodes.size(); ++i) {
        const int start = splitScanCode(state.channelCodes[i]).high;
        // Code 0x25 starts at 2 with 4 points, so controls 2 to 5 are read. A skipped channel has
        // 0 points and takes no bytes.
        for (int c = start; c < start + state.pointsPerChannel[i]; ++c) {
            addReading(LOG_SOURCE_SCAN, static_cast<std::int16_t>(i), static_cast<std::int16_t>(c));
        }
    }
    receiveByte(session);
    // A wrong end byte discards the whole record, since its readings may be out of step.
    if (state.lastByte != SCAN_RECORD_END) return std::nullopt;
    return rows;
}

}  // namespace kvtool
