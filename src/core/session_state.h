// The module's record: the settings KVTOOL36.CFG holds and what the module
// and its line hold, which the protocol layer works on (a module handle's
// own, or the screens', who show it and change it through the handle). The
// screens keep what only they need in a ScreenState beside it. A restart
// replaces both with value-initialised records (every field 0 or empty) and
// initialises them again.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kvtool {

// Flags hold TRUE_FLAG (-1) or FALSE_FLAG (0) and are tested for "not 0",
// except where a caller compares with TRUE_FLAG exactly (asleep).
inline constexpr std::int16_t TRUE_FLAG = -1;
inline constexpr std::int16_t FALSE_FLAG = 0;

inline constexpr std::int16_t WORD_LENGTH_16_FLAG = 0;
inline constexpr std::int16_t WORD_LENGTH_24_FLAG = 128;
inline constexpr std::int16_t POLARITY_BIPOLAR = 0;
inline constexpr std::int16_t POLARITY_UNIPOLAR = 16;
inline constexpr float MIN_SAMPLE_RATE = 10.0f;
inline constexpr float MAX_SAMPLE_RATE = 1027.0f;
inline constexpr float RATE_CLOCK_HZ = 19531.25f;

inline constexpr std::int16_t OUTPUT_CODE_NEVER_SENT = 256;

struct LinkSettings {
    std::string portName;              // "COM1:" or "COM2:"
    std::int16_t baudIndex = 0;        // 0..5 into baudLabels, 0 = 9600
    std::int16_t inputBufferSize = 0;  // receive buffer size, 1..32767
};

struct ConverterSettings {
    std::int16_t modeByte1 = 0;
    std::int16_t modeByte2 = 0;
    std::int16_t rateCodeLow = 0;
    std::int16_t rateCode = 0;  // 11-bit divider of RATE_CLOCK_HZ
    std::int16_t channel = 0;   // 0..7
    std::int16_t filterIndex = 0;
    std::int16_t averagingExponent = 0;
    std::int16_t extCode = 0;  // 0..15
    float averagingFactor = 0.0f;
    std::int16_t polarityCode = 0;
    std::int16_t gain = 0;
    float sampleRate = 0.0f;
    std::int16_t wordLengthFlag = 0;
    std::int16_t standby = 0;
    std::int16_t outputCode = 0;
    std::int16_t bytesPerConversion = 0;
    std::int16_t wordBits = 0;
    float filterDelay = 0.0f;
};

struct ScanSettings {
    std::array<std::int16_t, 6> channelCodes{};  // start * 16 + end per scan channel
    std::int16_t singleChannelCode = 0;
    std::array<std::int16_t, 3> intervalBytes{};  // high, middle, low
    double scanInterval = 0.0;
    std::int16_t scanType = 0;
    std::array<std::int16_t, 6> pointsPerChannel{};
    std::int16_t pointsPerScan = 0;
};

// The working fields of a scan run and its data table.
struct ScanProgress {
    std::int16_t scanFault = 0;      // the last retrieval found a bad end
    float bytesPerScan = 0.0f;       // bytes one scan adds to the input buffer
    float startTimer = 0.0f;         // secondsSinceMidnight at the start echo
    std::string startTimeText;       // hh:mm:ss then
    std::string startDateText;       // the date last seen during the scan
    float midnightOffset = 0.0f;     // 86400 for every date change seen
    std::int16_t scanRunning = 0;    // until the operator asks it to stop
    float elapsedSeconds = 0.0f;     // frozen once the scan is stopping
    float scansCompleted = 0.0f;     // scans waiting, with a fraction
    std::int32_t intervalCount = 0;  // the interval in clock periods, minus one
};

struct DacTable {
    std::int16_t dacCount = 0;
    float dacFullScaleVolts = 0.0f;
    float dacOffsetVolts = 0.0f;
    float dacMaxValue = 0.0f;
    float dacScale = 0.0f;
    std::array<std::int16_t, 6> selectCodes{};
    std::array<float, 6> dacValues{};
};

struct LinkState {
    std::int16_t asleep = 0;
    std::int16_t signOnToken = 0;
    std::int16_t signOnArgFlag = 0;
    std::int16_t serialCheckOnSignOn = 0;
    std::int16_t sysCalPending = 0;
    std::int16_t cancelled = 0;
    std::int16_t lastByte = 0;
    std::int16_t rxChecksum = 0;
    float timeoutSeconds = 0.0f;
    std::int16_t expectedCount = 0;
    std::int16_t frameToken = 0;
    std::int16_t frameArg = 0;
    std::int16_t signOnAttempts = 0;
    std::int16_t signOnTrapArmed = 0;
    // The failure's text while a sign-on tries again, which its last
    // attempt's failure carries to the report.
    std::string ErrorText;
    // Port failures the sign-on's trap has recovered from (link): an attempt
    // that met one does not blame the module for the answer it then missed.
    std::int16_t portRecoveries = 0;
};

// The live screen's RESOLUTION column (the dashboard keeps one too).
struct NoiseStatistics {
    std::int16_t statSampleCount = 0;
    std::array<double, 21> statSamples{};
    std::int16_t statIndex = 0;
    double statSum = 0.0;
    float countSd = 0.0f;
    std::int16_t noiseBits = 0;
};

struct LiveReadings {
    double rawCount = 0.0;
    float volts = 0.0f;
    float firmwareVersion = 0.0f;
    std::int16_t digitalInputs = 0;
    std::int16_t lastChecksum = 0;
};

struct SessionState : LinkSettings,
                      ConverterSettings,
                      ScanSettings,
                      ScanProgress,
                      DacTable,
                      LinkState,
                      LiveReadings {
    std::int16_t spareToken = 0;

    std::array<std::string, 3> filterLabels;
};

// What only the screens keep: the key being acted on, the error report's
// text, the spinner, the live screen's row and spread and its noise
// statistics, the menus' labels. The module's exchanges never see it.
struct ScreenState : NoiseStatistics {
    std::string keyText;
    std::string ErrorText;  // what the error report shows, as the failure left it
    std::string spinnerText;
    std::int16_t intervalPromptFlag = 0;
    std::int16_t displayRow = 0;
    float scanNumber = 0.0f;  // the scan the data table shows, from 1
    float maxVolts = 0.0f;
    float minVolts = 0.0f;
    std::array<std::string, 6> baudLabels;
    std::array<std::string, 3> scanTypeLabels;
};

// Sets the start values that are not 0 or empty; sends and opens nothing.
void initialiseSessionState(SessionState& state);
void initialiseNoiseStatistics(NoiseStatistics& statistics);
void initialiseScreenState(ScreenState& screen);

// Baud rate of baudIndex as a number (9600 .. 300).
int baudRateOf(const SessionState& state);

}  // namespace kvtool
