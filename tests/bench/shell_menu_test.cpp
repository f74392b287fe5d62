// The serial communication menu: its screen to the character and keys 1 to 3.
#include <gtest/gtest.h>

#include <string>

#include "app/serial_menu.h"
#include "shell_fixture.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"

namespace kvtool::testing {
namespace {

class SerialMenuBench : public ShellBench {
  protected:
    // The menu runs until the script has no key left.
    void runMenu() { EXPECT_THROW(serialCommunicationMenu(world.session), IdleForever); }
};

TEST_F(SerialMenuBench, DrawsEveryRowAndColumn) {
    runMenu();
    const Screen& s = screen();
    EXPECT_TRUE(rowIs(s, 6, "                     SERIAL COMMUNICATION  MENU"));
    EXPECT_TRUE(rowIs(s, 10, "                   1) Baud Rate              9600"));
    EXPECT_TRUE(rowIs(s, 12, "                   2) Serial port            COM1:"));
    EXPECT_TRUE(rowIs(s, 14, "                   3) Input buffer           512  bytes"));
    EXPECT_TRUE(rowIs(s, 16, "                   4) Serial check"));
    EXPECT_TRUE(rowIs(s, 18, "               Enter) Start"));
    EXPECT_TRUE(rowIs(s, 20, "                 Esc) Exit program"));
    for (int row : {1, 2, 3, 4, 5, 7, 8, 9, 11, 13, 15, 17, 19, 21, 22, 23, 24, 25}) {
        EXPECT_TRUE(rowIs(s, row, "")) << "row " << row;
    }
    EXPECT_TRUE(screenIs(s, {"", "",
                             "", "",
                             "", "                     SERIAL COMMUNICATION  MENU",
                             "", "",
                             "", "                   1) Baud Rate              9600",
                             "", "                   2) Serial port            COM1:",
                             "", "                   3) Input buffer           512  bytes",
                             "", "                   4) Serial check",
                             "", "               Enter) Start",
                             "", "                 Esc) Exit program"}));
    // Every value starts in column 46; the buffer size has its sign position
    // in 45, digits in 46..48, the number's blank in 49 and " bytes" in 50..55.
    EXPECT_TRUE(textAt(s, 10, 46, "9600"));
    EXPECT_TRUE(textAt(s, 12, 46, "COM1:"));
    EXPECT_TRUE(textAt(s, 14, 45, " 512  bytes"));
    EXPECT_TRUE(textAt(s, 14, 56, " "));
    EXPECT_EQ(world.screenState().keyText.size(), 0u) << "no key was read yet";
}

TEST_F(SerialMenuBench, KeyOneCyclesTheBaudRateWithoutTouchingThePort) {
    const char* labels[] = {"9600", "4800", "2400", "1200", "600", "300"};
    for (int start = 0; start < 6; ++start) {
        SCOPED_TRACE("from " + std::string(labels[start]));
        world.state().baudIndex = static_cast<std::int16_t>(start);
        keys().pressKey("1");
        runMenu();
        EXPECT_EQ(world.state().baudIndex, (start + 1) % 6);
        EXPECT_TRUE(rowIs(screen(), 10,
                          std::string("                   1) Baud Rate              ") +
                              labels[(start + 1) % 6]));
        keys().typeText("11111");
        runMenu();
        EXPECT_EQ(world.state().baudIndex, start) << "six presses come back";
    }
    EXPECT_TRUE(world.hostBytes().empty());
    EXPECT_FALSE(world.port.isOpen());
}

TEST_F(SerialMenuBench, KeyTwoSwitchesToCom2OnlyFromCom1) {
    const std::pair<std::string, std::string> cases[] = {
        {"COM1:", "COM2:"}, {"COM2:", "COM1:"}, {"", "COM1:"},
        {"COM3:", "COM1:"}, {"com1:", "COM1:"},
    };
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE("from \"" + before + "\"");
        world.state().portName = before;
        keys().pressKey("2");
        runMenu();
        EXPECT_EQ(world.state().portName, after);
        EXPECT_TRUE(rowIs(screen(), 12, "                   2) Serial port            " + after));
    }
}

TEST_F(SerialMenuBench, KeyThreeAsksForTheBufferSizeOnTheBottomRow) {
    keys().pressKey("3");
    runMenu();
    EXPECT_TRUE(rowIs(screen(), 25, "            Buffer size (bytes) 1-32767?"));
    EXPECT_TRUE(cursorAt(screen(), 25, 42));
}

TEST_F(SerialMenuBench, KeyThreeTakesSizesFromOneTo32767RoundedHalvesToEven) {
    const std::pair<std::string, int> cases[] = {
        {"1", 1},     {"32767", 32767}, {"1.5", 2},       {"2.5", 2},     {"3.5", 4},
        {"100", 100}, {"1E3", 1000},    {"0", 512},       {"0.4", 512},   {"", 512},
        {"-5", 512},  {"32768", 512},   {"32767.5", 512}, {"40000", 512},
    };
    for (const auto& [typed, expected] : cases) {
        SCOPED_TRACE("typed \"" + typed + "\"");
        world.state().inputBufferSize = 512;
        keys().pressKey("3");
        keys().typeText(typed + "\r");
        runMenu();
        EXPECT_EQ(world.state().inputBufferSize, expected);
        EXPECT_TRUE(rowIs(screen(), 6, "                     SERIAL COMMUNICATION  MENU"))
            << "the menu is drawn again";
        EXPECT_TRUE(rowIs(screen(), 25, ""));
    }
    EXPECT_TRUE(world.hostBytes().empty());
}

TEST_F(SerialMenuBench, KeyThreeAsksAgainAfterTextThatIsNoNumber) {
    keys().pressKey("3");
    keys().typeText("abc\r");
    // Typed only once the entry has said so, and then taken.
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when("Redo from start", 0, {"7", "7", "\r"});
    runMenu();
    EXPECT_EQ(world.state().inputBufferSize, 77);
    EXPECT_EQ(keys().keysLeft(), 0u);
}

TEST_F(SerialMenuBench, OtherKeysOnlyRedrawTheMenu) {
    const SessionState before = world.state();
    for (const std::string& key : {std::string("x"), std::string("5"), std::string(" "),
                                   std::string("\0H", 2), std::string("\b")}) {
        keys().pressKey(key);
    }
    const int presentsBefore = keys().presentCount();
    runMenu();
    EXPECT_EQ(world.state().baudIndex, before.baudIndex);
    EXPECT_EQ(world.state().portName, before.portName);
    EXPECT_EQ(world.state().inputBufferSize, before.inputBufferSize);
    EXPECT_EQ(world.screenState().keyText, "\b");
    EXPECT_GE(keys().presentCount() - presentsBefore, 6) << "one drawing per key";
    EXPECT_TRUE(rowIs(screen(), 6, "                     SERIAL COMMUNICATION  MENU"));
    EXPECT_TRUE(world.hostBytes().empty());
}

}  // namespace
}  // namespace kvtool::testing
