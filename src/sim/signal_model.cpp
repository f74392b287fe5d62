/*
 * Computes what the emulated converter reports. sampleCount() takes a voltage from the model, adds
 * the test signal, applies the gain, converts to an unrounded 24-bit count, adds noise and only
 * then rounds and clips; countBytes() splits the result for the line. The ConverterSetup methods
 * supply the rates and delays that the noise and the scan timing depend on.
 */
#include "sim/signal_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kvtool {

namespace {
constexpr double COUNTS_24 = 16777216.0;  // 2^24
constexpr double RATE_CLOCK = 19531.25;
constexpr int SIM_TEST_SIGNAL_CHANNELS = 6;
}  // namespace

std::array<std::array<double, SIM_EXT_CODES>, SIM_CHANNELS> SignalModel::defaultVolts() {
    std::array<std::array<double, SIM_EXT_CODES>, SIM_CHANNELS> volts{};
    for (int channel = 0; channel < 6; ++channel) {
        for (int ext = 0; ext < SIM_EXT_CODES; ++ext) {
            // Every input reads differently, so a mixed-up channel or code shows: channel 2, code
            // 3 gives 1.53 V.
            volts[channel][ext] = 0.5 * (channel + 1) + 0.01 * ext;
        }
    }
    volts[6].fill(4.99);
    volts[7].fill(0.0);
    return volts;
}

void SignalModel::setChannelVolts(int channel, double value) {
    // A channel outside 0..7 throws std::out_of_range; a negative one becomes a huge index and
    // throws too.
    volts.at(static_cast<std::size_t>(channel)).fill(value);
}

double ConverterSetup::sampleRate() const {
    // The max() keeps a rate code of 0 from dividing by zero. The default 1953 gives about 10 Hz.
    return RATE_CLOCK / std::max(rateCode, 1);
}

double ConverterSetup::averagingFactor() const {
    return std::ldexp(1.0, averagingExponent);
}

double ConverterSetup::conversionSeconds() const {
    return averagingFactor() / sampleRate();
}

double ConverterSetup::filterDelaySeconds() const {
    if (filterIndex == 0) return 4.5;
    if (filterIndex == 1) return 0.56;
    return 0.036;
}

std::uint64_t NoiseSource::nextBits() {
    // splitmix64: small, fast and the same everywhere.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double NoiseSource::nextGaussian() {
    // Each computation yields two values, so every second call returns the stored one and draws no
    // bits.
    if (haveSpare_) {
        haveSpare_ = false;
        return spare_;
    }
    // Box-Muller on two uniforms in (0, 1].
    const double u1 = (static_cast<double>(nextBits() >> 11) + 1.0) / 9007199254740992.0;
    // The shift keeps 53 bits, what a double holds exactly, and the divisor is 2^53. Only u1 gets
    // the added 1, because log(0) would be infinite; u2 may be 0, as it only sets an angle.
    const double u2 = static_cast<double>(nextBits() >> 11) / 9007199254740992.0;
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    spare_ = radius * std::sin(angle);
    haveSpare_ = true;
    return radius * std::cos(angle);
}

namespace {

// The exact (unrounded) 24-bit count for a voltage at the converter's input.
double exactCount24(double volts, const ConverterSetup& setup) {
    // Bipolar counts are offset: 0 V gives 8388608, half the span.
    return setup.unipolar ? volts * COUNTS_24 / 5.0 : (volts + 5.0) * COUNTS_24 / 10.0;
}

std::uint32_t finishCount(double count24, const ConverterSetup& setup) {
    // Full scale lands one past the top: 5 V gives 16777216 and is clipped to 16777215.
    const double clipped24 = std::clamp(std::nearbyint(count24), 0.0, COUNTS_24 - 1.0);
    if (setup.wordLength24) return static_cast<std::uint32_t>(clipped24);
    // The 16-bit word is rounded, not cut: 448 / 256 = 1.75 gives 2. Near full scale that would
    // reach 65536, hence the second clamp.
    return static_cast<std::uint32_t>(std::clamp(std::nearbyint(count24 / 256.0), 0.0, 65535.0));
}

double noiseSigma(const SignalModel& model, const ConverterSetup& setup) {
    static constexpr double FILTER_FACTOR[3] = {1.0, 2.0, 4.0};
    const double filter = FILTER_FACTOR[std::clamp(setup.filterIndex, 0, 2)];
    // At 10 Hz, 1.5 counts with gain 4 and filter 2 become 1.5 x 2 x 4 = 12; an averaging factor
    // of 4 halves that to 6.
    return model.noiseCounts * std::sqrt(static_cast<double>(setup.gain)) *
           std::sqrt(setup.sampleRate() / 10.0) * filter / std::sqrt(setup.averagingFactor());
}

}  // namespace

std::uint32_t countForVolts(double volts, const ConverterSetup& setup) {
    return finishCount(exactCount24(volts, setup), setup);
}

std::uint32_t sampleCount(const SignalModel& model, const ConverterSetup& setup, int channel,
                          int extCode, NoiseSource& noise, double time) {
    // The masks wrap channel and code into the table, so at() cannot throw here.
    double input = model.volts.at(static_cast<std::size_t>(channel & 7))
                       .at(static_cast<std::size_t>(extCode & 15));
    if ((channel & 7) < SIM_TEST_SIGNAL_CHANNELS && model.sineVolts != 0.0) {
        input += model.sineVolts * std::sin(2.0 * std::numbers::pi * model.sineHz * time);
    }
    // The gain acts on the voltage before the offset is added: 0.5 V at gain 4, bipolar, counts as
    // 2 V, or 11744051.
    double count = exactCount24(input * setup.gain, setup);
    const double sigma = noiseSigma(model, setup);
    // Without noise no number is drawn, so the noise sequence does not advance.
    if (sigma > 0.0) count += sigma * noise.nextGaussian();
    return finishCount(count, setup);
}

std::vector<std::uint8_t> countBytes(std::uint32_t count, const ConverterSetup& setup) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < setup.bytesPerConversion(); ++i) {
        // 10485760 is 0xA00000 and goes out as 00, 00, A0.
        bytes.push_back(static_cast<std::uint8_t>((count >> (8 * i)) & 0xFF));
    }
    return bytes;
}

}  // namespace kvtool
