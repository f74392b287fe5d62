/*
 * Checks that settings survive the trip into configuration text and back, and that bad text is
 * refused at the exact value where it goes wrong. Tests build a SessionState from startState or
 * defaultSettings, or damage DISTINCT_FILE, then format or read and compare. Order matters: after
 * a failed read applyReadFailureDefaults comes first, and applyDerivedSettings last, because it
 * recomputes mode bytes, rate and other values from the fields. Failure positions count 0 to 27 in
 * file order, which lets expectReadStopsAt split a state into values read and values untouched. A
 * last loop with a fixed seed sends random and damaged text through the same sequence.
 */
#include "config/config_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "core/session_state.h"
#include "testing/config_file_fixture.h"

namespace kvtool {
namespace {

using testing::DEFAULT_CONFIG_FILE;

SessionState startState() {
    SessionState state;
    initialiseSessionState(state);
    return state;
}

// What a start with no file leaves: the defaults and the derived values.
SessionState defaultSettings() {
    // The defaults must be in place before the derived step, which computes the mode bytes and the
    // rate from them.
    SessionState state = startState();
    applyReadFailureDefaults(state);
    applyDerivedSettings(state);
    return state;
}

// Every value differs from its start value, so a test can see which fields a
// failed read took and which it left alone.
const std::string DISTINCT_FILE =
    "1,130,20,3,1,4\r\n"
    "5,2,\"COM2:\",100,16,16,8,976.5625,128\r\n"
    "17,34,51,68,85,102\r\n"
    "119\r\n"
    "65,15,1,.999936,1,7\r\n";

// The 28 values as the writer spells them, in file order.
std::vector<std::string> valuesInFileOrder(const SessionState& state) {
    // Splits the writer's own output, so a state can be compared value by value without naming its
    // fields. A value is stored when its comma or LF is met, so the last one depends on the final
    // line end. Quotes stay part of the port name, and no value holds a comma that could split it.
    std::vector<std::string> values;
    std::string current;
    for (char c : formatConfiguration(state)) {
        if (c == ',' || c == '\n') {
            values.push_back(current);
            current.clear();
        } else if (c != '\r') {
            current += c;
        }
    }
    return values;
}

// The distinct file with value `index` (0..27, in file order) replaced.
std::string distinctFileWith(std::size_t index, const std::string& replacement) {
    std::string text = DISTINCT_FILE;
    std::size_t start = 0;
    for (std::size_t seen = 0; seen < index; ++seen) {
        // Each pass steps over one comma or LF. For index 3 the start moves 0, 2, 6, 9, where the
        // channel value "3" stands.
        start = text.find_first_of(",\n", start) + 1;
    }
    // Stopping at CR keeps the line end intact when the last value of a line is replaced.
    const std::size_t end = text.find_first_of(",\r", start);
    return text.replace(start, end - start, replacement);
}

// Compares the persisted fields and also rateCode, timeoutSeconds, bytesPerConversion, wordBits
// and filterDelay, which the file does not hold. Both states must therefore have been through
// applyDerivedSettings. Floating values are compared exactly, with no tolerance.
void expectSameSettings(const SessionState& actual, const SessionState& expected) {
    EXPECT_EQ(actual.modeByte1, expected.modeByte1);
    EXPECT_EQ(actual.modeByte2, expected.modeByte2);
    EXPECT_EQ(actual.rateCodeLow, expected.rateCodeLow);
    EXPECT_EQ(actual.channel, expected.channel);
    EXPECT_EQ(actual.filterIndex, expected.filterIndex);
    EXPECT_EQ(actual.averagingExponent, expected.averagingExponent);
    EXPECT_EQ(actual.extCode, expected.extCode);
    EXPECT_EQ(actual.baudIndex, expected.baudIndex);
    EXPECT_EQ(actual.portName, expected.portName);
    EXPECT_EQ(actual.inputBufferSize, expected.inputBufferSize);
    EXPECT_EQ(actual.averagingFactor, expected.averagingFactor);
    EXPECT_EQ(actual.polarityCode, expected.polarityCode);
    EXPECT_EQ(actual.gain, expected.gain);
    EXPECT_EQ(actual.sampleRate, expected.sampleRate);
    EXPECT_EQ(actual.wordLengthFlag, expected.wordLengthFlag);
    EXPECT_EQ(actual.channelCodes, expected.channelCodes);
    EXPECT_EQ(actual.singleChannelCode, expected.singleChannelCode);
    EXPECT_EQ(actual.intervalBytes, expected.intervalBytes);
    EXPECT_EQ(actual.scanInterval, expected.scanInterval);
    EXPECT_EQ(actual.scanType, expected.scanType);
    EXPECT_EQ(actual.spareToken, expected.spareToken);
    EXPECT_EQ(actual.rateCode, expected.rateCode);
    EXPECT_EQ(actual.timeoutSeconds, expected.timeoutSeconds);
    EXPECT_EQ(actual.bytesPerConversion, expected.bytesPerConversion);
    EXPECT_EQ(actual.wordBits, expected.wordBits);
    EXPECT_EQ(actual.filterDelay, expected.filterDelay);
}

// Comparing the whole text also pins the separators, the quotes and the CR LF after the last line.
TEST(ConfigText, StartWithoutFileWritesTheDefaultFileByteForByte) {
    EXPECT_EQ(formatConfiguration(defaultSettings()), DEFAULT_CONFIG_FILE);
}

TEST(ConfigText, DefaultsAndDerivedValuesOfAFailedRead) {
    const SessionState state = defaultSettings();
    testing::expectReadFailureDefaults(state);
    // Checked here and not through the shared helper, because a failed read may leave another
    // baudIndex standing: the cut-short test below passes the same helper with baudIndex 2.
    EXPECT_EQ(state.baudIndex, 0);
}

TEST(ConfigText, DerivedValuesFollowWordLengthAndFilter) {
    struct Case {
        std::int16_t wordLengthFlag;
        std::int16_t filterIndex;
        std::int16_t bytes;
        std::int16_t bits;
        float delay;
    };
    // The rows vary word length and filter separately: filter 2 gives a delay of 0.036 with either
    // word length, so the delay follows the filter alone, while bytes and bits follow the flag.
    for (const Case& c : {Case{0, 0, 2, 16, 4.5f}, Case{128, 1, 3, 24, 0.56f},
                          Case{0, 2, 2, 16, 0.036f}, Case{128, 2, 3, 24, 0.036f}}) {
        SessionState state = defaultSettings();
        state.wordLengthFlag = c.wordLengthFlag;
        state.filterIndex = c.filterIndex;
        state.polarityCode = POLARITY_UNIPOLAR;
        state.gain = 8;
        applyDerivedSettings(state);
        EXPECT_EQ(state.bytesPerConversion, c.bytes);
        EXPECT_EQ(state.wordBits, c.bits);
        EXPECT_EQ(state.filterDelay, c.delay);
        // Gain 8 is 2 to the power 3, and that exponent sits two bits up in the byte: 3 * 4 = 12.
        EXPECT_EQ(state.modeByte1, 3 * 4);
        // The 7 is the high part of the default rate code: the default file's low byte is 161, and
        // 7 * 256 + 161 = 1953. Polarity and word length are set as separate bits above it.
        EXPECT_EQ(state.modeByte2, 7 | POLARITY_UNIPOLAR | c.wordLengthFlag);
    }
}

// Settings as the program's own commands leave them, one row per save.
struct StoredSettings {
    const char* portName;
    std::int16_t baudIndex;
    std::int16_t inputBufferSize;
    std::int16_t channel;
    std::int16_t extCode;
    std::int16_t filterIndex;
    std::int16_t averagingExponent;
    std::int16_t polarityCode;
    std::int16_t gain;
    // The rate before it is tied to a code; applyDerivedSettings replaces it, for example 10 by
    // 10.00064.
    float enteredRate;
    std::int16_t wordLengthFlag;
    std::array<std::int16_t, 6> channelCodes;
    std::int16_t singleChannelCode;
    // The file has the opposite order, low byte first, so {0, 15, 65} is written as 65,15,0.
    std::array<std::int16_t, 3> intervalBytes;  // high, middle, low
    double scanInterval;
    std::int16_t scanType;
    std::int16_t spareToken;
};

// The rows reach both ends of several ranges: buffer sizes 1 and 32767, averaging exponents 0 and
// 15, gains 1 and 128, baud indices 0 and 5.
const StoredSettings ROUND_TRIPS[] = {
    {"COM1:", 0, 512, 7, 0, 2, 0, 0, 1, 10.0f, 128, {0, 0, 0, 0, 0, 0}, 0, {0, 0, 0}, 1.0, 0, 0},
    {"COM2:",
     5,
     1,
     0,
     15,
     0,
     15,
     16,
     128,
     1027.0f,
     0,
     {15, 31, 255, 0, 16, 240},
     255,
     {3, 147, 134},
     60.0,
     2,
     255},
    {"COM1:",
     3,
     32767,
     4,
     9,
     1,
     7,
     0,
     16,
     312.5f,
     128,
     {1, 2, 3, 4, 5, 6},
     73,
     {0, 15, 65},
     0.999936,
     1,
     136},
    {"COM2:",
     5,
     4096,
     6,
     1,
     2,
     3,
     16,
     2,
     60.0f,
     0,
     {0, 17, 34, 51, 68, 85},
     97,
     {0, 28, 155},
     59.998208,
     0,
     1},
    {"COM1:",
     0,
     100,
     1,
     2,
     0,
     1,
     0,
     64,
     100.0f,
     128,
     {255, 255, 255, 255, 255, 255},
     16,
     {252, 108, 115},
     4232.999936,
     1,
     17},
    {"COM2:",
     5,
     2000,
     2,
     3,
     1,
     0,
     16,
     4,
     1000.0f,
     0,
     {0, 0, 0, 0, 0, 15},
     40,
     {0, 1, 137},
     0.100352,
     0,
     0},
    {"COM1:",
     5,
     700,
     3,
     4,
     2,
     2,
     0,
     32,
     50.0f,
     128,
     {9, 8, 7, 6, 5, 4},
     1,
     {252, 108, 115},
     135455.997952,
     2,
     99},
    {"COM2:", 1, 8, 5, 5, 0, 4, 16, 8, 11.0f, 0, {0, 0, 0, 0, 0, 0}, 0, {0, 0, 0}, 0.1, 1, 2},
};

// Sets the persisted fields except the two mode bytes and rateCodeLow, which the derived step at
// the end supplies.
SessionState settingsOf(const StoredSettings& row) {
    SessionState state = startState();
    state.portName = row.portName;
    state.baudIndex = row.baudIndex;
    state.inputBufferSize = row.inputBufferSize;
    state.channel = row.channel;
    state.extCode = row.extCode;
    state.filterIndex = row.filterIndex;
    state.averagingExponent = row.averagingExponent;
    // The factor is a float because exponent 15 gives 32768, one more than a 16-bit integer can
    // hold.
    state.averagingFactor = static_cast<float>(1 << row.averagingExponent);
    state.polarityCode = row.polarityCode;
    state.gain = row.gain;
    state.sampleRate = row.enteredRate;
    state.wordLengthFlag = row.wordLengthFlag;
    state.channelCodes = row.channelCodes;
    state.singleChannelCode = row.singleChannelCode;
    state.intervalBytes = row.intervalBytes;
    state.scanInterval = row.scanInterval;
    state.scanType = row.scanType;
    state.spareToken = row.spareToken;
    // Must follow the assignments. It also turns the entered rate into the one its code stands
    // for, and without that the saved and the loaded rate would differ.
    applyDerivedSettings(state);
    return state;
}

TEST(ConfigText, AWrittenFileReadsBackIntoTheSameSettings) {
    for (const StoredSettings& row : ROUND_TRIPS) {
        SCOPED_TRACE(row.scanInterval);
        const SessionState saved = settingsOf(row);
        const std::string text = formatConfiguration(saved);

        SessionState loaded = startState();
        ASSERT_TRUE(readConfiguration(text, loaded)) << text;
        // The file holds no rateCode, timeout or word size, so these have to be worked out again
        // before the states can match.
        applyDerivedSettings(loaded);
        expectSameSettings(loaded, saved);
        // Writing the loaded state again shows that repeated saves do not let the numbers drift.
        EXPECT_EQ(formatConfiguration(loaded), text);
    }
}

TEST(ConfigText, ReadingReplacesTheStoredModeBytesByDerivedOnes) {
    SessionState state = startState();
    // The three 9s are valid bytes that do not fit the other settings, so they show whether the
    // stored bytes or the derived ones win.
    ASSERT_TRUE(readConfiguration(
        "9,9,9,7,2,0\r\n0,0,\"COM1:\",512,1,0,4,50,0\r\n0,0,0,0,0,0\r\n0\r\n0,0,0,1,0,0\r\n",
        state));
    // Right after the read the stored byte is still there: the reader itself does not recompute
    // it.
    EXPECT_EQ(state.modeByte1, 9);
    applyDerivedSettings(state);
    EXPECT_EQ(state.modeByte1, 2 * 4);  // gain 4, running
    EXPECT_EQ(state.modeByte2, 1);      // rate code 391: high bits 1, 16-bit, bipolar
    // The low byte of rate code 391: 391 - 256 = 135.
    EXPECT_EQ(state.rateCodeLow, 135);
}

TEST(ConfigText, RealsTakeThePlainNumberFormWithoutBlanks) {
    struct Case {
        double scanInterval;
        float sampleRate;
        const char* line2Tail;
        const char* line5;
    };
    // The expected rates are the derived ones, not those entered. The pairs fit a code of 19531.25
    // / rate, rounded: 312.5 gives 62.5, halves to even make that 62, and 19531.25 / 62 is written
    // as 315.0202. The scan interval is written as given, with D marking the exponent of a double.
    const Case cases[] = {
        {0.1, 976.5625f, "976.5625,128\r\n", "0,0,0,.1,0,0\r\n"},
        {1.5, 1027.961f, "1027.961,128\r\n", "0,0,0,1.5,0,0\r\n"},
        {0.00001, 312.5f, "315.0202,128\r\n", "0,0,0,.00001,0,0\r\n"},
        {2.5e-17, 60.0f, "59.91181,128\r\n", "0,0,0,2.5D-17,0,0\r\n"},
        {1.0e20, 10.0f, "10.00064,128\r\n", "0,0,0,1D+20,0,0\r\n"},
        {1234567.890123456, 50.0f, "49.95205,128\r\n", "0,0,0,1234567.890123456,0,0\r\n"},
    };
    for (const Case& c : cases) {
        SessionState state = defaultSettings();
        state.scanInterval = c.scanInterval;
        state.sampleRate = c.sampleRate;
        applyDerivedSettings(state);
        const std::string text = formatConfiguration(state);
        EXPECT_NE(text.find(c.line2Tail), std::string::npos) << text;
        // Matching at the very end of the text also shows that nothing is written after the fifth
        // line.
        EXPECT_TRUE(text.ends_with(c.line5)) << text;
    }
}

TEST(ConfigText, ExtremeScanIntervalsReadBackAsWritten) {
    // The largest double rounded to 16 digits would be 1.797693134862316D+308, which is past the
    // range and would fail the read, so it needs a spelling that stays within it. At the other
    // end, the smallest denormal must not be refused as too small to be held.
    for (const double interval :
         {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
          std::numeric_limits<double>::denorm_min(), 1.0e-300, -0.5}) {
        SessionState state = defaultSettings();
        state.scanInterval = interval;
        const std::string text = formatConfiguration(state);
        SessionState loaded = startState();
        ASSERT_TRUE(readConfiguration(text, loaded)) << text;
        EXPECT_EQ(loaded.scanInterval, interval) << text;
    }
}

TEST(ConfigText, PortNameIsQuotedInTheFileAndReadWithoutQuotes) {
    SessionState state = defaultSettings();
    state.portName = "COM2:";
    const std::string text = formatConfiguration(state);
    // The commas on both sides are part of the match, so a blank next to the quotes would fail it.
    EXPECT_NE(text.find(",\"COM2:\","), std::string::npos);
    SessionState loaded = startState();
    ASSERT_TRUE(readConfiguration(text, loaded));
    EXPECT_EQ(loaded.portName, "COM2:");
}

TEST(ConfigText, AcceptsWhatAHandEditedFileMayLookLike) {
    // Each variant spells the default settings in another way, so saving any of them must give the
    // default file again.
    const std::string variants[] = {
        // lone line feeds, and no line end after the last line
        "0,135,161,7,2,0\n0,0,\"COM1:\",512,1,0,1,10.00064,128\n0,0,0,0,0,0\n0\n0,0,0,1,0,0",
        // blanks around values, an unquoted port name with trailing blanks
        "  0, 135 ,161,7,2,0\r\n0,0, COM1:  ,512,1.0,0,1,  10.00064  ,128\r\n"
        "0,0,0,0,0,0\r\n\t0\r\n0,0,0,  1,0,0\r\n",
        // blanks around a quoted name; other spellings of the same numbers
        "0,135,161,+7,2.0,0\r\n0,0, \"COM1:\" ,512,1E0,0,1,1.000064e+1,128\r\n"
        "0,0,0,0,0,0\r\n0\r\n0,0,0,1D0,0,0\r\n",
        // byte 26 ends the file; what follows it does not count
        DEFAULT_CONFIG_FILE + "\x1a" + "garbage,\r\n\x01\x02",
        // text after the fifth line is ignored
        DEFAULT_CONFIG_FILE + "anything at all\r\n",
    };
    for (const std::string& text : variants) {
        SessionState loaded = startState();
        EXPECT_TRUE(readConfiguration(text, loaded)) << text;
        // Ties the rate read from the text to its code again: 10.00064 leads back to code 1953 and
        // so to the same written digits.
        applyDerivedSettings(loaded);
        EXPECT_EQ(formatConfiguration(loaded), DEFAULT_CONFIG_FILE) << text;
    }
}

TEST(ConfigText, IntegerFieldsRoundRealsHalvesToEven) {
    SessionState state = startState();
    // Index 3 is the channel, index 9 the input buffer size. 2.5 goes down to 2 and 3.5 up to 4,
    // which rounding halves upwards would not give.
    ASSERT_TRUE(readConfiguration(distinctFileWith(3, "2.5"), state));
    EXPECT_EQ(state.channel, 2);
    ASSERT_TRUE(readConfiguration(distinctFileWith(3, "3.5"), state));
    EXPECT_EQ(state.channel, 4);
    ASSERT_TRUE(readConfiguration(distinctFileWith(9, "3.2767E4"), state));
    EXPECT_EQ(state.inputBufferSize, 32767);
}

// A failed read keeps the values before the failure and leaves the rest at
// their start values.
void expectReadStopsAt(const std::string& text, std::size_t failingIndex) {
    // The text must hold the values of DISTINCT_FILE up to failingIndex, since those are what the
    // values read are compared with. An index of 0 means that nothing may have changed.
    SessionState loaded = startState();
    EXPECT_FALSE(readConfiguration(text, loaded)) << text;
    // No derived step before this: it would recompute the mode bytes and hide which of them came
    // from the file.
    const std::vector<std::string> read = valuesInFileOrder(loaded);
    // Reads the undamaged file for reference, so that both sides are spelled by the same writer.
    const std::vector<std::string> stored = valuesInFileOrder([] {
        SessionState s = startState();
        EXPECT_TRUE(readConfiguration(DISTINCT_FILE, s));
        return s;
    }());
    const std::vector<std::string> untouched = valuesInFileOrder(startState());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i], i < failingIndex ? stored[i] : untouched[i])
            << "value " << i << " of " << text;
    }
}

