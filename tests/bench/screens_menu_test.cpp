// The command menu against the emulator, reached from the live reading screen:
// its layout to the character, the values shown only after their own key, and
// the keys on a sleeping module.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/text_functions.h"
#include "link/tokens.h"
#include "live/live_screen.h"
#include "screens_fixture.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

const std::string FOOTER = "SPACE=MAX-MIN, M=command Menu, N=scaN, Esc=serial menu";
const std::string ESC(KEY_ESC);

void runLiveScreen(BenchWorld& world, const ScreenScript& script) {
    world.screenState().keyText = std::string(KEY_ENTER);
    runScripted(world, script, [&] { liveReadingScreen(world.session); });
}

ScreenTest menuShown() {
    return shows("COMMAND  MENU", 2);
}

// The menu with the bench's start settings after a sign-on, row by row.
std::vector<std::string> startMenu() {
    // With 26 entries an index is the screen row, 1 to 25, and entry 0 stays unused. Rows not set
    // here stay empty, and expectMenu then wants them blank.
    std::vector<std::string> rows(26);
    rows[2] = RowText().at(30, "COMMAND  MENU").at(63, "version= 12").str();
    rows[4] = RowText().at(5, "C) A/D input Channel      7").at(45, "Z) Awake (Z)").str();
    rows[6] = RowText().at(5, "E) External control code  0").at(45, "D) Digital inputs").str();
    rows[8] = RowText().at(5, "G) Gain setting           1").at(45, "U) digital oUtput").str();
    rows[10] = RowText().at(5, "W) Word length            24  bits").at(45, "K) checKsum").str();
    rows[12] =
        RowText().at(5, "R) sample Rate          10.0  Hz").at(45, "B) out of standBy mode").str();
    rows[14] = RowText().at(5, "P) biPolar mode").at(45, "O) Offset calibration").str();
    rows[16] =
        RowText().at(5, "A) Averaging factor        1").at(45, "F) Full scale calibration").str();
    rows[18] =
        RowText().at(5, "T) filTer                400 Hz").at(45, "S) System calibration").str();
    rows[20] = RowText().at(5, "V) DAC settings").at(43, "Esc) To exit").str();
    rows[22] = "Enter) Start";
    return rows;
}

// Checks the empty rows too, so leftovers of an earlier screen fail. EXPECT lets the loop go on,
// and one run names each wrong row.
void expectMenu(const Screen& screen, const std::vector<std::string>& rows) {
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        EXPECT_TRUE(rowIs(screen, row, rows[static_cast<std::size_t>(row)])) << "row " << row;
    }
}

TEST(CommandMenu, DrawsEverySettingToTheCharacter) {
    BenchWorld world;
    ScreenScript script(world);
    script.when(shows(FOOTER, 25), {"M"}).when(menuShown(), {ESC});
    runLiveScreen(world, script);
    // Recorded screens count from 0, one for each step when its condition held: screenAt(0) is the
    // live screen, screenAt(1) the menu.
    expectMenu(script.screenAt(1), startMenu());
}

TEST(CommandMenu, ShowsTheChangedSettingsAndTheOutputOnceSet) {
    BenchWorld world;
    SessionState& state = world.state();
    state.channel = 3;
    state.extCode = 11;
    state.gain = 64;
    state.polarityCode = POLARITY_UNIPOLAR;
    // The exponent and the factor have to agree: 2 to the power 15 is 32768. The filter index and
    // its delay are a pair in the same way, 0 with 4.5.
    state.averagingExponent = 15;
    state.averagingFactor = 32768.0f;
    state.filterIndex = 0;
    state.filterDelay = 4.5f;
    // The menu shows the rate that a whole code can give: 19531.25 / 1027 = 19.02 becomes code 19,
    // and 19531.25 / 19 = 1027.96 is printed as 1028.0.
    state.sampleRate = 1027.0f;
    state.outputCode = 255;
    ScreenScript script(world);
    script.when(shows(FOOTER, 25), {"M"})
        .when(menuShown(), {"W"})
        .when(shows(" 16  bits", 10), {ESC});
    runLiveScreen(world, script);

    std::vector<std::string> rows = startMenu();
    rows[4] = RowText().at(5, "C) A/D input Channel      3").at(45, "Z) Awake (Z)").str();
    rows[6] = RowText().at(5, "E) External control code  11").at(45, "D) Digital inputs").str();
    rows[8] =
        RowText().at(5, "G) Gain setting           64").at(45, "U) digital oUtput    255").str();
    rows[10] = RowText().at(5, "W) Word length            16  bits").at(45, "K) checKsum").str();
    rows[12] =
        RowText().at(5, "R) sample Rate        1028.0  Hz").at(45, "B) out of standBy mode").str();
    rows[14] = RowText().at(5, "P) uniPolar mode").at(45, "O) Offset calibration").str();
    rows[16] =
        RowText().at(5, "A) Averaging factor    32768").at(45, "F) Full scale calibration").str();
    rows[18] =
        RowText().at(5, "T) filTer                  4 Hz").at(45, "S) System calibration").str();
    expectMenu(script.screenAt(2), rows);
}

