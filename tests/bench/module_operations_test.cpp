// The protocol layer against the emulator, without a screen: each operation's
// frames on the wire and what the module took from them, its result, its
// refusal of a value outside the limits, and its failure.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "link/tokens.h"
#include "module/conversion.h"
#include "module/module_settings.h"
#include "module/setting_frames.h"
#include "scan_fixture.h"
#include "screens_fixture.h"

namespace kvtool::testing {
namespace {

// Signed on quietly, as a front end without a screen does: no events.
struct SignedOnWorld {
    // Takes the options by value so a test can fill them in first; from then on only the
    // emulator's copy counts. The sign-on happens in here, so a mark taken after construction
    // leaves the sign-on bytes out of the frames a test compares.
    explicit SignedOnWorld(EmulatorOptions options = exactReadings()) : world(std::move(options)) {
        // Must come before startLiveWork, or the start itself would still report to the receiver
        // the fixture had set.
        world.session.events = nullptr;
        startLiveWork(world.session);
        letTheLineSettle(world);
    }
    BenchWorld world;
};

TEST(ModuleOperations, TheLiveStartSignsOnAndDrawsNothing) {
    SignedOnWorld signedOn;
    EXPECT_TRUE(signedOn.world.emulator.signedOn());
    // Rows count from 1, so the last one is SCREEN_ROWS itself. A row has to match a full width of
    // blanks, so one stray character fails and its row number is printed.
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        EXPECT_EQ(signedOn.world.console.screen().rowText(row), std::string(SCREEN_COLUMNS, ' '))
            << "row " << row;
    }
}

// A new world per case keeps one setting from hiding or causing the effect of the next. The check
// has two halves: the bytes the host sent, and the value the emulator holds afterwards.
TEST(ModuleOperations, EachSettingSendsTheFramesOfItsKeyAndTheModuleTakesIt) {
    struct Case {
        const char* name;
        std::function<void(Session&)> set;
        Bytes frames;  // the first frame sent, or empty for a warm start
        std::function<bool(const Kv36Emulator&)> moduleHasIt;
    };
    // Channel and external code share one argument, channel * 16 + code: channel 3 gives 48, and
    // code 9 gives 7 * 16 + 9 = 121 because the session is on channel 7 after sign-on. Averaging
    // goes out as its exponent: 16 is 2^4, so 4 is sent. The five cases with empty frames reach
    // the module through a warm start instead.
    const Case cases[] = {
        {"channel", [](Session& s) { setChannel(s, 3); }, frame(TOKEN_SET_CHANNEL, 3 * 16),
         [](const Kv36Emulator& m) { return m.channel() == 3; }},
        {"external code", [](Session& s) { setExtCode(s, 9); },
         frame(TOKEN_SET_CHANNEL, 7 * 16 + 9), [](const Kv36Emulator& m) { return m.extCode() == 9; }},
        {"averaging", [](Session& s) { setAveraging(s, 16); }, frame(TOKEN_SET_AVERAGING, 4),
         [](const Kv36Emulator& m) { return m.setup().averagingExponent == 4; }},
        {"filter", [](Session& s) { setFilter(s, 1); }, frame(TOKEN_SET_FILTER, 1),
         [](const Kv36Emulator& m) { return m.setup().filterIndex == 1; }},
        {"output", [](Session& s) { setOutputCode(s, 170); }, frame(TOKEN_SET_OUTPUT, 170),
         [](const Kv36Emulator& m) { return m.outputCode() == 170; }},
        {"gain", [](Session& s) { setGain(s, 8); }, {},
         [](const Kv36Emulator& m) { return m.setup().gain == 8; }},
        {"word length", [](Session& s) { setWordLength(s, 16); }, {},
         [](const Kv36Emulator& m) { return !m.setup().wordLength24; }},
        {"polarity", [](Session& s) { setBipolar(s, false); }, {},
         [](const Kv36Emulator& m) { return m.setup().unipolar; }},
        {"standby", [](Session& s) { setStandby(s, true); }, {},
         [](const Kv36Emulator& m) { return m.setup().standby; }},
        {"sample rate", [](Session& s) { setSampleRate(s, 100.0); }, {},
         [](const Kv36Emulator& m) { return m.setup().rateCode == 195; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedOnWorld signedOn;
        BenchWorld& world = signedOn.world;
        const std::size_t mark = world.mark();
        c.set(world.session);
        letTheLineSettle(world);
        const Bytes sent = world.hostBytes(mark);
        const Bytes expected = c.frames.empty() ? Bytes{TOKEN_WARM_START} : c.frames;
        // Has to be an ASSERT: the next line builds a range of expected.size() bytes from sent and
        // would run past its end if fewer had arrived.
        ASSERT_GE(sent.size(), expected.size());
        // Compares the beginning only, so whatever an operation sends after its first frame or
        // warm-start token does not matter here.
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(expected.size())), expected);
        // Asks the emulator and not the session state, which could hold the new value without the
        // module having received it.
        EXPECT_TRUE(c.moduleHasIt(world.emulator));
        EXPECT_EQ(world.emulator.protocolViolations(), 0);
    }
}

// One world serves all the cases, since a refused value must leave nothing behind that the next
// case could notice.
TEST(ModuleOperations, AValueOutsideTheLimitsChangesNothingAndSaysWhy) {
    struct Case {
        std::function<void(Session&)> set;
        std::string message;
    };
    // Several values are wrong in one respect only. 65536 is a power of two but above 32768, while
    // gain 3 lies between 1 and 128 but is no power of two. DAC output 3 comes with a valid 1.0 V,
    // so the refusal can only be about the output number.
    const Case cases[] = {
        {[](Session& s) { setChannel(s, 8); }, "the channel must be a whole number from 0 to 7, not 8"},
        {[](Session& s) { setExtCode(s, -1); },
         "the external control code must be a whole number from 0 to 15, not -1"},
        {[](Session& s) { setGain(s, 3); }, "the gain must be a power of two from 1 to 128, not 3"},
        {[](Session& s) { setWordLength(s, 20); }, "the word length must be 16 or 24 bits, not 20"},
        {[](Session& s) { setSampleRate(s, 9.9); },
         "the sample rate must be from 10 to 1027 Hz, not 9.9"},
        {[](Session& s) { setAveraging(s, 65536); },
         "the averaging must be a power of two from 1 to 32768, not 65536"},
        {[](Session& s) { setFilter(s, 3); }, "the filter must be a whole number from 0 to 2, not 3"},
        {[](Session& s) { setOutputCode(s, 256); },
         "the output code must be a whole number from 0 to 255, not 256"},
        {[](Session& s) { setDacVolts(s, 1, 10.5); },
         "the DAC voltage must be from 0.001 to 10 V, not 10.5"},
        {[](Session& s) { setDacVolts(s, 3, 1.0); },
         "the DAC output must be a whole number from 1 to 2, not 3"},
    };
    SignedOnWorld signedOn;
    BenchWorld& world = signedOn.world;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A copy, not a reference: a reference would follow any change, and the comparisons below
        // would compare the state with itself.
        const SessionState before = world.state();
        const std::size_t mark = world.mark();
        try {
            c.set(world.session);
            // Reached only when the setter returns normally, which means the value was accepted.
            ADD_FAILURE() << "taken";
        } catch (const ValueRefused& refusal) {
            EXPECT_EQ(refusal.message, c.message);
        }
        EXPECT_TRUE(world.hostBytes(mark).empty());
        EXPECT_EQ(world.state().channel, before.channel);
        EXPECT_EQ(world.state().gain, before.gain);
        EXPECT_EQ(world.state().sampleRate, before.sampleRate);
        EXPECT_EQ(world.state().dacValues, before.dacValues);
    }
}

