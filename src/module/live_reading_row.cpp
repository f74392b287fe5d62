#include "module/live_reading_row.h"

#include "datalog/data_log.h"
#include "module/counts_to_volts.h"

namespace kvtool {

LogRow liveReadingRow(const LineSession& session) {
    const SessionState& state = session.state;
    LogRow row = logRowInForce(session, LOG_SOURCE_LIVE);
    row.channel = state.channel;
    row.control = state.extCode;
    row.count = state.rawCount;
    row.volts = voltsDigits(state.volts);
    return row;
}

LogRow liveReadingRow(const Reading& reading) {
    const ReadingSettings& settings = reading.settings;
    LogRow row;
    row.when = reading.when;
    row.time = isoLocalTime(reading.when);
    row.source = LOG_SOURCE_LIVE;
    row.channel = static_cast<std::int16_t>(reading.channel);
    row.control = static_cast<std::int16_t>(reading.extCode);
    row.count = reading.count;
    row.volts = voltsDigits(reading.volts);
    row.gain = static_cast<std::int16_t>(settings.gain);
    row.wordLength = static_cast<std::int16_t>(settings.wordBits);
    row.polarity = settings.unipolar ? LOG_POLARITY_UNIPOLAR : LOG_POLARITY_BIPOLAR;
    row.sampleRateHz = settings.sampleRateHz;
    row.averaging = settings.averaging;
    return row;
}

}  // namespace kvtool
