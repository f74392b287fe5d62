#include "config/configuration.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "app/configuration_screens.h"
#include "config/config_text.h"
#include "console/console.h"
#include "console/screen_session.h"
#include "link/serial_port.h"
#include "testing/config_file_fixture.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"
#include "testing/virtual_console.h"

namespace kvtool {
namespace {

using testing::ConfigDirectory;
using testing::cursorAt;
using testing::DEFAULT_CONFIG_FILE;
using testing::rowIs;

// Loading and saving never touch the module's line.
class UntouchedPort : public SerialPort {
  public:
    bool open(const std::string&, int, int) override { return touched(); }
    void close() override { touched(); }
    // Asking for the port's status, here and in takeFailure, does not count as use; both answer as
    // a closed port without errors would.
    bool isOpen() const override { return false; }
    bool sendByte(std::uint8_t) override { return touched(); }
    // The false from touched converts to 0, so no bytes seem to be waiting.
    std::int32_t bytesWaiting() override { return touched(); }
    std::optional<std::uint8_t> takeByte() override {
        touched();
        return std::nullopt;
    }
    std::optional<PortFailure> takeFailure() override { return std::nullopt; }

  private:
    static bool touched() {
        // ADD_FAILURE is not fatal: the test is marked as failed but runs on, and the caller sees
        // a refused operation.
        ADD_FAILURE() << "the serial port was used";
        return false;
    }
};

class ConfigurationTest : public ::testing::Test {
  protected:
    ConfigurationTest() {
        initialiseSessionState(session.state);
        session.configPath = dir.path("KVTOOL36.CFG");
    }

    // A program start in the same directory: fresh state, then the load.
    Session& restart() {
        // Only the state is replaced; the path, the console and the files stay. Initialising again
        // matters because a failed read leaves fields outside its defaults at their start values.
        session.state = SessionState{};
        initialiseSessionState(session.state);
        return session;
    }

    const Screen& screen() const { return console.screen(); }

    // The read-failure message must stand on row 1 before the key comes.
    void expectReadFailureMessage() {
        testing::ScreenScript script(clock, device, console);
        script.answerBeforeKeyReads();
        script.when(CONFIG_READ_FAILURE_MESSAGE, 1, {"k"});
        loadConfiguration(session);
        EXPECT_EQ(session.screen.keyText, "k");
        EXPECT_TRUE(rowIs(screen(), 1, CONFIG_READ_FAILURE_MESSAGE));
        EXPECT_TRUE(cursorAt(screen(), 2, 1));
        EXPECT_EQ(device.keysLeft(), 0u);
    }

    void expectDefaults() { testing::expectReadFailureDefaults(session.state); }

    // The order of these members matters, as they are built from top to bottom: the device takes
    // the clock, the console takes the device, and the session takes the console and port.
    ConfigDirectory dir;
    testing::VirtualClock clock{36000.0};
    testing::VirtualConsoleDevice device{clock};
    Console console{device};
    UntouchedPort port;
    Session session{SessionState{}, console, port, PortMap{}};
};

// No key is scripted where none is expected: a key wait there would throw
// IdleForever and fail the test.

TEST_F(ConfigurationTest, StartWithoutFileShowsTheMessageThenSavesTheDefaultFile) {
    expectReadFailureMessage();
    expectDefaults();
    // baudIndex is not among the read-failure defaults, so this 0 is its start value.
    EXPECT_EQ(session.state.baudIndex, 0);
    EXPECT_EQ(session.state.modeByte2, 135);

    saveConfiguration(session);
    EXPECT_EQ(dir.read("KVTOOL36.CFG"), DEFAULT_CONFIG_FILE);
    // The settings file must be the only entry, so a temporary file left behind by the save would
    // fail here.
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});
}

