// The scan interval dialog in virtual time: the limits line, the entry, the
// out-of-limits message, the baud-rate minimum, the averaging reduction and
// the check without a question during a scan start.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "link/tokens.h"
#include "module/sign_on.h"
#include "scan/scan_interval.h"
#include "screens_fixture.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

// Drives the scan interval dialog with scripted keys, then compares the captured screens, the
// frames on the wire and the session state left behind. A test loads the example settings,
// overrides single fields, registers which keys answer which text and only then runs the dialog.
// Intervals are counted in periods of a 3906.25 Hz clock, and the three interval bytes, highest
// first, hold that count less one: 60 s is 234375 periods, stored as 234374 = 3 x 65536 + 147 x
// 256 + 134.
const std::string LIMITS_9600 = "Enter scan interval     5.2792  -    4232.9999  seconds? ";

// The example settings: a normal scan of 16 data points, 24-bit words, the
// fast filter, averaging 1, exactly 10 Hz, 9600 baud.
void useExampleSettings(BenchWorld& world) {
    SessionState& state = world.state();
    state.scanType = 1;
    state.pointsPerScan = 16;
    state.sampleRate = 10.0f;
    world.screenState().intervalPromptFlag = TRUE_FLAG;
}

TEST(ScanIntervalDialog, ShowsTheLimitsOnTheGridAndEncodesTheEntry) {
    BenchWorld world;
    useExampleSettings(world);
    world.screenState().keyText = "6";
    ScreenScript script(world);
    script.when(LIMITS_9600, 10, typed("60"));
    runScripted(world, script, [&] { scanIntervalDialog(world.session); });
    EXPECT_EQ(script.screenAt(0).rowText(10).substr(9, LIMITS_9600.size()), LIMITS_9600);
    EXPECT_TRUE(rowIs(world.console.screen(), 15, ""));  // the baud rate does not limit
    EXPECT_EQ(world.state().intervalBytes, (std::array<std::int16_t, 3>{3, 147, 134}));
    EXPECT_EQ(world.state().intervalCount, 3 * 65536 + 147 * 256 + 134);
    EXPECT_EQ(world.state().scanInterval, 60.0);
    EXPECT_EQ(world.screenState().keyText, "");
    EXPECT_EQ(world.screenState().intervalPromptFlag, TRUE_FLAG);
}

TEST(ScanIntervalDialog, RefusesAnIntervalOffTheLimitsUntilOneFits) {
    BenchWorld world;
    useExampleSettings(world);
    world.state().scanType = 0;  // 0.100352 s at the least
    ScreenScript script(world);
    script.when("Enter scan interval     0.1004  - ", 10, typed("0.1"));
    script.when("Scan interval out of limits, press any key to continue", 15, {"x"});
    script.when("Enter scan interval ", 10, typed("0.1004"));
    runScripted(world, script, [&] { scanIntervalDialog(world.session); });
    EXPECT_TRUE(
        rowIs(script.screenAt(1), 15,
              RowText().at(10, "Scan interval out of limits, press any key to continue").str()));
    EXPECT_EQ(world.state().scanInterval, 392 / 3906.25);
    EXPECT_EQ(world.state().intervalBytes, (std::array<std::int16_t, 3>{0, 1, 135}));
}

// Entries whose arithmetic leaves the finite range (the count of 1E308 is
// beyond a double) are out of limits like any other, never "NaN seconds".
TEST(ScanIntervalDialog, AnEntryBeyondTheFiniteRangeIsOutOfLimits) {
    for (const char* entry : {"1E308", "-1E308", "1.7E308", "-4E307", "2E304"}) {
        SCOPED_TRACE(entry);
        BenchWorld world;
        useExampleSettings(world);
        ScreenScript script(world);
        script.when(LIMITS_9600, 10, typed(entry));
        script.when("Scan interval out of limits, press any key to continue", 15, {"x"});
        script.when(LIMITS_9600, 10, typed("60"));
        runScripted(world, script, [&] { scanIntervalDialog(world.session); });
        EXPECT_TRUE(rowIs(
            script.screenAt(1), 15,
            RowText().at(10, "Scan interval out of limits, press any key to continue").str()));
        EXPECT_EQ(world.state().scanInterval, 60.0);
        EXPECT_EQ(world.state().intervalBytes, (std::array<std::int16_t, 3>{3, 147, 134}));
    }
}