TEST(ConfigText, ValuesTheProgramCannotStoreAreReadFailures) {
    struct Case {
        std::size_t index;
        const char* value;
    };
    // The sample rate is judged by its code: 40000 gives 19531.25 / 40000 = 0.49, rounded to 0,
    // and 9.5 gives 2055.9, rounded to 2056, which is above 2047.
    const Case cases[] = {
        {0, "256"},         // modeByte1 beyond a byte
        {1, "-1"},          // modeByte2
        {3, "8"},           // channel
        {4, "3"},           // filterIndex
        {5, "16"},          // averagingExponent
        {6, "16"},          // extCode
        {7, "6"},           // baudIndex
        {7, "-1"},          //
        {8, "\"COM3:\""},   // portName
        {8, "\"com1:\""},   //
        {8, "COM1"},        //
        {8, "\"\""},        //
        {8, "\"COM1:"},     // no closing quote
        {8, "\"COM1:\"x"},  // text after the closing quote
        {9, "0"},           // inputBufferSize
        {9, "32768"},       // does not fit an integer
        {9, "-40000"},      //
        {10, "3"},          // averagingFactor not a power of two
        {10, "0"},          //
        {10, "65536"},      //
        {10, ".5"},         //
        {11, "8"},          // polarityCode
        {12, "3"},          // gain
        {12, "0"},          //
        {12, "256"},        //
        {13, "0"},          // sampleRate with rate code 0
        {13, "40000"},      //
        {13, "9.5"},        // rate code above 11 bits
        {13, "-10"},        //
        {13, "1E+39"},      // beyond a single
        {13, "1E-50"},      // too small to hold
        {14, "1"},          // wordLengthFlag
        {15, "256"},        // channelCodes
        {20, "-1"},         //
        {21, "300"},        // singleChannelCode
        {22, "256"},        // intervalBytes
        {25, "1D+400"},     // scanInterval beyond a double
        {26, "3"},          // scanType
        {27, "256"},        // spareToken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + ": " + c.value);
        expectReadStopsAt(distinctFileWith(c.index, c.value), c.index);
    }
}