TEST(CommandMenu, ShowsTheInputsAndTheChecksumOnlyRightAfterTheirKeys) {
    EmulatorOptions options;
    options.signal.digitalInputs = 0x35;
    BenchWorld world(options);
    // X is not among the menu's keys, so it just brings the next drawing, without the checksum.
    // The checksum's text starts in column 65, and column 66 tells whether it is there. The last
    // step also looks for the C of the title, because a cleared screen is blank in column 66 too.
    ScreenScript script(world);
    // Lower-case keys act like upper-case ones.
    script.when(shows(FOOTER, 25), {"M"})
        .when(menuShown(), {"d"})
        .when(shows("Decimal  76543210", 5), {"k"})
        .when([](const Screen& s) { return s.at(10, 66) != ' '; }, {"X"}, "checksum shown")
        .when([](const Screen& s) { return s.at(10, 66) == ' ' && s.at(2, 30) == 'C'; }, {ESC},
              "menu without the checksum");
    runLiveScreen(world, script);

    // Digital inputs 0x35: 53, bits 00110101.
    const Screen& afterD = script.screenAt(2);
    // The bit numbers start in column 73, right above the bits: 53 = 32 + 16 + 4 + 1 puts ones
    // under 5, 4, 2 and 0.
    EXPECT_TRUE(rowIs(afterD, 5, RowText().at(64, "Decimal  76543210").str()));
    EXPECT_TRUE(rowIs(afterD, 6,
                      RowText()
                          .at(5, "E) External control code  0")
                          .at(45, "D) Digital inputs    53")
                          .at(73, "00110101")
                          .str()));
    EXPECT_TRUE(rowIs(afterD, 10, startMenu()[10]));

    const Bytes fromModule = world.moduleBytes();
    // The search runs from the back and stops at the last 135 the module sent. One step back in a
    // reverse iterator is the byte sent after it, which is taken as the checksum.
    const auto checksumReply = std::find(fromModule.rbegin(), fromModule.rend(), 135);
    ASSERT_NE(checksumReply, fromModule.rend());
    const int moduleChecksum = *(checksumReply - 1);
    const Screen& afterK = script.screenAt(3);
    EXPECT_TRUE(rowIs(afterK, 5, ""));
    EXPECT_TRUE(rowIs(afterK, 6, startMenu()[6]));
    EXPECT_TRUE(rowIs(
        afterK, 10,
        RowText()
            .at(5, "W) Word length            24  bits")
            .at(45, "K) checKsum         " + numberText(static_cast<std::int16_t>(moduleChecksum)))
            .str()));
    expectMenu(script.screenAt(4), startMenu());
}

TEST(CommandMenu, AKeyOnASleepingModuleSignsItOnFirstAndZOnlyWakesIt) {
    BenchWorld world;
    ScreenScript script(world);
    // The waits on row 4 tell the two cases apart: the second Z ends with the module awake, so it
    // is not toggled again after the sign-on, while G is still carried out.
    script.when(shows(FOOTER, 25), {"M"})
        .when(menuShown(), {"Z"})
        .when(shows("Z) Asleep (Z)", 4), {"Z"})
        .when(shows("Z) Awake (Z)", 4), {"Z"})
        .when(shows("Z) Asleep (Z)", 4), {"G"})
        .when(shows("Z) Awake (Z)", 4), {"Z"})
        .when(shows("Z) Asleep (Z)", 4), {ESC});
    runLiveScreen(world, script);

    // Each key on the sleeping module started with a full sign-on at 300 baud.
    const Bytes sent = world.hostBytes();
    const std::vector<int> speeds = world.hostSpeeds();
    int signOnBytes = 0;
    // Bytes and speeds are parallel lists. The speed is compared as well, so the sign-on value
    // sent as data at another speed does not count.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == TOKEN_SIGN_ON && speeds[i] == 300) ++signOnBytes;
    }
    EXPECT_EQ(signOnBytes, 4) << "the entry, then Z, G and Esc on the sleeping module";
    // G was acted on after its sign-on: gain 2, loaded by a warm start.
    EXPECT_TRUE(screenShows(script.screenAt(5), "G) Gain setting           2"));
    EXPECT_EQ(world.state().gain, 2);
    // Esc on the sleeping module: sign-on, then the reset; the module sleeps.
    EXPECT_EQ(sent.back(), TOKEN_RESET);
    EXPECT_TRUE(world.emulator.asleep());
    EXPECT_EQ(world.port.baud(), 300);
}

TEST(CommandMenu, EnterReturnsToTheLiveScreenWhichRedrawsItsFrame) {
    BenchWorld world;
    ScreenScript script(world);
    script.when(shows(FOOTER, 25), {"M"})
        .when(menuShown(), {std::string(KEY_ENTER)})
        .when(shows("Chan=", 3), {ESC});
    runLiveScreen(world, script);
    // This screen was taken with a reading already in row 3, so the heading and the footer must be
    // back by then.
    const Screen& back = script.screenAt(2);
    EXPECT_TRUE(textAt(back, 1, 1, "    COUNT "));
    EXPECT_TRUE(textAt(back, 25, 1, FOOTER));
    EXPECT_FALSE(findText(back, "COMMAND  MENU"));
}

}  // namespace
}  // namespace kvtool::testing