// The voltage is put on channel 7 because the test selects no channel and that is where the
// session stands after sign-on. It must be in the options before the world is built from them.
TEST(ModuleOperations, AReadingIsTheCountAndVoltsOfTheChannel) {
    EmulatorOptions options = exactReadings();
    options.signal.setChannelVolts(7, 1.25);
    SignedOnWorld signedOn(options);
    BenchWorld& world = signedOn.world;
    // 1.25 V bipolar: (1.25 + 5) / 10 * 2^24 counts.
    EXPECT_EQ(takeReading(world.session), 10485760.0);
    EXPECT_FLOAT_EQ(world.state().volts, 1.25f);
    EXPECT_EQ(queryDigitalInputs(world.session), world.state().digitalInputs);
    // A bad checksum is reported by an exception, as the next test shows, so returning normally is
    // the whole check.
    EXPECT_NO_THROW(verifyChecksum(world.session));
}

TEST(ModuleOperations, AWrongReplyIsTheOneFailureTypeWithTheReportsMessage) {
    struct Case {
        int token;
        std::function<void(Session&)> run;
        std::string message;
    };
    // The messages are compared exactly, including their leading and trailing blanks.
    const Case cases[] = {
        {TOKEN_DIGITAL_IN, [](Session& s) { queryDigitalInputs(s); }, " Digital In token wrong "},
        {TOKEN_GET_CONV, [](Session& s) { takeReading(s); }, " Get conv token failure"},
        {TOKEN_CHECKSUM, [](Session& s) { verifyChecksum(s); }, " Checksum token wrong "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EmulatorOptions options = exactReadings();
        // The fault is tied to the token of the operation under test and is in place before the
        // sign-on, which has to succeed in spite of it for the case to reach run.
        options.faults.replies.push_back({c.token, 1, ReplyFaultKind::WrongEcho, 9});
        SignedOnWorld signedOn(options);
        try {
            c.run(signedOn.world.session);
            ADD_FAILURE() << "no failure";
        } catch (const ExchangeFailure& failure) {
            EXPECT_EQ(failure.message, c.message);
        }
    }
}

}  // namespace
}  // namespace kvtool::testing