TEST_F(ConfigurationTest, ASavedFileLoadsSilentlyIntoTheSameSettings) {
    SessionState& state = session.state;
    applyReadFailureDefaults(state);
    // The port, channel, buffer size, filter, gain, averaging factor, sample rate, word length and
    // scan interval all differ from the read-failure defaults, so a load that fell back to those
    // could not pass.
    state.portName = "COM2:";
    state.baudIndex = 4;
    state.inputBufferSize = 2048;
    state.channel = 3;
    state.extCode = 12;
    state.filterIndex = 0;
    state.averagingExponent = 6;
    // Factor and exponent are separate fields and have to be set to match: 2 to the power 6 is 64.
    state.averagingFactor = 64.0f;
    state.polarityCode = POLARITY_UNIPOLAR;
    state.gain = 32;
    state.sampleRate = 100.0f;
    state.wordLengthFlag = WORD_LENGTH_16_FLAG;
    state.channelCodes = {15, 16, 47, 0, 0, 0};
    state.singleChannelCode = 60;
    state.intervalBytes = {3, 147, 134};
    state.scanInterval = 60.0;
    state.scanType = 1;
    state.spareToken = 200;
    state.standby = 1;  // not stored
    applyDerivedSettings(state);
    // Copied after the derivation, so that it also holds derived values such as timeoutSeconds.
    const SessionState saved = state;
    saveConfiguration(session);

    // Without a fresh state the checks below could pass on values left from before the save.
    restart();
    loadConfiguration(session);
    const SessionState& loaded = session.state;
    EXPECT_EQ(loaded.portName, "COM2:");
    EXPECT_EQ(loaded.baudIndex, 4);
    EXPECT_EQ(loaded.inputBufferSize, 2048);
    EXPECT_EQ(loaded.channel, 3);
    EXPECT_EQ(loaded.extCode, 12);
    EXPECT_EQ(loaded.filterIndex, 0);
    EXPECT_EQ(loaded.filterDelay, 4.5f);
    EXPECT_EQ(loaded.averagingExponent, 6);
    EXPECT_EQ(loaded.averagingFactor, 64.0f);
    EXPECT_EQ(loaded.polarityCode, 16);
    EXPECT_EQ(loaded.gain, 32);
    // Compared with the saved copy and not with 100, because applyDerivedSettings may adjust the
    // rate. Equality requires it to survive both the text form and a second derivation.
    EXPECT_EQ(loaded.sampleRate, saved.sampleRate);
    EXPECT_EQ(loaded.timeoutSeconds, saved.timeoutSeconds);
    EXPECT_EQ(loaded.wordBits, 16);
    EXPECT_EQ(loaded.channelCodes, saved.channelCodes);
    EXPECT_EQ(loaded.singleChannelCode, 60);
    EXPECT_EQ(loaded.intervalBytes, saved.intervalBytes);
    EXPECT_EQ(loaded.scanInterval, 60.0);
    EXPECT_EQ(loaded.scanType, 1);
    EXPECT_EQ(loaded.spareToken, 200);
    // The mode bytes are derived again, with the module running (standby 0).
    EXPECT_EQ(loaded.standby, 0);
    // The expected mode bytes are written out and not taken from saved, which was derived with
    // standby 1.
    EXPECT_EQ(loaded.modeByte1, 5 * 4);
    EXPECT_EQ(loaded.modeByte2, 0 | POLARITY_UNIPOLAR | WORD_LENGTH_16_FLAG);
    EXPECT_EQ(loaded.rateCodeLow, 195);
}

TEST_F(ConfigurationTest, AFileCutShortAfterLineTwoKeepsWhatTheDefaultsLeave) {
    // Two whole lines and then nothing: the read fails only after these fields have been stored.
    dir.write("KVTOOL36.CFG", "0,0,0,3,0,5\r\n9,5,\"COM2:\",64,32,16,4,50,0\r\n");
    expectReadFailureMessage();
    expectDefaults();
    // The values checked from here to polarityCode come from the file, since
    // applyReadFailureDefaults does not set them.
    EXPECT_EQ(session.state.baudIndex, 5);
    EXPECT_EQ(session.state.extCode, 9);
    EXPECT_EQ(session.state.averagingExponent, 5);
    EXPECT_EQ(session.state.polarityCode, 16);
    // Mixes both sources: channel 7 and the 24-bit flag are defaults, the polarity is the file's.
    // It holds only if the mode bytes are built after the defaults are set.
    EXPECT_EQ(session.state.modeByte2, 7 | POLARITY_UNIPOLAR | WORD_LENGTH_24_FLAG);
    // The timeout follows the default sample rate, not the file's 50: 1 / 10.00064 is about 0.1,
    // which with 2.5 gives about 2.6 seconds.
    EXPECT_FLOAT_EQ(session.state.timeoutSeconds, 1.0f / 10.00064f + 0.5f + 2.0f);
}

