/*
 * Exercises a Console on top of a virtual device and a virtual clock, so that key waits, idling,
 * dates and sounds can be checked to the exact virtual second. The fixture gives one clock to the
 * device and the device to the console, so time spent in a console call shows up in clock.now().
 * Keys are scripted either by time, on the device, or by the text on the screen, through a
 * ScreenScript. The last test stands apart and checks the screen assertions on a plain Screen.
 */
#include "testing/virtual_console.h"

#include <gtest/gtest.h>

#include "console/console.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"

namespace kvtool::testing {
namespace {

class VirtualConsoleTest : public ::testing::Test {
  protected:
    // Declaration order matters: members are built from top to bottom, and each one takes the one
    // above it.
    VirtualClock clock{1000.0};
    VirtualConsoleDevice device{clock};
    Console console{device};
};

TEST_F(VirtualConsoleTest, ScriptedKeysArriveInOrderEachAfterTheOneBefore) {
    device.pressKeyAt(1010.0, "a");
    device.pressKey("b");            // waits for "a"
    device.pressKeyAt(1005.0, "c");  // already due once "b" is pressed
    EXPECT_EQ(device.keysLeft(), 3u);
    EXPECT_EQ(console.readKey(), "a");
    EXPECT_DOUBLE_EQ(clock.now(), 1010.0);
    EXPECT_EQ(console.readKey(), "b");
    EXPECT_EQ(console.readKey(), "c");
    // Reading "b" and "c" costs no time: 1005 had already passed when "b" was read at 1010.
    EXPECT_DOUBLE_EQ(clock.now(), 1010.0);
    EXPECT_EQ(device.keysLeft(), 0u);
}

TEST_F(VirtualConsoleTest, TimedKeyEndsAPollingWaitAtItsTime) {
    device.pressKeyAt(1002.5, "\x1b");
    std::string key;
    int passes = 0;
    while ((key = console.pollKey()).empty()) {
        // Ten seconds are offered, but the key due at 1002.5 cuts the wait after 2.5, so one pass
        // is enough.
        console.idle(10.0);
        ++passes;
    }
    EXPECT_EQ(key, "\x1b");
    EXPECT_DOUBLE_EQ(clock.now(), 1002.5);
    EXPECT_EQ(passes, 1);
}

TEST_F(VirtualConsoleTest, ScriptedKeysWaitForTheirTextOnTheScreen) {
    ScreenScript script(clock, device, console);
    script.when("Press any key", 25, {"x", "y"});
    console.moveTo(3, 1);
    console.writeText("Press any key");  // wrong row
    // The step wants row 25 and the text is on row 3, so no key can come, and the wait ends by
    // exception instead of hanging the test.
    EXPECT_THROW(console.readKey(), IdleForever);
    EXPECT_EQ(script.stepsDone(), 0u);

    console.moveTo(25, 40);
    console.writeText("Press any key");
    EXPECT_EQ(console.readKey(), "x");
    EXPECT_EQ(console.readKey(), "y");
    EXPECT_TRUE(script.finished());
    // The text starts in column 40, hence the 39 blanks before it.
    EXPECT_TRUE(rowIs(script.screenAt(0), 25, std::string(39, ' ') + "Press any key"));
}

TEST_F(VirtualConsoleTest, ScriptedKeyEndsAPollingLoopsIdleAtOnce) {
    ScreenScript script(clock, device, console);
    script.when("Scanning", 0, {"\x1b"});
    console.writeText("Scanning");
    const double before = clock.now();
    console.idle(5.0);  // presents the screen: the key is pressed
    EXPECT_LE(clock.now() - before, VirtualClock::MIN_IDLE_STEP);
    EXPECT_EQ(console.pollKey(), "\x1b");
    const double after = clock.now();
    console.idle(5.0);
    // With the script used up, the same idle runs its full five seconds.
    EXPECT_DOUBLE_EQ(clock.now(), after + 5.0);
}

TEST_F(VirtualConsoleTest, ClockReadingFollowsTheVirtualDays) {
    device.setDateOfDayZero(2023, 12, 31);
    // A quarter of a second before midnight of day zero, so the half second added below crosses
    // both the day and the year.
    clock.setNow(86400.0 - 0.25);
    ClockReading reading = device.readClock();
    EXPECT_EQ(reading.year, 2023);
    EXPECT_EQ(reading.month, 12);
    EXPECT_EQ(reading.day, 31);
    EXPECT_DOUBLE_EQ(reading.secondsSinceMidnight, 86399.75);
    clock.advance(0.5);
    reading = device.readClock();
    EXPECT_EQ(reading.year, 2024);
    EXPECT_EQ(reading.month, 1);
    EXPECT_EQ(reading.day, 1);
    EXPECT_DOUBLE_EQ(reading.secondsSinceMidnight, 0.25);
    // Day zero is 31 December, so 31 January is day 31 and day 60 is 29 February.
    clock.setNow(60 * 86400.0 + 1.0);  // 2024 is a leap year
    EXPECT_EQ(console.dateText(), "02-29-2024");
}

TEST_F(VirtualConsoleTest, SoundsAreRecordedWithTheirTime) {
    console.beep();
    clock.advance(1.5);
    console.tone(1000, 1);
    ASSERT_EQ(device.sounds().size(), 2u);
    EXPECT_DOUBLE_EQ(device.sounds()[0].time, 1000.0);
    EXPECT_DOUBLE_EQ(device.sounds()[1].time, 1001.5);
    // The tone is in the list of sounds but does not count as a beep.
    EXPECT_EQ(device.beepCount(), 1);
}

TEST(ScreenAssertionsTest, ReportTheDifferenceAndTheWholeScreen) {
    Screen screen;
    screen.moveTo(2, 5);
    screen.put("Channel 3");
    EXPECT_TRUE(rowIs(screen, 2, "    Channel 3"));
    EXPECT_TRUE(textAt(screen, 2, 5, "Channel"));
    ASSERT_TRUE(findText(screen, "Channel").has_value());
    EXPECT_EQ(findText(screen, "Channel")->row, 2);
    EXPECT_EQ(findText(screen, "Channel")->column, 5);

    const ::testing::AssertionResult wrong = rowIs(screen, 2, "    Channel 4");
    EXPECT_FALSE(wrong);
    const std::string message = wrong.message();
    // Four blanks and "Channel " fill columns 1 to 12, so the differing digit is in column 13.
    EXPECT_NE(message.find("row 2 differs from column 13"), std::string::npos) << message;
    EXPECT_NE(message.find(" 2 |    Channel 3 "), std::string::npos) << message;
    EXPECT_FALSE(screenShows(screen, "Channel 4"));
    EXPECT_FALSE(cursorAt(screen, 1, 1));
}

}  // namespace
}  // namespace kvtool::testing
