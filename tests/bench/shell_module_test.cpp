// The menu keys that reach the module (4: a sign-on with the serial check;
// Enter: the live readings) and the restart that a failed exchange ends in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/serial_menu.h"
#include "shell_fixture.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"

namespace kvtool::testing {
namespace {

constexpr const char* MENU_TITLE = "                     SERIAL COMMUNICATION  MENU";

using SerialCheckKeyBench = ShellBench;

TEST_F(SerialCheckKeyBench, RunsTheCheckUntilAKeyThenSignsOnAndSendsAResetByte) {
    keys().pressKey("4");
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when("BYTES SENT              ERRORS", 10, {" "});
    EXPECT_THROW(serialCommunicationMenu(world.session), IdleForever);

    EXPECT_EQ(world.state().serialCheckOnSignOn, 0);
    EXPECT_EQ(world.state().asleep, 0) << "signed on";
    EXPECT_TRUE(rowIs(screen(), 6, MENU_TITLE));
    EXPECT_EQ(keys().keysLeft(), 0u);

    const std::vector<std::uint8_t> sent = world.hostBytes();
    const std::vector<int> speeds = world.hostSpeeds();
    // The sign-on byte and the baud index at 300 baud, then echo test bytes.
    const auto signOnByte = std::find(sent.begin(), sent.end(), 136);
    ASSERT_NE(signOnByte, sent.end());
    ASSERT_LT(signOnByte + 2, sent.end());
    EXPECT_EQ(signOnByte[1], 0) << "baud index 0";
    EXPECT_EQ(signOnByte[2], 1) << "the first test byte";
    // After the check: a byte 0, the four mode frames, then the reset byte of
    // key 4, all at 9600 baud.
    const std::vector<std::uint8_t> tail = {0, 0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1, 0};
    ASSERT_GE(sent.size(), tail.size());
    EXPECT_EQ(std::vector<std::uint8_t>(sent.end() - static_cast<long>(tail.size()), sent.end()),
              tail);
    EXPECT_EQ(speeds.back(), 9600);
}

using StartKeyBench = ShellBench;

TEST_F(StartKeyBench, EnterShowsLiveReadingsAndTheirEscComesBackToTheMenu) {
    // Twice: the menu can start the live screen again after coming back.
    keys().pressKey("\r");
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when("Chan= 7", 0, {"\x1b", "\r"});
    script.when("Chan= 7", 0, {"\x1b"});
    EXPECT_THROW(serialCommunicationMenu(world.session), IdleForever);
    EXPECT_EQ(keys().keysLeft(), 0u) << "both live screens showed readings";
    EXPECT_TRUE(rowIs(screen(), 6, MENU_TITLE));
    EXPECT_TRUE(rowIs(screen(), 10, "                   1) Baud Rate              9600"));
    EXPECT_EQ(world.state().asleep, -1) << "left through the master reset";
    EXPECT_TRUE(world.emulator.asleep());
}

class RestartBench : public ShellBench {
  protected:
    RestartBench() : ShellBench(neverWakes()) {}
    static EmulatorOptions neverWakes() {
        EmulatorOptions options;
        options.faults.neverAnswerReset();
        return options;
    }
};

TEST_F(RestartBench, QInTheErrorReportStartsAfreshFromTheSavedFile) {
    writeConfig(
        "0,0,0,3,1,2\r\n"
        "5,3,\"COM2:\",2048,4,16,8,100,0\r\n"
        "1,2,3,4,5,6\r\n"
        "7\r\n"
        "0,0,0,2.5,1,9\r\n");
    // Settings changed but not saved, then a sign-on that never gets an answer.
    keys().typeText("123");
    keys().typeText("100\r");
    keys().pressKey("4");
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when("Press Q to restart.", 0, {"q"});
    EXPECT_EQ(runUntilIdle(), std::nullopt);
    EXPECT_EQ(keys().keysLeft(), 0u);

    const SessionState& state = world.state();
    EXPECT_EQ(state.baudIndex, 3);
    EXPECT_EQ(state.portName, "COM2:");
    EXPECT_EQ(state.inputBufferSize, 2048);
    EXPECT_EQ(state.spareToken, 9);
    EXPECT_EQ(state.outputCode, 256);
    EXPECT_EQ(state.asleep, 0);
    EXPECT_EQ(state.signOnToken, 136);
    // Working fields of the failed sign-on are gone with the old record.
    EXPECT_EQ(state.sysCalPending, 0);
    EXPECT_EQ(state.signOnAttempts, 0);
    EXPECT_EQ(state.ErrorText, "");
    EXPECT_FALSE(world.port.isOpen());

    EXPECT_TRUE(rowIs(screen(), 6, MENU_TITLE));
    EXPECT_TRUE(rowIs(screen(), 10, "                   1) Baud Rate              1200"));
    EXPECT_TRUE(rowIs(screen(), 12, "                   2) Serial port            COM2:"));
    EXPECT_TRUE(rowIs(screen(), 14, "                   3) Input buffer           2048  bytes"));

    // Only the unanswered reset bytes of the wake-up went out; the restart
    // itself sends nothing.
    const std::vector<std::uint8_t> sent = world.hostBytes();
    EXPECT_EQ(sent.size(), 49u);
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(RestartBench, WithoutAFileTheRestartShowsTheReadFailureAgain) {
    keys().pressKey("x");  // the first read failure
    keys().pressKey("4");
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when("Press Q to restart.", 0, {"Q"});
    EXPECT_EQ(runUntilIdle(), std::nullopt);
    EXPECT_EQ(keys().keysLeft(), 0u);
    EXPECT_TRUE(rowIs(screen(), 1, READ_FAILURE_TEXT));
    EXPECT_FALSE(world.port.isOpen());
}

}  // namespace
}  // namespace kvtool::testing
