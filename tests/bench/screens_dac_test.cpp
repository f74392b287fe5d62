// The DAC outputs against the emulator: the programming at the entry to the
// live reading screen and the V dialogue on the status line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "link/tokens.h"
#include "live/live_screen.h"
#include "module/dac_table.h"
#include "module/sign_on.h"
#include "screens_fixture.h"
#include "settings/command_menu.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

const std::string ENTER(KEY_ENTER);

// The blanks count: statusRowIs compares the whole row, so the question has to start in column 25.
const std::string DAC_PROMPT = std::string(24, ' ') + "Enter Dac number ?";

// The thirteen frames of the start values: the control bytes, then 10000, 1
// and 1 into the counters 4, 5 and 6, low byte first.
const Bytes START_FRAMES = joined(
    {frame(9, 7), frame(7, 52), frame(7, 114), frame(7, 178), frame(9, 4), frame(7, 16),
     frame(7, 39), frame(9, 5), frame(7, 1), frame(7, 0), frame(9, 6), frame(7, 1), frame(7, 0)});

TEST(ProgramDacs, TheLiveScreenSendsTheThirteenFramesBeforeTheVersionRequest) {
    BenchWorld world;
    ScreenScript script(world);
    script.when("Chan=", 3, {std::string(KEY_ESC)});
    world.screenState().keyText = ENTER;
    runScripted(world, script, [&] { liveReadingScreen(world.session); });

    EXPECT_TRUE(findBytes(world.hostBytes(), joined({START_FRAMES, frame(TOKEN_VERSION, 0)})));
    EXPECT_EQ(world.emulator.dacCount(4), 10000);
    EXPECT_EQ(world.emulator.dacCount(5), 1);
    EXPECT_EQ(world.emulator.dacCount(6), 1);
}

TEST(ProgramDacs, EveryEntryLoadsTheStartValuesAgain) {
    BenchWorld world;
    signOn(world.session);
    programDacs(world.session);
    // A changed value in the state shows whether the second call goes by the state or by the start
    // values.
    world.state().dacValues[1] = 2500.0f;
    const std::size_t start = world.mark();
    programDacs(world.session);
    EXPECT_EQ(world.state().dacValues[1], 1.0f);
    EXPECT_EQ(world.hostBytes(start), START_FRAMES);
    // The last frames may still be on the line, and the counter is right once both its bytes have
    // arrived.
    letTheLineSettle(world);
    EXPECT_EQ(world.emulator.dacCount(5), 1);
}

// One typed dialogue. The value is what the state keeps, fraction included; the frames carry the
// whole number, low byte first.
struct DialogCase {
    const char* name;
    const char* number;
    const char* volts;
    Frames frames;
    float value;
};

// Listed by the case's name.
void PrintTo(const DialogCase& c, std::ostream* out) {
    *out << c.name;
}

class DacDialogTest : public ::testing::TestWithParam<DialogCase> {};

TEST_P(DacDialogTest, LoadsTheValueOfTheEnteredVoltage) {
    const DialogCase& c = GetParam();
    BenchWorld world;
    signOn(world.session);
    programDacs(world.session);
    const std::size_t start = world.mark();
    ScreenScript script(world);
    script.when(statusRowIs(DAC_PROMPT), typed(c.number))
        .when(statusRowIs(DAC_PROMPT + " " + c.number + "       Enter Volts ?"), typed(c.volts));
    world.screenState().keyText = "V";
    runScripted(world, script, [&] { dispatchSettingKey(world.session); });

    EXPECT_EQ(framesOf(world.hostBytes(start)), c.frames);
    const int output = c.number[0] - '0';
    EXPECT_EQ(world.state().dacValues[static_cast<std::size_t>(output)], c.value);
    EXPECT_TRUE(rowIs(world.console.screen(), 25, ""));
    letTheLineSettle(world);
    EXPECT_EQ(world.emulator.dacCount(world.state().selectCodes[static_cast<std::size_t>(output)]),
              static_cast<int>(c.value));
}

// The limits are 1 and 10000 counts. 12 V would be 12000 and is held at 10000; 0.0005 V would be
// 0.5 and becomes 1. At 2.5555 V the state keeps 2555.5 while 2555 = 9 * 256 + 251 is sent.
INSTANTIATE_TEST_SUITE_P(
    Entries, DacDialogTest,
    ::testing::Values(
        DialogCase{"Output1At2V5", "1", "2.5", {{9, 5}, {7, 196}, {7, 9}}, 2500.0f},
        DialogCase{"Output2At10V", "2", "10", {{9, 6}, {7, 16}, {7, 39}}, 10000.0f},
        DialogCase{"AboveTheRangeIsHeld", "1", "12", {{9, 5}, {7, 16}, {7, 39}}, 10000.0f},
        DialogCase{"BelowOneBecomesOne", "1", "0.0005", {{9, 5}, {7, 1}, {7, 0}}, 1.0f},
        DialogCase{"NegativeBecomesOne", "2", "-3", {{9, 6}, {7, 1}, {7, 0}}, 1.0f},
        DialogCase{"FractionIsCutOff", "1", "2.5555", {{9, 5}, {7, 251}, {7, 9}}, 2555.5f}));

TEST(DacDialog, ANumberOutsideTheTableSoundsTheLowToneAndAsksAgain) {
    BenchWorld world;
    signOn(world.session);
    programDacs(world.session);
    const std::size_t start = world.mark();
    ScreenScript script(world);
    // Each question stands alone on a cleared status line.
    script.when(statusRowIs(DAC_PROMPT), typed("0"))
        .when(statusRowIs(DAC_PROMPT), typed("3"))
        .when(statusRowIs(DAC_PROMPT), typed("1"))
        .when(shows("Enter Volts ?", 25), typed("2.5"));
    world.screenState().keyText = "V";
    runScripted(world, script, [&] { dispatchSettingKey(world.session); });

    const std::vector<SoundRecord>& sounds = world.device().sounds();
    ASSERT_EQ(sounds.size(), 2u);
    for (const SoundRecord& sound : sounds) {
        EXPECT_FALSE(sound.isBeep);
        EXPECT_EQ(sound.frequency, 40);
        EXPECT_EQ(sound.duration, 2);
    }
    EXPECT_EQ(framesOf(world.hostBytes(start)), (Frames{{9, 5}, {7, 196}, {7, 9}}));
}

}  // namespace
}  // namespace kvtool::testing
