/*
 * Checks the console's screen, key, clock and number-entry behaviour with no real terminal, by
 * driving it against a virtual device and comparing the resulting grid and cursor. Time moves only
 * when a test sets or advances the clock or the console waits, so timings can be compared exactly.
 * Entry tests must queue all their keys, Enter included, before calling the input routine, because
 * that call does not return until a line is accepted. Rows and columns count from 1, on a screen
 * 80 columns wide whose row 25 stays outside the scrolling window of rows 1 to 24.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/screen_assertions.h"
#include "testing/virtual_clock.h"
#include "testing/virtual_console.h"

namespace kvtool {
namespace {

using kvtool::testing::cursorAt;
using kvtool::testing::rowIs;
using kvtool::testing::screenShows;
using kvtool::testing::textAt;

class ConsoleTest : public ::testing::Test {
  protected:
    // The declaration order matters: the device is built on the clock and the console on the
    // device, so each must exist before the next. The clock starts at 10:00:00, which is 36000
    // seconds.
    kvtool::testing::VirtualClock clock{10.0 * 3600.0};
    kvtool::testing::VirtualConsoleDevice device{clock};
    Console console{device};
    const Screen& screen() const { return console.screen(); }

    // Rows 1..24 hold "row 1" .. "row 24".
    void fillTextWindow() {
        for (int row = 1; row <= 24; ++row) {
            console.moveTo(row, 1);
            console.writeText("row " + std::to_string(row));
        }
    }
};

TEST_F(ConsoleTest, TextThatDoesNotFitStartsOnTheNextRow) {
    console.moveTo(3, 75);
    // Ten characters from column 75 would end in column 84, so the whole text moves down and row 3
    // stays blank instead of holding the first six.
    console.writeText("0123456789");
    EXPECT_TRUE(rowIs(screen(), 3, ""));
    EXPECT_TRUE(rowIs(screen(), 4, "0123456789"));
    EXPECT_TRUE(cursorAt(screen(), 4, 11));

    // Exactly the rest of the row fits and stays on it.
    console.moveTo(6, 71);
    // Columns 71 to 80 are exactly ten cells, the boundary case of the fit check.
    console.writeText("0123456789");
    EXPECT_TRUE(textAt(screen(), 6, 71, "0123456789"));
}

TEST_F(ConsoleTest, TextLongerThanARowWrapsFromColumnOne) {
    console.moveTo(2, 1);
    // 82 characters fit on no row, so here the text is split: 80 fill row 2 and the last two go on
    // to row 3.
    console.writeText(std::string(80, 'a') + "bc");
    EXPECT_TRUE(rowIs(screen(), 2, std::string(80, 'a')));
    EXPECT_TRUE(rowIs(screen(), 3, "bc"));
    EXPECT_TRUE(cursorAt(screen(), 3, 3));
}

TEST_F(ConsoleTest, FullRowWaitsForTheNextCharacterBeforeMovingOn) {
    fillTextWindow();
    console.moveTo(24, 1);
    console.writeText(std::string(80, 'x'));
    // Nothing scrolled yet.
    EXPECT_TRUE(rowIs(screen(), 1, "row 1"));
    EXPECT_TRUE(rowIs(screen(), 24, std::string(80, 'x')));
    // A line end now advances by just one row: one scroll.
    console.writeLine();
    EXPECT_TRUE(rowIs(screen(), 1, "row 2"));
    EXPECT_TRUE(rowIs(screen(), 23, std::string(80, 'x')));
    EXPECT_TRUE(rowIs(screen(), 24, ""));
    EXPECT_TRUE(cursorAt(screen(), 24, 1));
}

TEST_F(ConsoleTest, LineEndOnRow24ScrollsTheWindowButNotRow25) {
    fillTextWindow();
    console.moveTo(25, 1);
    console.writeText("status");
    console.moveTo(24, 10);
    // "row 24" ends in column 6 and the mark lands in column 10, hence the three blanks between
    // them in the row that scrolls up to 23.
    console.writeLine("!");
    EXPECT_TRUE(rowIs(screen(), 1, "row 2"));
    EXPECT_TRUE(rowIs(screen(), 23, "row 24   !"));
    EXPECT_TRUE(rowIs(screen(), 24, ""));
    EXPECT_TRUE(rowIs(screen(), 25, "status"));
    EXPECT_TRUE(cursorAt(screen(), 24, 1));
}

TEST_F(ConsoleTest, LineEndOnRow25ScrollsRowsOneTo24AndLandsOnRow24) {
    fillTextWindow();
    console.moveTo(25, 1);
    console.writeLine("prompt");
    EXPECT_TRUE(rowIs(screen(), 1, "row 2"));
    EXPECT_TRUE(rowIs(screen(), 23, "row 24"));
    EXPECT_TRUE(rowIs(screen(), 24, ""));
    EXPECT_TRUE(rowIs(screen(), 25, "prompt"));
    EXPECT_TRUE(cursorAt(screen(), 24, 1));
}

TEST_F(ConsoleTest, NextPrintZone) {
    struct Case {
        int from;
        int row;
        int column;
    };
    // Zones are 14 columns wide and start at 1, 15, 29, 43 and 57. A start exactly on a zone moves
    // on to the next one (15 gives 29), and from 57 onward no full zone is left, so the cursor
    // goes to column 1 of the next row.
    const Case cases[] = {{1, 5, 15},  {2, 5, 15}, {15, 5, 29}, {43, 5, 57},
                          {50, 5, 57}, {57, 6, 1}, {70, 6, 1},  {71, 6, 1}};
    for (const Case& c : cases) {
        console.clearScreen();
        console.moveTo(5, c.from);
        console.nextPrintZone();
        EXPECT_TRUE(cursorAt(screen(), c.row, c.column)) << "from column " << c.from;
        EXPECT_TRUE(rowIs(screen(), 5, "")) << "from column " << c.from;
    }
}

TEST_F(ConsoleTest, WriteNumberAddsATrailingBlankAndPlacesTheWholeItem) {
    console.moveTo(1, 1);
    console.writeNumber(std::int16_t{0});
    console.writeNumber(-0.25f);
    // The last argument ends the line, which puts the cursor at row 2. The two blanks before 1027
    // are the trailing blank of -.25 and the sign position of the positive number.
    console.writeNumber(std::int32_t{1027}, true);
    EXPECT_TRUE(rowIs(screen(), 1, " 0 -.25  1027"));
    EXPECT_TRUE(cursorAt(screen(), 2, 1));

    // " 1027 " is six characters: it fits from column 75, not from 76.
    console.moveTo(3, 75);
    console.writeNumber(std::int16_t{1027});
    EXPECT_TRUE(textAt(screen(), 3, 75, " 1027 "));
    console.moveTo(5, 76);
    // From column 76 the sixth character would need column 81. The trailing blank counts towards
    // the width even though it shows nothing.
    console.writeNumber(std::int16_t{1027});
    EXPECT_TRUE(rowIs(screen(), 5, ""));
    EXPECT_TRUE(rowIs(screen(), 6, " 1027"));
}

TEST_F(ConsoleTest, WriteFormattedHasNoPlacementCheck) {
    console.moveTo(1, 78);
    // Unlike the number items above, a formatted field is split at the row end: 123 takes columns
    // 78 to 80 and 45 starts row 2.
    console.writeFormatted("#####", 12345.0f, true);
    EXPECT_TRUE(textAt(screen(), 1, 78, "123"));
    EXPECT_TRUE(rowIs(screen(), 2, "45"));
    EXPECT_TRUE(cursorAt(screen(), 3, 1));

    console.moveTo(10, 1);
    // The pattern is 12 characters long, its leading blanks included, so the cursor ends in column
    // 13.
    console.writeFormatted("   ##.######", 0.5);
    EXPECT_TRUE(rowIs(screen(), 10, "    0.500000"));
    EXPECT_TRUE(cursorAt(screen(), 10, 13));
}

TEST_F(ConsoleTest, StatusLineAndSoftKeyLine) {
    console.moveTo(25, 1);
    console.writeText(std::string(80, '#'));
    console.clearStatusLine();
    EXPECT_TRUE(rowIs(screen(), 25, ""));
    EXPECT_TRUE(cursorAt(screen(), 25, 57));

    // Row 25 is the program's from the start; hiding the (absent) soft-key
    // line on every menu pass must not wipe what the program put there.
    console.moveTo(25, 3);
    console.writeText("Port COM1:");
    console.moveTo(7, 9);
    console.hideSoftKeyLine();
    EXPECT_TRUE(rowIs(screen(), 25, "  Port COM1:"));
    EXPECT_TRUE(cursorAt(screen(), 7, 9));
}

TEST_F(ConsoleTest, ReadKeyWaitsForScriptedKeysAndPollKeyNeverBlocks) {
    EXPECT_EQ(console.pollKey(), "");
    EXPECT_DOUBLE_EQ(clock.now(), 10.0 * 3600.0);  // polling does not move time

    device.pressKeyAt(clock.now() + 2.5, "a");
    // This key has no time of its own but queues behind the timed one, which is why the poll below
    // still finds nothing.
    device.pressKey(scanCodeKey(72));
    EXPECT_EQ(console.pollKey(), "");
    EXPECT_EQ(console.readKey(), "a");
    EXPECT_DOUBLE_EQ(clock.now(), 10.0 * 3600.0 + 2.5);
    const std::string arrow = console.readKey();
    ASSERT_EQ(arrow.size(), 2u);
    EXPECT_EQ(arrow[0], '\0');
    EXPECT_EQ(arrow[1], 72);
    // With the script used up, waiting for a key could never end; the virtual world throws instead
    // of hanging the test.
    EXPECT_THROW(console.readKey(), kvtool::testing::IdleForever);
}

TEST_F(ConsoleTest, IdlePresentsTheScreenAndLetsTimePass) {
    const int presentsBefore = device.presentCount();
    console.idle(0.25);
    EXPECT_DOUBLE_EQ(clock.now(), 10.0 * 3600.0 + 0.25);
    EXPECT_EQ(device.presentCount(), presentsBefore + 1);
    // Compares addresses: the device is handed the console's own grid.
    EXPECT_EQ(device.screen(), &console.screen());
}

TEST_F(ConsoleTest, SoundGoesToTheDevice) {
    console.beep();
    console.tone(880, 2);
    ASSERT_EQ(device.sounds().size(), 2u);
    EXPECT_TRUE(device.sounds()[0].isBeep);
    EXPECT_FALSE(device.sounds()[1].isBeep);
    EXPECT_EQ(device.sounds()[1].frequency, 880);
    EXPECT_EQ(device.sounds()[1].duration, 2);
}

TEST_F(ConsoleTest, ClockInHundredthsWithTheRoundedTimeText) {
    clock.setNow(3600.0 + 61.239);
    // Hundredths are cut off, not rounded: 3661.239 reads as 3661.23, whereas the time text goes
    // to the nearest second.
    EXPECT_FLOAT_EQ(console.secondsSinceMidnight(), 3661.23f);
    EXPECT_EQ(console.timeText(), "01:01:01");
    clock.setNow(59.49);
    EXPECT_EQ(console.timeText(), "00:00:59");
    clock.setNow(59.5);
    EXPECT_EQ(console.timeText(), "00:01:00");

    // 23:59:59.60 on day 0, then just after midnight on day 1.
    clock.setNow(86400.0 - 0.4);
    // 86399.6 rounds up to 86400 seconds, which is shown as hour 24 while the date still belongs
    // to the old day.
    EXPECT_EQ(console.timeText(), "24:00:00");
    EXPECT_EQ(console.dateText(), "03-14-2024");
    const float beforeMidnight = console.secondsSinceMidnight();
    EXPECT_FLOAT_EQ(beforeMidnight, 86399.6f);
    clock.advance(0.5);
    // The reading starts again from zero at midnight, so subtracting an earlier reading from a
    // later one can give a negative result.
    EXPECT_LT(console.secondsSinceMidnight(), beforeMidnight);
    EXPECT_FLOAT_EQ(console.secondsSinceMidnight(), 0.1f);
    EXPECT_EQ(console.timeText(), "00:00:00");
    EXPECT_EQ(console.dateText(), "03-15-2024");
}

TEST_F(ConsoleTest, InputNumberEchoesAndHonoursBackspace) {
    console.moveTo(2, 1);
    // The two backspaces take back the x and then the 1, leaving 7.5 as the entry.
    device.typeText("1x\b\b7.5");
    device.pressKey(scanCodeKey(75));  // ignored
    device.typeText("\r");
    EXPECT_EQ(console.inputNumber("Rate", NumberKind::Single, false), 7.5);
    EXPECT_TRUE(rowIs(screen(), 2, "Rate? 7.5"));
    EXPECT_TRUE(cursorAt(screen(), 2, 10));

    console.moveTo(4, 1);
    device.typeText("-12\r");
    // An empty prompt still shows the question mark and blank. Passing true ends the line after
    // Enter; the call above passed false and left the cursor right behind the entry.
    EXPECT_EQ(console.inputNumber("", NumberKind::Integer, true), -12.0);
    EXPECT_TRUE(rowIs(screen(), 4, "? -12"));
    EXPECT_TRUE(cursorAt(screen(), 5, 1));
}

TEST_F(ConsoleTest, InputNumberBackspaceAcrossAWrappedRowEnd) {
    console.moveTo(3, 77);
    // The third backspace finds an empty entry and must leave the "? " alone.
    device.typeText("12\b\b\b3\r");  // "? " fills 77..78, digits go to 79, 80
    EXPECT_EQ(console.inputNumber("", NumberKind::Integer, false), 3.0);
    EXPECT_TRUE(textAt(screen(), 3, 77, "? 3 "));
    EXPECT_TRUE(rowIs(screen(), 4, ""));

    console.moveTo(6, 77);
    // The 3 wraps to row 7. The backspaces clear it there, then the 2 in column 80 of row 6, where
    // the 4 takes its place.
    device.typeText("123\b\b4\r");
    EXPECT_EQ(console.inputNumber("", NumberKind::Integer, false), 14.0);
    EXPECT_TRUE(textAt(screen(), 6, 77, "? 14"));
    EXPECT_TRUE(rowIs(screen(), 7, ""));
}

// A status-line entry that wraps from row 25 scrolls the window and goes on in
// row 24; its Backspace must take the characters back from row 25, not from
// the row that scrolled up.
TEST_F(ConsoleTest, InputNumberBackspaceBackOntoRow25) {
    fillTextWindow();
    console.moveTo(24, 1);
    console.writeText(std::string(80, 'x'));
    console.moveTo(25, 75);
    device.typeText("12345\b\b\b6\r");  // "? " in 75..76, "1234" in 77..80, "5" wraps
    EXPECT_EQ(console.inputNumber("", NumberKind::Integer, false), 126.0);
    EXPECT_TRUE(textAt(screen(), 25, 75, "? 126 "));
    EXPECT_TRUE(rowIs(screen(), 24, ""));
    EXPECT_TRUE(rowIs(screen(), 23, std::string(80, 'x')));
    EXPECT_TRUE(rowIs(screen(), 22, "row 23"));
    EXPECT_TRUE(cursorAt(screen(), 25, 80));

    // Rows that scrolled twice under an entry are found where they went.
    console.moveTo(24, 79);
    // The entry is 83 characters: 80 fill one row and 3 wrap onto the next, so the prompt's row
    // scrolls up twice, from 24 to 22. Four backspaces remove those 3 and one more, leaving 79
    // characters and the cursor in column 80 of row 23.
    device.typeText("7." + std::string(81, '0') + std::string(4, '\b') + "\r");
    EXPECT_EQ(console.inputNumber("", NumberKind::Double, false), 7.0);
    EXPECT_TRUE(textAt(screen(), 22, 79, "? "));
    EXPECT_TRUE(rowIs(screen(), 23, "7." + std::string(77, '0')));
    EXPECT_TRUE(rowIs(screen(), 24, ""));
    EXPECT_TRUE(cursorAt(screen(), 23, 80));
}

TEST_F(ConsoleTest, InputNumberEmptyLineGivesZero) {
    // A line of blanks alone counts as empty and gives zero, with no request to redo.
    device.typeText("   \r");
    EXPECT_EQ(console.inputNumber("N", NumberKind::Double, true), 0.0);
}

TEST_F(ConsoleTest, InputNumberRedoFromStartOnAnythingButOneNumber) {
    console.moveTo(1, 1);
    // The first line is no number and the second is two, so each is refused and the prompt is
    // shown again on a fresh row.
    device.typeText("abc\r1,2\r0.1\r");
    EXPECT_EQ(console.inputNumber("Volts", NumberKind::Double, false), 0.1);
    EXPECT_TRUE(rowIs(screen(), 1, "Volts? abc"));
    EXPECT_TRUE(rowIs(screen(), 2, "Redo from start"));
    EXPECT_TRUE(rowIs(screen(), 3, "Volts? 1,2"));
    EXPECT_TRUE(rowIs(screen(), 4, "Redo from start"));
    EXPECT_TRUE(rowIs(screen(), 5, "Volts? 0.1"));
}

TEST_F(ConsoleTest, InputNumberOverflowForTheKind) {
    console.moveTo(1, 1);
    // 32767 is the largest value accepted for this kind; 40000 is a valid number but out of range,
    // so an overflow message comes before the redo.
    device.typeText("40000\r32767\r");
    EXPECT_EQ(console.inputNumber("Count", NumberKind::Integer, false), 32767.0);
    EXPECT_TRUE(rowIs(screen(), 1, "Count? 40000"));
    EXPECT_TRUE(rowIs(screen(), 2, "Overflow"));
    EXPECT_TRUE(rowIs(screen(), 3, "Redo from start"));
    EXPECT_TRUE(rowIs(screen(), 4, "Count? 32767"));

    device.typeText("1e39\r1e38\r");
    // The result is the entry rounded to single precision and then widened, so it equals 1e38f and
    // not the double 1e38.
    EXPECT_EQ(console.inputNumber("", NumberKind::Single, true), static_cast<double>(1e38f));
    EXPECT_TRUE(screenShows(screen(), "? 1e39"));
}

TEST_F(ConsoleTest, InputNumberEntryLengthIsLimited) {
    // The three digits beyond the limit each beep and are dropped, while Enter still ends the
    // entry, so the value is made of the first ENTRY_LENGTH_LIMIT ones.
    device.typeText(std::string(ENTRY_LENGTH_LIMIT + 3, '1') + "\r");
    const double value = console.inputNumber("", NumberKind::Double, true);
    EXPECT_EQ(device.beepCount(), 3);
    EXPECT_DOUBLE_EQ(value, std::stod(std::string(ENTRY_LENGTH_LIMIT, '1')));
}

}  // namespace
}  // namespace kvtool
