// The whole program from its start: the configuration load, the menu, the exit
// dialogue and its two questions, and how the program ends.
#include <gtest/gtest.h>

#include <string>

#include "shell_fixture.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"

namespace kvtool::testing {
namespace {

constexpr const char* MENU_TITLE = "                     SERIAL COMMUNICATION  MENU";
constexpr const char* SAVE_QUESTION = "SAVE CONFIGURATION DATA ? (Y/N) ";
constexpr const char* EXIT_QUESTION = "EXIT PROGRAM ? (Y/N) ";

using StartBench = ShellBench;

TEST_F(StartBench, WithoutAFileShowsTheReadFailureAndWaitsForAKey) {
    EXPECT_EQ(runUntilIdle(), std::nullopt);
    EXPECT_TRUE(rowIs(screen(), 1, READ_FAILURE_TEXT));
    for (int row = 2; row <= 25; ++row) EXPECT_TRUE(rowIs(screen(), row, "")) << row;
    EXPECT_FALSE(world.port.isOpen()) << "the port is not opened at start-up";
}

TEST_F(StartBench, WithoutAFileAnyKeyLeadsToTheMenuWithTheDefaults) {
    keys().pressKey("q");
    EXPECT_EQ(runUntilIdle(), std::nullopt);
    EXPECT_TRUE(rowIs(screen(), 6, MENU_TITLE));
    EXPECT_TRUE(rowIs(screen(), 10, "                   1) Baud Rate              9600"));
    EXPECT_TRUE(rowIs(screen(), 12, "                   2) Serial port            COM1:"));
    EXPECT_TRUE(rowIs(screen(), 14, "                   3) Input buffer           512  bytes"));
    const SessionState& state = world.state();
    EXPECT_EQ(state.outputCode, 256);
    EXPECT_EQ(state.signOnToken, 136);
    EXPECT_EQ(state.asleep, 0);
    EXPECT_TRUE(world.hostBytes().empty()) << "nothing is sent at start-up";
}

TEST_F(StartBench, WithoutAFileEscYYWritesTheDefaultFileAndEnds) {
    keys().pressKey("q");
    keys().pressKey("\x1b");
    keys().typeText("YY");
    EXPECT_EQ(runUntilIdle(), 0);
    EXPECT_EQ(configText(), DEFAULT_CONFIG_TEXT);
    EXPECT_FALSE(world.port.isOpen());
    EXPECT_TRUE(world.hostBytes().empty());
}

TEST_F(StartBench, WithAFileGoesStraightToTheMenuWithItsSettings) {
    writeConfig(
        "0,0,0,3,1,2\r\n"
        "5,4,\"COM2:\",2048,4,16,8,100,0\r\n"
        "1,2,3,4,5,6\r\n"
        "7\r\n"
        "0,0,0,2.5,1,9\r\n");
    EXPECT_EQ(runUntilIdle(), std::nullopt);
    EXPECT_TRUE(rowIs(screen(), 6, MENU_TITLE));
    EXPECT_TRUE(rowIs(screen(), 10, "                   1) Baud Rate              600"));
    EXPECT_TRUE(rowIs(screen(), 12, "                   2) Serial port            COM2:"));
    EXPECT_TRUE(rowIs(screen(), 14, "                   3) Input buffer           2048  bytes"));
}

class ExitDialogueBench : public ShellBench {
  protected:
    // A start from the default file, straight into the menu.
    ExitDialogueBench() { writeConfig(DEFAULT_CONFIG_TEXT); }
};

TEST_F(ExitDialogueBench, AsksTheSaveQuestionOnAClearedScreen) {
    keys().pressKey("\x1b");
    EXPECT_EQ(runUntilIdle(), std::nullopt);
    EXPECT_TRUE(textAt(screen(), 12, 20, SAVE_QUESTION));
    for (int row = 1; row <= 25; ++row) {
        if (row != 12) {
            EXPECT_TRUE(rowIs(screen(), row, "")) << row;
        }
    }
    EXPECT_TRUE(cursorAt(screen(), 13, 1)) << "the question ends its line";
}

TEST_F(ExitDialogueBench, OtherKeysAskEachQuestionAgain) {
    keys().pressKey("\x1b");
    // Keys for the save question, then for the exit question.
    for (const char* key : {"x", "\r", "\x1b", "1"}) keys().pressKey(key);
    keys().pressKey(std::string("\0H", 2));
    keys().pressKey("n");
    for (const char* key : {"x", "\x1b", "s"}) keys().pressKey(key);
    const int presentsBefore = keys().presentCount();
    EXPECT_EQ(runUntilIdle(), std::nullopt);
    EXPECT_TRUE(textAt(screen(), 12, 20, EXIT_QUESTION));
    EXPECT_TRUE(rowIs(screen(), 12, "                   EXIT PROGRAM ? (Y/N)"))
        << "the exit question alone, drawn anew";
    EXPECT_GE(keys().presentCount() - presentsBefore, 10);
    EXPECT_EQ(configText(), DEFAULT_CONFIG_TEXT) << "nothing was saved";
}

TEST_F(ExitDialogueBench, AnswersEndTheProgramOrReturnToTheMenu) {
    struct Case {
        const char* answers;
        bool saved;
        std::optional<int> status;  // nothing: back in the menu
    };
    const Case cases[] = {
        {"YY", true, 0},
        {"yy", true, 0},
        {"NY", false, 0},
        {"ny", false, 0},
        {"YN", true, std::nullopt},
        {"nn", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("answers ") + c.answers);
        // A change the save would write, so that a save shows in the file.
        writeConfig(DEFAULT_CONFIG_TEXT);
        keys().pressKey("2");
        keys().pressKey("\x1b");
        keys().typeText(c.answers);
        EXPECT_EQ(runUntilIdle(), c.status);
        const bool comPortChanged = configText()->find("\"COM2:\"") != std::string::npos;
        EXPECT_EQ(comPortChanged, c.saved);
        if (c.status) {
            // The program ends on the exit question: the screen is not cleared.
            EXPECT_TRUE(textAt(screen(), 12, 20, EXIT_QUESTION));
        } else {
            EXPECT_TRUE(rowIs(screen(), 6, MENU_TITLE));
            EXPECT_TRUE(rowIs(screen(), 12, "                   2) Serial port            COM2:"))
                << "the settings are unchanged by the dialogue";
        }
        EXPECT_EQ(keys().keysLeft(), 0u);
    }
}

TEST_F(ExitDialogueBench, AFailedSaveShowsItsMessageThenAsksTheExitQuestion) {
    world.session.configPath = (directory_ / "missing" / "KVTOOL36.CFG").string();
    keys().pressKey("q");  // the read failure's key
    keys().pressKey("\x1b");
    keys().pressKey("Y");
    // Pressed only once the save has failed visibly, then the exit question.
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when("Unable to save KVTOOL36.CFG file, press any key to continue", 1, {"k"});
    script.when(EXIT_QUESTION, 12, {"Y"});
    EXPECT_EQ(runUntilIdle(), 0);
    EXPECT_EQ(keys().keysLeft(), 0u);
    EXPECT_FALSE(std::filesystem::exists(world.session.configPath));
}

}  // namespace
}  // namespace kvtool::testing