TEST_F(ConfigurationTest, AnyFileThatCannotBeReadGivesTheMessageAndTheDefaults) {
    // Among these are a good file behind a leading 0x1a byte and one with the word ten in a
    // numeric field. The last text states its length of 7 because it begins with a zero byte,
    // where a plain C string would end.
    const std::string files[] = {
        "",
        std::string("\x1a") + DEFAULT_CONFIG_FILE,
        "0,135,161,7,2,0\r\n0,6,\"COM1:\",512,1,0,1,10.00064,128\r\n0,0,0,0,0,0\r\n0\r\n0,0,0,1,0,"
        "0\r\n",
        "0,135,161,7,2,0\r\n0,0,\"COM1:\",512,1,0,1,ten,128\r\n0,0,0,0,0,0\r\n0\r\n0,0,0,1,0,0\r\n",
        std::string("\0\xff\x01,\r\n\"", 7),
    };
    for (const std::string& content : files) {
        SCOPED_TRACE(::testing::PrintToString(content));
        dir.write("KVTOOL36.CFG", content);
        // Clears what the previous content left in the state, so that each round stands alone.
        restart();
        expectReadFailureMessage();
        expectDefaults();
    }
}

TEST_F(ConfigurationTest, APathThatIsNoRegularFileGivesTheMessageWithoutWaiting) {
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0644), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // load that simply opened the path would hang.
    session.configPath = dir.path("fifo");
    expectReadFailureMessage();
    expectDefaults();

    std::filesystem::create_directory(dir.path("directory"));
    session.configPath = dir.path("directory");
    restart();
    expectReadFailureMessage();
    expectDefaults();
}

TEST_F(ConfigurationTest, ASaveThatCannotCreateTheFileShowsItsMessageAndReturns) {
    std::filesystem::create_directory(dir.path("KVTOOL36.CFG"));
    applyReadFailureDefaults(session.state);
    applyDerivedSettings(session.state);
    testing::ScreenScript script(clock, device, console);
    script.answerBeforeKeyReads();
    script.when(CONFIG_SAVE_FAILURE_MESSAGE, 1, {"x"});
    saveConfiguration(session);
    EXPECT_EQ(session.screen.keyText, "x");
    EXPECT_TRUE(rowIs(screen(), 1, CONFIG_SAVE_FAILURE_MESSAGE));
    EXPECT_TRUE(cursorAt(screen(), 2, 1));
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});
}

// The disk fills up during the save (a file size limit stands in for it): the
// file of the last good save is still there, whole, and is read next time.
TEST_F(ConfigurationTest, AnInterruptedSaveLeavesTheLastSavedFileIntact) {
    dir.write("KVTOOL36.CFG", DEFAULT_CONFIG_FILE);
    loadConfiguration(session);
    session.state.channel = 2;
    session.state.portName = "COM2:";

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 20;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    testing::ScreenScript script(clock, device, console);
    script.answerBeforeKeyReads();
    script.when(CONFIG_SAVE_FAILURE_MESSAGE, 1, {"x"});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    saveConfiguration(session);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(session.screen.keyText, "x");
    EXPECT_TRUE(rowIs(screen(), 1, CONFIG_SAVE_FAILURE_MESSAGE));
    EXPECT_EQ(dir.read("KVTOOL36.CFG"), DEFAULT_CONFIG_FILE);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"KVTOOL36.CFG"});

    restart();
    loadConfiguration(session);
    EXPECT_EQ(session.state.channel, 7);
    EXPECT_EQ(session.state.portName, "COM1:");
}

}  // namespace
}  // namespace kvtool
