#include "module/counts_to_volts.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "numbers/number_form.h"

namespace kvtool {
namespace {

struct VoltsCase {
    double count;
    std::int16_t wordLengthFlag;
    std::int16_t polarityCode;
    const char* shown;  // through the volts field
};

// The case's name in test listings: "12345678_24bit_bipolar".
void PrintTo(const VoltsCase& c, std::ostream* out) {
    *out << static_cast<long long>(c.count)
         << (c.wordLengthFlag == WORD_LENGTH_24_FLAG ? "_24bit" : "_16bit")
         << (c.polarityCode == POLARITY_BIPOLAR ? "_bipolar" : "_unipolar");
}

class CountsToVoltsTest : public ::testing::TestWithParam<VoltsCase> {};

TEST_P(CountsToVoltsTest, GivesTheVoltsTheFieldShows) {
    const VoltsCase& c = GetParam();
    // countsToVolts reads only the word length and the polarity from the state, so nothing else
    // needs setting up.
    SessionState state;
    state.wordLengthFlag = c.wordLengthFlag;
    state.polarityCode = c.polarityCode;
    const float volts = countsToVolts(state, c.count);
    EXPECT_EQ(formatField("   ##.######", volts, false), c.shown);
}

// Unipolar volts are the count times the constant, and times 256 for a 16-bit count; bipolar
// doubles that and takes off 5. For 12345678 the product is about 3.6792985, and 2 * 3.6792985 - 5
// shows as 2.358597. For the 16-bit 65535 it is about 0.01953095 * 256 = 4.999923.
INSTANTIATE_TEST_SUITE_P(
    WordLengthsAndPolarities, CountsToVoltsTest,
    ::testing::Values(VoltsCase{12345678.0, WORD_LENGTH_24_FLAG, POLARITY_BIPOLAR, "    2.358597"},
                      VoltsCase{0.0, WORD_LENGTH_24_FLAG, POLARITY_BIPOLAR, "   -5.000000"},
                      VoltsCase{0.0, WORD_LENGTH_24_FLAG, POLARITY_UNIPOLAR, "    0.000000"},
                      VoltsCase{16777215.0, WORD_LENGTH_24_FLAG, POLARITY_BIPOLAR, "    4.999999"},
                      // The constant 2.980232e-07, not 5 / 2^24 (which gives 5.000000).
                      VoltsCase{16777214.0, WORD_LENGTH_24_FLAG, POLARITY_UNIPOLAR, "    4.999999"},
                      VoltsCase{8388608.0, WORD_LENGTH_24_FLAG, POLARITY_BIPOLAR, "    0.000000"},
                      VoltsCase{8388608.0, WORD_LENGTH_24_FLAG, POLARITY_UNIPOLAR, "    2.500000"},
                      VoltsCase{65535.0, WORD_LENGTH_16_FLAG, POLARITY_UNIPOLAR, "    4.999923"},
                      VoltsCase{32768.0, WORD_LENGTH_16_FLAG, POLARITY_BIPOLAR, "    0.000000"},
                      VoltsCase{0.0, WORD_LENGTH_16_FLAG, POLARITY_BIPOLAR, "   -5.000000"}));

TEST(CountsToVolts, StoresTheDoubleProductAsASingleBeforeScaling) {
    // A 16-bit count is scaled after the product has been rounded to single,
    // so the result is 256 times the 24-bit result exactly.
    SessionState wide;
    wide.wordLengthFlag = WORD_LENGTH_24_FLAG;
    wide.polarityCode = POLARITY_UNIPOLAR;
    SessionState narrow = wide;
    narrow.wordLengthFlag = WORD_LENGTH_16_FLAG;
    for (double count : {1.0, 12345.0, 54321.0, 65535.0}) {
        // Multiplying a single by 256 alters only its exponent and rounds nothing, so exact
        // equality can be asked for.
        EXPECT_EQ(countsToVolts(narrow, count), countsToVolts(wide, count) * 256.0f) << count;
    }
}

}  // namespace
}  // namespace kvtool
