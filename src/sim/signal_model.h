// What the emulated converter measures: a voltage on every input channel and
// external control code, noise in counts, the digital inputs and the firmware
// version. Tests and kv36sim options set these fields directly.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kvtool {

inline constexpr int SIM_CHANNELS = 8;
inline constexpr int SIM_EXT_CODES = 16;

struct SignalModel {
    // Input voltage of channel c at external control code e: volts[c][e].
    // Defaults: channels 0..5 carry 0.5 V x (c + 1) + 10 mV x e; channel 6 sits
    // near full scale (4.99 V) and channel 7 near zero (0.0 V), as the system
    // calibration expects them.
    std::array<std::array<double, SIM_EXT_CODES>, SIM_CHANNELS> volts = defaultVolts();

    // Standard deviation of the noise in 24-bit counts at gain 1, 10 Hz, the
    // "  4 Hz" filter and no averaging. It grows with the square root of the
    // gain and of the sample rate, doubles with each wider filter and shrinks
    // with the square root of the averaging factor. 0 gives exact readings.
    double noiseCounts = 1.5;

    // A test signal on channels 0..5 on top of their voltage and the noise:
    // sineVolts x sin(2 pi sineHz t), t the emulator's time of the sample.
    // Channels 6 and 7 stay steady for the calibrations.
    double sineVolts = 0.0;
    double sineHz = 0.0;

    std::uint8_t digitalInputs = 0x5A;
    std::uint8_t firmwareVersion = 12;

    void setChannelVolts(int channel, double value);  // every external code
    static std::array<std::array<double, SIM_EXT_CODES>, SIM_CHANNELS> defaultVolts();
};

// The converter's own settings, as its mode registers and tokens left them.
struct ConverterSetup {
    int gain = 1;  // 1..128
    bool standby = false;
    bool wordLength24 = true;  // else 16-bit words
    bool unipolar = false;
    int rateCode = 1953;  // divider of 19531.25 Hz
    int averagingExponent = 0;
    int filterIndex = 2;  // 0 "  4 Hz", 1 " 40 Hz", 2 "400 Hz"

    double sampleRate() const;       // Hz
    double averagingFactor() const;  // 2 ^ averagingExponent
    double conversionSeconds() const;
    double filterDelaySeconds() const;  // 4.5, 0.56, 0.036
    int bytesPerConversion() const { return wordLength24 ? 3 : 2; }
};

// Deterministic noise: the same seed gives the same readings on every run and
// every platform (no library distribution is used).
class NoiseSource {
  public:
    explicit NoiseSource(std::uint64_t seed = 36) : state_(seed ? seed : 1) {}
    double nextGaussian();  // mean 0, standard deviation 1

  private:
    std::uint64_t nextBits();
    std::uint64_t state_;
    bool haveSpare_ = false;
    double spare_ = 0.0;
};

// Volts to the count the converter reports: 24-bit counts span 5 V unipolar
// (0..5 V) or 10 V bipolar (-5..+5 V); 16-bit counts are the top 16 bits.
// Clipped to the word's range, rounded to the nearest count.
std::uint32_t countForVolts(double volts, const ConverterSetup& setup);

// One reading of channel/ext taken at `time` (seconds), with the test signal
// and the gain applied and noise added.
std::uint32_t sampleCount(const SignalModel& model, const ConverterSetup& setup, int channel,
                          int extCode, NoiseSource& noise, double time = 0.0);

// The reading's bytes, least significant first (2 or 3 bytes).
std::vector<std::uint8_t> countBytes(std::uint32_t count, const ConverterSetup& setup);

}  // namespace kvtool