TEST(ConfigText, TextThatIsNotANumberIsAReadFailure) {
    // "7" in quotes and 7 followed by a CR would be a valid channel without the extra characters,
    // so it is the form that is refused there and not the range.
    for (const char* value : {"abc", "1x", "1 2", "--1", "+-1", "1E", "1e+", ".", "-", "0x10",
                              "1..2", "1.2.3", "NaN", "inf", "\"7\"", "7\r", "\x01"}) {
        SCOPED_TRACE(value);
        // The three positions cover an integer within a line, a single, and the last value of a
        // line, where the bad text runs up to the line end.
        expectReadStopsAt(distinctFileWith(3, value), 3);
        expectReadStopsAt(distinctFileWith(13, value), 13);
        expectReadStopsAt(distinctFileWith(20, value), 20);
    }
}

TEST(ConfigText, MissingValuesAndLinesStopTheReadWhereTheyAre) {
    // an empty value
    expectReadStopsAt(distinctFileWith(2, ""), 2);
    // line 1 with five values: the sixth is missing
    expectReadStopsAt("1,130,20,3,1\r\n" + DISTINCT_FILE.substr(16), 5);
    // cut short after line 2, after line 4, and inside line 5
    expectReadStopsAt(DISTINCT_FILE.substr(0, DISTINCT_FILE.find("17,")), 15);
    expectReadStopsAt(DISTINCT_FILE.substr(0, DISTINCT_FILE.find("65,")), 22);
    // The scan interval at index 25 is still taken, as the end of the text ends it; scanType at 26
    // is the first value missing.
    expectReadStopsAt(DISTINCT_FILE.substr(0, DISTINCT_FILE.find(",1,7")), 26);
    // byte 26 inside line 3 ends the file there
    std::string withEnd = DISTINCT_FILE;
    withEnd.insert(withEnd.find("51"), "\x1a");
    expectReadStopsAt(withEnd, 17);
    // an empty file, and a blank line in place of line 4
    expectReadStopsAt("", 0);
    std::string blankLine = DISTINCT_FILE;
    blankLine.replace(blankLine.find("119"), 3, "");
    expectReadStopsAt(blankLine, 21);
}

