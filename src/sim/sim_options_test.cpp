#include "sim/sim_options.h"

#include <gtest/gtest.h>

namespace kvtool {
namespace {

TEST(SimCommandLine, SignalAndHostOptions) {
    const SimCommandLine c =
        parseSimCommandLine({"--link", "/tmp/kv", "--verbose", "--volts", "3=2.5", "--volts",
                             "2:7=-1.5", "--noise", "0", "--digital-inputs", "129",
                             "--firmware-version", "40", "--seed", "99", "--sine", "50:0.25"});
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.host.linkPath, "/tmp/kv");
    EXPECT_TRUE(c.verbose);
    const EmulatorOptions& e = c.host.emulator;
    // Codes 0 and 15 are the two ends of the channel's row, so both holding 2.5 shows that "3=2.5"
    // without a code reached the whole range.
    EXPECT_DOUBLE_EQ(e.signal.volts[3][0], 2.5);
    EXPECT_DOUBLE_EQ(e.signal.volts[3][15], 2.5);
    EXPECT_DOUBLE_EQ(e.signal.volts[2][7], -1.5);
    // The neighbouring code keeps its default, which shows that "2:7" changed a single entry.
    EXPECT_DOUBLE_EQ(e.signal.volts[2][6], SignalModel::defaultVolts()[2][6]);
    EXPECT_EQ(e.signal.noiseCounts, 0.0);
    EXPECT_EQ(e.signal.digitalInputs, 129);
    EXPECT_EQ(e.signal.firmwareVersion, 40);
    EXPECT_EQ(e.noiseSeed, 99u);
    EXPECT_DOUBLE_EQ(e.signal.sineHz, 50.0);
    EXPECT_DOUBLE_EQ(e.signal.sineVolts, 0.25);
}

TEST(SimCommandLine, FaultOptions) {
    const SimCommandLine c = parseSimCommandLine(
        {"--silent-after", "12", "--vanish-after", "30", "--no-reset-answer", "--wrong-echo",
         "baud=4", "--error-code", "129=2@3", "--late", "mode=1.5", "--lose-byte", "134=1@0",
         "--extra-byte", "128=77", "--no-reply", "test@2"});
    ASSERT_EQ(c.error, "");
    const FaultPlan& f = c.host.emulator.faults;
    EXPECT_EQ(f.silentAfterExchanges, std::optional<int>(12));
    EXPECT_EQ(f.vanishAfterExchanges, std::optional<int>(30));
    struct Expected {
        int replyTo;
        int occurrence;
        ReplyFaultKind kind;
        int value;
    };
    // The entries follow the order of the options. The first comes from --no-reset-answer, which
    // is stored as a silent fault on reply 0 for every occurrence. Late and LostByte expect value
    // 0 because their numbers go to other fields, checked after the loop.
    const std::vector<Expected> expected = {
        {0, 0, ReplyFaultKind::Silent, 0},
        {REPLY_TO_BAUD_INDEX, 1, ReplyFaultKind::WrongEcho, 4},
        {129, 3, ReplyFaultKind::ErrorCode, 2},
        {REPLY_TO_MODE_FRAMES, 1, ReplyFaultKind::Late, 0},
        {134, 0, ReplyFaultKind::LostByte, 0},
        {128, 1, ReplyFaultKind::ExtraByte, 77},
        {REPLY_TO_TEST_BYTE, 2, ReplyFaultKind::Silent, 0},
    };
    // Stops the test on a wrong size, because the loop and the checks after it index into replies.
    ASSERT_EQ(f.replies.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.replies[i].replyTo, expected[i].replyTo);
        EXPECT_EQ(f.replies[i].occurrence, expected[i].occurrence);
        EXPECT_EQ(f.replies[i].kind, expected[i].kind);
        EXPECT_EQ(f.replies[i].value, expected[i].value);
    }
    EXPECT_DOUBLE_EQ(f.replies[3].delaySeconds, 1.5);
    EXPECT_EQ(f.replies[4].byteIndex, 1);
    // The plain option must store a zero, since an empty optional would be a different setting.
    EXPECT_EQ(parseSimCommandLine({"--silent"}).host.emulator.faults.silentAfterExchanges,
              std::optional<int>(0));
}

// Each case breaks one rule: a name that does not exist, a missing value, a number just past its
// range such as channel 8 or code 16, text that is no number, a negative delay or amplitude, or a
// value where none is allowed.
TEST(SimCommandLine, RefusesWhatItCannotUse) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--frobnicate"},
             {"--link"},
             {"--volts", "8=1"},
             {"--volts", "1:16=1"},
             {"--volts", "1=high"},
             {"--digital-inputs", "256"},
             {"--error-code", "300=2"},
             {"--wrong-echo", "baud"},
             {"--late", "mode=-1"},
             {"--no-reply", "129=3"},
             {"--sine", "50"},
             {"--sine", "fast:1"},
             {"--sine", "50:-1"},
         }) {
        EXPECT_NE(parseSimCommandLine(arguments).error, "") << arguments.front();
    }
    EXPECT_TRUE(parseSimCommandLine({"--help"}).help);
}

}  // namespace
}  // namespace kvtool

namespace kvtool {
namespace {

TEST(SimCommandLine, TheNoiseLevelIsCountsOrVoltsWithTheirUnit) {
    const double count = 10.0 / 16777216.0;
    const std::pair<const char*, double> cases[] = {
        {"1.5", 1.5},
        {"0", 0.0},
        {"6uV", 6e-6 / count},
        {"6\u00b5V", 6e-6 / count},
        {"0.02mV", 2e-5 / count},
        {"1e-6V", 1e-6 / count},
    };
    for (const auto& [text, counts] : cases) {
        const SimCommandLine parsed = parseSimCommandLine({"--noise", text});
        EXPECT_TRUE(parsed.error.empty()) << text << ": " << parsed.error;
        EXPECT_NEAR(parsed.host.emulator.signal.noiseCounts, counts, 1e-9) << text;
    }
    for (const char* bad : {"-1", "uV", "5 uV", "5kV", "nan"}) {
        EXPECT_EQ(parseSimCommandLine({"--noise", bad}).error,
                  std::string("bad value for --noise: ") + bad);
    }
}

}  // namespace
}  // namespace kvtool
