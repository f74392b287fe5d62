#include "module/dac_table.h"

#include <array>
#include <cmath>
#include <cstddef>

#include "link/tokens.h"
#include "link/transport.h"

namespace kvtool {

namespace {

constexpr std::int16_t DAC_COUNT = 2;
constexpr float DAC_FULL_SCALE_VOLTS = 10.0f;
constexpr float DAC_MAX_VALUE = 10000.0f;
constexpr std::array<std::int16_t, 6> SELECT_CODES = {4, 5, 6, 8, 9, 10};

// The table has six rows whatever dacCount says; no index beyond them is used.
int lastProgrammedIndex(const DacTable& state) {
    const int last = static_cast<int>(state.selectCodes.size()) - 1;
    return state.dacCount < last ? state.dacCount : last;
}

}  // namespace

DacValueBytes dacValueBytes(float value) {
    const long double exact = value;
    const long double high = std::floor(exact / 256.0L);
    const long double low = std::trunc(exact - high * 256.0L);
    return {static_cast<int>(low), static_cast<int>(high)};
}

int dacControlByte(int index) {
    if (index == 0) return 52;
    if (index <= 2) return index * 64 + 50;
    return index * 64 - 142;
}

void resetDacTable(DacTable& state) {
    state.dacCount = DAC_COUNT;
    state.dacFullScaleVolts = DAC_FULL_SCALE_VOLTS;
    state.dacOffsetVolts = 0.0f;
    state.dacMaxValue = DAC_MAX_VALUE;
    state.dacScale = state.dacMaxValue / state.dacFullScaleVolts;
    state.selectCodes = SELECT_CODES;
    state.dacValues.fill(0.0f);
    state.dacValues[0] = state.dacMaxValue;
    for (int i = 1; i <= lastProgrammedIndex(state); ++i) {
        state.dacValues[static_cast<std::size_t>(i)] = 1.0f;
    }
}

void programDacs(LineSession& session) {
    SessionState& state = session.state;
    resetDacTable(state);
    const int last = lastProgrammedIndex(state);
    for (int i = 0; i <= last; ++i) {
        // Each group of three counters has one control register: its first
        // select code with the two low bits set.
        if (i == 0 || i == 3) {
            sendFrame(session, TOKEN_DAC_SELECT,
                      state.selectCodes[static_cast<std::size_t>(i)] | 3);
        }
        sendFrame(session, TOKEN_DAC_DATA, dacControlByte(i));
    }
    for (int i = 0; i <= last; ++i) sendDacValue(session, i);
}

void sendDacValue(LineSession& session, int index) {
    SessionState& state = session.state;
    const auto slot = static_cast<std::size_t>(index);
    sendFrame(session, TOKEN_DAC_SELECT, state.selectCodes.at(slot));
    const DacValueBytes bytes = dacValueBytes(state.dacValues.at(slot));
    sendFrame(session, TOKEN_DAC_DATA, bytes.low);
    sendFrame(session, TOKEN_DAC_DATA, bytes.high);
}

float dacValueForVolts(const DacTable& state, float volts) {
    // Held to its limits before it is narrowed: the largest single an entry
    // takes, scaled, is beyond a single, and the value later becomes bytes.
    const long double value =
        (static_cast<long double>(volts) + state.dacOffsetVolts) * state.dacScale;
    if (std::isnan(value) || value < 1.0L) return 1.0f;
    if (value > state.dacMaxValue) return state.dacMaxValue;
    return static_cast<float>(value);
}

float dacValueSent(float value) {
    const DacValueBytes bytes = dacValueBytes(value);
    return static_cast<float>(bytes.high * 256 + bytes.low);
}

float dacVoltsOfValue(const DacTable& state, float value) {
    if (state.dacScale == 0.0f) return 0.0f;
    return static_cast<float>(static_cast<long double>(value) / state.dacScale -
                              state.dacOffsetVolts);
}

DacVoltsRange dacVoltsRange(const DacTable& state) {
    // The values 1..dacMaxValue, back in volts.
    return {static_cast<float>(1.0L / state.dacScale - state.dacOffsetVolts),
            static_cast<float>(static_cast<long double>(state.dacMaxValue) / state.dacScale -
                               state.dacOffsetVolts)};
}

}  // namespace kvtool