// The reason a read gives names the line, the value on it, the field and
// what was wrong, so that a hand-edited file can be put right.
TEST(ConfigText, AFailedReadSaysWhichLineAndFieldAndWhy) {
    std::string extra = DISTINCT_FILE;
    extra.insert(extra.find("\r\n"), ",9");
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {distinctFileWith(3, "8"), "line 1, field 4 (channel): 8 is not 0 to 7"},
        {distinctFileWith(9, "40000"),
         "line 2, field 4 (input_buffer_size): 40000 is not 1 to 32767"},
        {distinctFileWith(8, "\"COM3:\""),
         "line 2, field 3 (port): \"COM3:\" is not \"COM1:\" or \"COM2:\""},
        {distinctFileWith(10, "3"),
         "line 2, field 5 (averaging_factor): 3 is not 1, 2, 4 ... 32768"},
        {distinctFileWith(13, "1E+39"),
         "line 2, field 8 (sample_rate): 1E+39 does not fit a single"},
        {distinctFileWith(13, "40000"),
         "line 2, field 8 (sample_rate): 40000 is not a rate whose code is 1 to 2047"},
        {distinctFileWith(20, "x1"),
         "line 3, field 6 (scan_channel_code_5): \"x1\" is not a number"},
        {distinctFileWith(25, "1D+400"),
         "line 5, field 4 (scan_interval): 1D+400 does not fit a double"},
        {distinctFileWith(2, ""), "line 1, field 3 (rate_code_low): the value is missing"},
        {extra, "line 1, field 7: the line holds more than its 6 values"},
        {DISTINCT_FILE.substr(0, DISTINCT_FILE.find("17,")), "line 3: the line is missing"},
        {"", "line 1: the line is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SessionState state = startState();
        // A new object for each case, so no name or problem text can carry over from the one
        // before.
        ConfigReadFailure failure;
        EXPECT_FALSE(readConfiguration(c.text, state, &failure));
        EXPECT_EQ(describeReadFailure(failure), c.reason);
    }
}