TEST(ScanIntervalDialog, SaysWhenTheLineSpeedSetsTheShortestInterval) {
    BenchWorld world;
    useExampleSettings(world);
    world.state().baudIndex = 5;
    world.state().pointsPerScan = 96;
    world.state().sampleRate = 1027.0f;
    ScreenScript script(world);
    script.when("Enter scan interval    10.2072  -  135455.9980  seconds? ", 10, typed("20"));
    runScripted(world, script, [&] { scanIntervalDialog(world.session); });
    EXPECT_TRUE(rowIs(script.screenAt(0), 15,
                      RowText().at(17, "minimum interval determined by baud rate").str()));
}

TEST(ScanIntervalDialog, WithoutDataPointsOnlySaysSoAndChangesNothing) {
    BenchWorld world;
    useExampleSettings(world);
    world.state().pointsPerScan = 0;
    world.screenState().keyText = "6";
    world.state().scanInterval = 7.5;
    ScreenScript script(world);
    script.when("You must enter control codes first, press any key to continue", 1, {"k"});
    runScripted(world, script, [&] { scanIntervalDialog(world.session); });
    EXPECT_EQ(world.screenState().keyText, "6");
    EXPECT_EQ(world.state().scanInterval, 7.5);
}

TEST(ScanIntervalDialog, LowersTheAveragingUntilTheLimitsFit) {
    BenchWorld world;
    signOn(world.session);
    useExampleSettings(world);
    world.state().pointsPerScan = 96;
    world.state().averagingExponent = 15;
    world.state().averagingFactor = 32768.0f;
    ScreenScript script(world);
    for (const char* factor : {"16384", "8192", "4096", "2048", "1024", "512", "256"}) {
        script.when(std::string("Reduced averaging to ") + factor + " - Press any key to continue",
                    23, {" "});
    }
    script.when("Enter scan interval ", 10, typed("3000"));
    const std::size_t start = world.mark();
    runScripted(world, script, [&] { scanIntervalDialog(world.session); });
    letTheLineSettle(world);
    EXPECT_EQ(world.state().averagingExponent, 8);
    EXPECT_EQ(world.state().averagingFactor, 256.0f);
    Frames expected;
    for (int exponent = 14; exponent >= 8; --exponent) {
        expected.push_back({TOKEN_SET_AVERAGING, exponent});
    }
    EXPECT_EQ(framesOf(world.hostBytes(start)), expected);
    EXPECT_EQ(world.emulator.setup().averagingExponent, 8);
}

TEST(ScanIntervalDialog, DuringAScanStartAStoredIntervalIsCheckedWithoutAQuestion) {
    struct Case {
        const char* name;
        double stored;
        bool refused;
    };
    const Case cases[] = {{"inside the limits", 10.0, false}, {"below them", 2.0, true}};
    for (const Case& c : cases) {
        BenchWorld world;
        useExampleSettings(world);
        world.state().scanInterval = c.stored;
        world.screenState().intervalPromptFlag = FALSE_FLAG;
        world.screenState().keyText = "\r";
        ScreenScript script(world);
        if (c.refused) {
            script.when("Scan interval out of limits, press any key to continue", 15, {"x"});
            script.when(LIMITS_9600, 10, typed("10"));
        }
        runScripted(world, script, [&] { scanIntervalDialog(world.session); });
        // 10 s is not a whole number of clock periods: 39062 of them.
        EXPECT_EQ(world.state().scanInterval, 39062 / 3906.25) << c.name;
        EXPECT_EQ(world.state().intervalBytes, (std::array<std::int16_t, 3>{0, 152, 149}))
            << c.name;
        EXPECT_EQ(world.screenState().keyText, "") << c.name;
        EXPECT_EQ(world.screenState().intervalPromptFlag, TRUE_FLAG) << c.name;
    }
}

}  // namespace
}  // namespace kvtool::testing
