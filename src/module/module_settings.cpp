#include "module/module_settings.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/derived_settings.h"
#include "core/rate_arithmetic.h"
#include "module/calibration.h"
#include "module/dac_table.h"
#include "module/setting_frames.h"
#include "module/sign_on.h"
#include "numbers/number_form.h"

namespace kvtool {

namespace {

constexpr int HIGHEST_GAIN = 128;

[[noreturn]] void refuse(const std::string& what, const std::string& limits, double value) {
    throw ValueRefused{{what + " must be " + limits + ", not " + scriptNumber(value)}, limits};
}

void checkRange(const std::string& what, double value, double low, double high) {
    // Written as a negated range test so that NaN, which fails every ordered comparison, is
    // refused; the floor test turns away fractions such as 2.5.
    if (!(value >= low && value <= high) || value != std::floor(value)) {
        refuse(what, "a whole number from " + scriptNumber(low) + " to " + scriptNumber(high),
               value);
    }
}

// A power of two from 1 to `highest`: its exponent.
int exponentOf(const std::string& what, double value, int highest) {
    for (int exponent = 0; (1 << exponent) <= highest; ++exponent) {
        // The exact comparison with the double refuses 3, 0.5, negative numbers and NaN alike, as
        // none of them equals a power in the range. A value of 8 returns 3.
        if ((1 << exponent) == value) return exponent;
    }
    refuse(what, "a power of two from 1 to " + std::to_string(highest), value);
}

}  // namespace

void storeChannel(ConverterSettings& state, double channel) {
    checkRange("the channel", channel, 0, HIGHEST_CHANNEL);
    state.channel = static_cast<std::int16_t>(channel);
}

void storeExtCode(ConverterSettings& state, double extCode) {
    checkRange("the external control code", extCode, 0, HIGHEST_EXT_CODE);
    state.extCode = static_cast<std::int16_t>(extCode);
}

void storeGain(ConverterSettings& state, double gain) {
    exponentOf("the gain", gain, HIGHEST_GAIN);
    state.gain = static_cast<std::int16_t>(gain);
}

void storeWordLength(ConverterSettings& state, double bits) {
    if (bits != 16 && bits != 24) refuse("the word length", "16 or 24 bits", bits);
    state.wordLengthFlag = bits == 24 ? WORD_LENGTH_24_FLAG : WORD_LENGTH_16_FLAG;
    applyWordLength(state);
}

namespace {

// The rate a rate's code gives, and the code, as the sample-rate entry
// stores them.
SessionState onItsCode(float rate) {
    SessionState coded;
    coded.sampleRate = rate;
    computeRateCode(coded);
    return coded;
}

// A stored rate given back as it is shown (1027.961 for the code of 1027 Hz):
// the rate of a code that an entry within the limits gives, to the digits
// the number form prints.
bool isShownStoredRate(float rate) {
    if (!sampleRateStorable(rate)) return false;
    const SessionState coded = onItsCode(rate);
    return coded.rateCode >= onItsCode(MAX_SAMPLE_RATE).rateCode &&
           coded.rateCode <= onItsCode(MIN_SAMPLE_RATE).rateCode &&
           scriptNumber(coded.sampleRate) == scriptNumber(rate);
}

}  // namespace

void storeSampleRate(SessionState& state, double hertz) {
    // Narrowed only when it fits a single, as the screen's entry holds it.
    const bool fits = std::isfinite(hertz) && std::fabs(hertz) <= std::numeric_limits<float>::max();
    const float rate = fits ? static_cast<float>(hertz) : 0.0f;
    if (!(rate >= MIN_SAMPLE_RATE && rate <= MAX_SAMPLE_RATE) && !isShownStoredRate(rate)) {
        refuse("the sample rate",
               "from " + scriptNumber(MIN_SAMPLE_RATE) + " to " + scriptNumber(MAX_SAMPLE_RATE) +
                   " Hz",
               hertz);
    }
    // A new rate calls for a system calibration before the next reading.
    state.sysCalPending = TRUE_FLAG;
    state.sampleRate = rate;
    computeRateCode(state);
}

void storeAveraging(ConverterSettings& state, double factor) {
    const int exponent = exponentOf("the averaging", factor, 1 << (AVERAGING_EXPONENTS - 1));
    state.averagingExponent = static_cast<std::int16_t>(exponent);
    state.averagingFactor = std::ldexp(1.0f, exponent);
}

void storeFilter(ConverterSettings& state, double filterIndex) {
    checkRange("the filter", filterIndex, 0, FILTER_COUNT - 1);
    state.filterIndex = static_cast<std::int16_t>(filterIndex);
}

void setChannel(LineSession& session, int channel) {
    storeChannel(session.state, channel);
    sendChannelSelect(session);
}

void setExtCode(LineSession& session, int extCode) {
    storeExtCode(session.state, extCode);
    sendChannelSelect(session);
}

// The mode-register settings reach the module with a warm start, as after
// their keys.
void setGain(LineSession& session, int gain) {
    storeGain(session.state, gain);
    warmStart(session);
}

void setWordLength(LineSession& session, int bits) {
    storeWordLength(session.state, bits);
    warmStart(session);
}

void storeBipolar(SessionState& state, bool bipolar) {
    state.polarityCode = bipolar ? POLARITY_BIPOLAR : POLARITY_UNIPOLAR;
    // The calibration does not hold for the other polarity.
    state.sysCalPending = TRUE_FLAG;
}

void setBipolar(LineSession& session, bool bipolar) {
    storeBipolar(session.state, bipolar);
    warmStart(session);
}

void setStandby(LineSession& session, bool standby) {
    session.state.standby = standby ? 1 : 0;
    warmStart(session);
}

void setSampleRate(LineSession& session, double hertz) {
    storeSampleRate(session.state, hertz);
    warmStart(session);
}

void setAveraging(LineSession& session, int factor) {
    storeAveraging(session.state, factor);
    sendAveragingFrame(session);
}

void setFilter(LineSession& session, int filterIndex) {
    storeFilter(session.state, filterIndex);
    sendFilterFrame(session);
}

void setOutputCode(LineSession& session, int code) {
    checkRange("the output code", code, 0, HIGHEST_OUTPUT_CODE);
    session.state.outputCode = static_cast<std::int16_t>(code);
    sendOutputCode(session);
}

void checkDacOutput(const DacTable& state, int output) {
    // The table has six rows; a dacCount beyond them never reaches past it.
    checkRange("the DAC output", output, 1, state.dacCount < 5 ? state.dacCount : 5);
}

void setDacVolts(LineSession& session, int output, double volts) {
    SessionState& state = session.state;
    checkDacOutput(state, output);
    const DacVoltsRange range = dacVoltsRange(state);
    if (!(volts >= range.lowest && volts <= range.highest)) {
        refuse("the DAC voltage",
               "from " + scriptNumber(range.lowest) + " to " + scriptNumber(range.highest) + " V",
               volts);
    }
    // The value the module is sent, so that what is reported from the table
    // is the voltage the output is set to.
    state.dacValues[static_cast<std::size_t>(output)] =
        dacValueSent(dacValueForVolts(state, static_cast<float>(volts)));
    sendDacValue(session, output);
}

void runCalibration(LineSession& session, CalibrationKind kind) {
    if (kind == CalibrationKind::System) {
        systemCalibration(session);
        return;
    }
    calibrate(session, kind == CalibrationKind::Offset);
}

}  // namespace kvtool