TEST(ConfigText, ALineThatCarriesOnPastItsLastValueIsAReadFailure) {
    // All six values of line 1 are taken; the line must end after them.
    std::string extra = DISTINCT_FILE;
    extra.insert(extra.find("\r\n"), ",9");
    expectReadStopsAt(extra, 6);
    std::string trailingComma = DISTINCT_FILE;
    trailingComma.insert(trailingComma.find("\r\n"), ",");
    expectReadStopsAt(trailingComma, 6);
    // a lone carriage return is no line end
    std::string loneReturn = DISTINCT_FILE;
    loneReturn.replace(loneReturn.find("\r\n"), 2, "\r");
    // The failure is at 5, not 6: with the LF gone the sixth value runs on as "4", CR, "5", which
    // is not a number, so averagingExponent itself is refused.
    expectReadStopsAt(loneReturn, 5);
}

TEST(ConfigText, CutShortAfterLineTwoKeepsBothLinesThenTheDefaultsReplaceTheirFields) {
    SessionState state = startState();
    EXPECT_FALSE(readConfiguration(DISTINCT_FILE.substr(0, DISTINCT_FILE.find("17,")), state));
    // Same order as after a failed start: replace what the defaults cover, then derive from the
    // mixture of read and default values.
    applyReadFailureDefaults(state);
    applyDerivedSettings(state);
    // These four values come from the file and outlive the defaults. Exponent 4 now stands beside
    // the default factor 1, a pair that the reader must accept.
    EXPECT_EQ(state.baudIndex, 2);
    EXPECT_EQ(state.extCode, 5);
    EXPECT_EQ(state.averagingExponent, 4);
    EXPECT_EQ(state.polarityCode, 16);
    testing::expectReadFailureDefaults(state);
    EXPECT_EQ(state.channelCodes, (std::array<std::int16_t, 6>{}));
    // What the program saves now reads back unchanged.
    const std::string saved = formatConfiguration(state);
    // Reads into a fresh state, so the match cannot come from values left over in the old one.
    SessionState again = startState();
    ASSERT_TRUE(readConfiguration(saved, again));
    applyDerivedSettings(again);
    expectSameSettings(again, state);
}

// Arbitrary bytes and damaged copies of a valid file. Whatever the reader makes
// of them, it returns, and the settings the program then holds (after the
// defaults on a failure, and the derived steps) write a file that reads back
// into the same settings.
TEST(ConfigText, AnyBytesGiveACleanReadOrAReadFailure) {
    // The fixed seed makes a failing iteration repeatable.
    std::mt19937 rng(36);
    // Mostly characters that the format uses, so that random text gets past the first value more
    // often. The tab after \x1a also ends that escape: a hex digit such as the C placed there
    // would be taken into it.
    const std::string alphabet = "0123456789,.-+EeDd \"\r\n\x1a\tCOM12:";
    auto randomByte = [&]() -> char {
        // One byte in four is drawn from the full range 0 to 255, including zero bytes.
        if (rng() % 4 == 0) return static_cast<char>(rng() % 256);
        return alphabet[rng() % alphabet.size()];
    };
    const std::string seeds[] = {DEFAULT_CONFIG_FILE, DISTINCT_FILE,
                                 formatConfiguration(settingsOf(ROUND_TRIPS[1]))};
    int cleanReads = 0;
    int failures = 0;
    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::string text;
        // A quarter of the runs use purely random text of 0 to 299 bytes; the others damage a
        // valid file with one to four edits, which reaches the later lines.
        if (iteration % 4 == 0) {
            const std::size_t length = rng() % 300;
            for (std::size_t i = 0; i < length; ++i) text += randomByte();
        } else {
            text = seeds[rng() % 3];
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int edit = 0; edit < edits; ++edit) {
                // Earlier edits can leave the text empty, and a remainder by zero is undefined, so
                // the position is then 0.
                const std::size_t at = text.empty() ? 0 : rng() % text.size();
                switch (rng() % 5) {
                    case 0:
                        if (!text.empty()) text[at] = randomByte();
                        break;
                    case 1:
                        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), randomByte());
                        break;
                    case 2:
                        if (!text.empty()) text.erase(at, 1 + rng() % 3);
                        break;
                    case 3:
                        // Repeats a piece of up to 11 characters elsewhere, which can double
                        // commas, values or line ends. The + 1 keeps the divisor above zero for an
                        // empty text, and a start at the very end just gives an empty piece.
                        text.insert(at, text.substr(rng() % (text.size() + 1), rng() % 12));
                        break;
                    default:
                        // Cuts the text off at this point, possibly down to nothing.
                        text.resize(at);
                        break;
                }
            }
        }

        SessionState state = startState();
        if (readConfiguration(text, state)) {
            ++cleanReads;
        } else {
            ++failures;
            // Needed only on failure, where a field may hold neither a value from the file nor a
            // usable default.
            applyReadFailureDefaults(state);
        }
        applyDerivedSettings(state);

        const std::string saved = formatConfiguration(state);
        SessionState again = startState();
        // Even settings put together from half a file must be readable once saved. PrintToString
        // escapes unprintable bytes, so the input can be copied from the message.
        ASSERT_TRUE(readConfiguration(saved, again)) << "from " << ::testing::PrintToString(text);
        applyDerivedSettings(again);
        ASSERT_EQ(formatConfiguration(again), saved);
        // Compared apart from the text, because the text holds a rounded decimal form of the rate
        // and no timeout at all.
        ASSERT_EQ(again.sampleRate, state.sampleRate);
        ASSERT_EQ(again.timeoutSeconds, state.timeoutSeconds);
    }
    // Both paths were exercised.
    EXPECT_GT(cleanReads, 100);
    // Without these two floors the loop could pass while nearly every text took the same path,
    // leaving the other one untested.
    EXPECT_GT(failures, 100);
}

}  // namespace
}  // namespace kvtool
