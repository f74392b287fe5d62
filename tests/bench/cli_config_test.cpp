// The configuration file as the subcommands load it: the file found by
// itself falls back to the defaults with a note that says why; a file named
// with --config must be usable, or the run ends with status 2 and the line
// and field at fault, before a byte goes to the module. And `config show`
// and `config set`: the settings by name, one set within the screens' limits
// and written as the screens write the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/configuration_screens.h"
#include "cli_fixture.h"
#include "config/config_text.h"
#include "config/configuration.h"
#include "core/rate_arithmetic.h"
#include "scan/scan_interval.h"
#include "testing/config_file_fixture.h"

namespace kvtool::testing {
namespace {

// A file whose line 2 holds an input buffer size no screen can set.
const std::string OUT_OF_LIMITS_FILE =
    "0,135,161,7,2,0\r\n"
    "0,0,\"COM1:\",40000,1,0,1,10.00064,128\r\n"
    "0,0,0,0,0,0\r\n"
    "0\r\n"
    "0,0,0,1,0,0\r\n";

// What stands at the configuration path when a subcommand starts. OutOfLimits is a readable file
// with one bad value; Unreadable is a good file whose permissions are taken away.
enum class FileAtPath { Missing, Directory, OutOfLimits, Unreadable };

// Expects nothing at the path yet. After Unreadable the caller has to restore the permissions, and
// after each kind it has to remove what was made, so that the next case starts from an empty path.
void makeFile(const std::string& path, FileAtPath kind) {
    switch (kind) {
        case FileAtPath::Missing:
            break;
        case FileAtPath::Directory:
            std::filesystem::create_directory(path);
            break;
        case FileAtPath::OutOfLimits:
            std::ofstream(path, std::ios::binary) << OUT_OF_LIMITS_FILE;
            break;
        case FileAtPath::Unreadable:
            std::ofstream(path, std::ios::binary) << DEFAULT_CONFIG_FILE;
            ::chmod(path.c_str(), 0);
            // The text is complete before the permissions go: the temporary stream closes at the
            // end of its own statement.
            break;
    }
}

// Three subcommands are run against each kind of unusable file. All must refuse in the same words,
// print no output and send nothing, because the file was named explicitly and the defaults may not
// stand in for it.
TEST(ConfigurationLoad, ANamedFileThatCannotBeUsedEndsWithStatusTwoAndTheReason) {
    const struct {
        FileAtPath kind;
        // PATH stands for the real path, which is known only once the world exists. Each reason
        // holds it exactly once, and only the first occurrence is replaced.
        const char* reason;
    } cases[] = {
        {FileAtPath::Missing, "can't read the configuration file PATH: there is no such file"},
        {FileAtPath::Directory, "can't read the configuration file PATH: it is not a regular file"},
        {FileAtPath::OutOfLimits,
         "the configuration file PATH can't be used: line 2, field 4 (input_buffer_size): 40000 "
         "is not 1 to 32767"},
        {FileAtPath::Unreadable, "can't read the configuration file PATH: Permission denied"},
    };
    for (const auto& c : cases) {
        // Permissions do not stop root, so under root this case would find a perfectly usable
        // file.
        if (c.kind == FileAtPath::Unreadable && ::geteuid() == 0) continue;  // root reads it
        BenchWorld world;
        const std::string path = world.session.configPath;
        SCOPED_TRACE(c.reason);
        makeFile(path, c.kind);
        std::string expected = c.reason;
        expected.replace(expected.find("PATH"), 4, path);
        for (const char* command : {"info", "read", "scan"}) {
            SCOPED_TRACE(command);
            // Taken anew for each command, so bytes sent by one would not be blamed on the next.
            const std::size_t before = world.mark();
            // configNamed makes the run behave as if the path had been given with --config.
            const SubcommandResult result =
                runSubcommandIn(world, command, {}, {.configNamed = true});
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err, "kvtool36: " + expected + "\n");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(world.mark(), before) << "nothing goes to the module";
        }
        ::chmod(path.c_str(), 0644);
        // remove_all copes with every kind: it deletes the directory as well as the files and does
        // not fail when nothing is there.
        std::filesystem::remove_all(path);
    }
}

// KVTOOL36.CFG looked for by itself keeps the defaults, and the note says
// what was wrong with it.
TEST(ConfigurationLoad, TheFileFoundByItselfFallsBackToTheDefaultsWithItsReason) {
    // The file is the same as in the named case above, but here the run goes on: status 0, with
    // the reason given as a note on the error stream.
    BenchWorld world;
    const std::string path = world.session.configPath;
    makeFile(path, FileAtPath::OutOfLimits);
    const SubcommandResult result = runSubcommandIn(world, "info", {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "kvtool36: " + path +
                              " can't be used, line 2, field 4 (input_buffer_size): 40000 is not "
                              "1 to 32767: the program's defaults are used\n");
    EXPECT_NE(result.out.find("\nchannel: 7\n"), std::string::npos) << result.out;
    std::filesystem::remove(path);
}

// Channel 3 in the output shows that the file's value was used, since the default is 7. The empty
// error stream shows that no fallback was reported.
TEST(ConfigurationLoad, AUsableNamedFileIsReadWithoutANote) {
    BenchWorld world;
    writeConfiguration(world, [](SessionState& state) { state.channel = 3; });
    const SubcommandResult result = runSubcommandIn(world, "info", {}, {.configNamed = true});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("\nchannel: 3\n"), std::string::npos) << result.out;
    std::filesystem::remove(world.session.configPath);
}

// Reads in binary, so that the CRLF line ends survive and files can be compared byte for byte. A
// file that cannot be opened gives an empty text.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets nearly every field to something other than its default and compares the whole output, so
// the order of the settings is checked as well as their values.
TEST(ConfigCommand, ShowPrintsEverySettingByName) {
    BenchWorld world;
    writeConfiguration(world, [](SessionState& state) {
        // An index into the speeds 9600, 4800, 2400, 1200, 600 and 300, so 1 means 4800 and 5
        // means 300.
        state.baudIndex = 1;
        state.channel = 3;
        state.extCode = 12;
        state.gain = 8;
        // The averaging is held twice, as exponent and as factor, and the two must agree: 2 to the
        // power 4 is 16.
        state.averagingExponent = 4;
        state.averagingFactor = 16.0f;
        state.filterIndex = 0;
        state.polarityCode = POLARITY_UNIPOLAR;
        state.wordLengthFlag = WORD_LENGTH_16_FLAG;
        state.scanType = 1;
        // High digit the channel, low digit the control code: 0x25 is shown as 2:5.
        state.singleChannelCode = 0x25;
        // High digit the first control code, low digit the last: 0x03 is 0-3 and 0x0f is 0-15. In
        // 0x10 the first code, 1, lies above the last, 0, and such an empty range means the
        // channel is off.
        state.channelCodes = {0x03, 0x10, 0x77, 0x0f, 0x10, 0x10};
        state.scanInterval = 2.5;
    });
    const SubcommandResult result = runSubcommandIn(world, "config", {"show"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "port COM1:\n"
              "baud_rate 4800\n"
              "input_buffer_size 512\n"
              "channel 3\n"
              "control_code 12\n"
              "gain 8\n"
              "averaging 16\n"
              "filter_hz 4\n"
              "polarity unipolar\n"
              "word_length 16\n"
              "sample_rate_hz 10.00064\n"
              "scan_type normal\n"
              "single_channel 2:5\n"
              "scan_channel_0 0-3\n"
              "scan_channel_1 off\n"
              "scan_channel_2 7-7\n"
              "scan_channel_3 0-15\n"
              "scan_channel_4 off\n"
              "scan_channel_5 off\n"
              "scan_interval 2.5\n");
    EXPECT_EQ(world.mark(), 0u) << "no byte to the module";
}

// Each setting within its limits is stored as the screens store it: the file
// the command writes is byte for byte the one the screens' save writes for
// the same settings, and it reads back with the value shown.
TEST(ConfigCommand, SetWritesTheFileAsTheScreensSaveWouldAndShowsTheStoredValue) {
    // Each case gives one setting twice: as the text typed for config set and as the change the
    // screens would make to the state. The test passes only if both ways lead to the same file.
    const struct {
        const char* name;
        const char* value;
        const char* shown;  // as stored
        // Makes the change directly in the session state, including any fields that go with the
        // setting.
        std::function<void(SessionState&)> screens;
    } cases[] = {
        {"port", "COM2:", "COM2:", [](SessionState& s) { s.portName = "COM2:"; }},
        {"baud_rate", "300", "300", [](SessionState& s) { s.baudIndex = 5; }},
        {"input_buffer_size", "4096", "4096", [](SessionState& s) { s.inputBufferSize = 4096; }},
        {"channel", "0", "0", [](SessionState& s) { s.channel = 0; }},
        {"control_code", "15", "15", [](SessionState& s) { s.extCode = 15; }},
        {"gain", "128", "128", [](SessionState& s) { s.gain = 128; }},
        {"averaging", "32768", "32768",
         [](SessionState& s) {
             // Both forms have to be set here: 2 to the power 15 is 32768.
             s.averagingExponent = 15;
             s.averagingFactor = 32768.0f;
         }},
        {"filter_hz", "40", "40", [](SessionState& s) { s.filterIndex = 1; }},
        {"polarity", "unipolar", "unipolar",
         [](SessionState& s) { s.polarityCode = POLARITY_UNIPOLAR; }},
        {"word_length", "16", "16",
         [](SessionState& s) { s.wordLengthFlag = WORD_LENGTH_16_FLAG; }},
        // the rate its code gives, as the sample-rate entry stores it
        {"sample_rate_hz", "100", "100.1603",
         [](SessionState& s) {
             // Asking for 100 Hz is not enough. computeRateCode() has to follow, because the
             // stored rate is the one the code yields, 100.1603, and a state left at 100 would be
             // saved as a different file.
             s.sampleRate = 100.0f;
             computeRateCode(s);
         }},
        {"scan_type", "self-calibration", "self-calibration",
         [](SessionState& s) { s.scanType = 2; }},
        {"single_channel", "5:9", "5:9", [](SessionState& s) { s.singleChannelCode = 0x59; }},
        {"scan_channel_4", "2-6", "2-6", [](SessionState& s) { s.channelCodes[4] = 0x26; }},
        {"scan_channel_0", "off", "off", [](SessionState& s) { s.channelCodes[0] = 0x10; }},
        // on the interval clock's grid, with its count
        {"scan_interval", "2", "1.999872",
         [](SessionState& s) { ASSERT_TRUE(storeScanInterval(s, 2.0, scanIntervalLimits(s))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        // A new world has no configuration file, so config set starts from the defaults and has to
        // create the file itself.
        BenchWorld world;
        const SubcommandResult result = runSubcommandIn(world, "config", {"set", c.name, c.value});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, std::string(c.name) + " " + c.shown + "\n");
        EXPECT_EQ(result.err, "");
        // Read now, because the file is removed and written again by the screens' save below.
        const std::string written = fileText(world.session.configPath);

        // The screens: the defaults of a start without a file, the change,
        // then their save on leaving.
        c.screens(world.state());
        // Brings the fields that depend on the changed one up to date. This has to happen before
        // the save, or the file would hold stale values.
        applyDerivedSettings(world.state());
        // Makes sure that the comparison reads what the save wrote and not what the command had
        // left behind.
        std::filesystem::remove(world.session.configPath);
        saveConfiguration(world.session);
        EXPECT_EQ(written, fileText(world.session.configPath));

        const SubcommandResult shown = runSubcommandIn(world, "config", {"show"});
        // The line ends on both sides force a match on a whole line. Without the first, channel
        // would also be found at the end of single_channel; without the last, gain 12 would match
        // gain 128. The one put in front lets the first setting, port, match too.
        EXPECT_NE(("\n" + shown.out).find(std::string("\n") + c.name + " " + c.shown + "\n"),
                  std::string::npos)
            << shown.out;
    }
}

// A value outside the screens' limits is refused with status 2 and the
// limits; the file stays as it was.
TEST(ConfigCommand, AValueOutsideTheLimitsIsRefusedWithTheLimitsAndChangesNothing) {
    const struct {
        const char* name;
        const char* value;
        const char* refusal;
    } cases[] = {
        {"channel", "8", "the channel must be a whole number from 0 to 7, not 8"},
        {"channel", "2.5", "the channel must be a whole number from 0 to 7, not 2.5"},
        {"channel", "1E308", "the channel must be a whole number from 0 to 7, not 1e+308"},
        {"control_code", "-1",
         "the external control code must be a whole number from 0 to 15, not -1"},
        {"input_buffer_size", "40000",
         "input_buffer_size must be a whole number from 1 to 32767, not '40000'"},
        {"input_buffer_size", "nan",
         "input_buffer_size must be a whole number from 1 to 32767, not 'nan'"},
        {"baud_rate", "19200", "baud_rate must be 9600, 4800, 2400, 1200, 600 or 300, not '19200'"},
        {"port", "COM3:", "port must be COM1: or COM2:, not 'COM3:'"},
        {"gain", "3", "the gain must be a power of two from 1 to 128, not 3"},
        {"averaging", "65536", "the averaging must be a power of two from 1 to 32768, not 65536"},
        {"filter_hz", "41", "filter_hz must be 4, 40 or 400, not '41'"},
        {"polarity", "both", "polarity must be bipolar or unipolar, not 'both'"},
        {"word_length", "20", "the word length must be 16 or 24 bits, not 20"},
        {"sample_rate_hz", "5", "the sample rate must be from 10 to 1027 Hz, not 5"},
        {"sample_rate_hz", "1E308", "the sample rate must be from 10 to 1027 Hz, not 1e+308"},
        {"sample_rate_hz", "-1E308", "the sample rate must be from 10 to 1027 Hz, not -1e+308"},
        {"sample_rate_hz", "inf", "sample_rate_hz must be a number, not 'inf'"},
        {"scan_type", "double",
         "scan_type must be single, normal or self-calibration, not 'double'"},
        {"single_channel", "6:0",
         "single_channel must be CHANNEL:CODE with a channel from 0 to 5 and a control code from "
         "0 to 15, not '6:0'"},
        {"scan_channel_2", "5-3",
         "scan_channel_2 must be FROM-TO with control codes 0 to 15, FROM <= TO, or off, not "
         "'5-3'"},
        {"scan_channel_2", "0-16",
         "scan_channel_2 must be FROM-TO with control codes 0 to 15, FROM <= TO, or off, not "
         "'0-16'"},
        // a single-channel scan of one 24-bit word at 9600 baud
        {"scan_interval", "1E308",
         "scan_interval must be from 0.100352 to 4232.999936 seconds for this scan, not '1E308'"},
        {"scan_interval", "-1E308",
         "scan_interval must be from 0.100352 to 4232.999936 seconds for this scan, not '-1E308'"},
        {"scan_interval", "0",
         "scan_interval must be from 0.100352 to 4232.999936 seconds for this "
         "scan, not '0'"},
        {"scan_rate", "1",
         "there is no setting 'scan_rate'; the settings are port, baud_rate, input_buffer_size, "
         "channel, control_code, gain, averaging, filter_hz, polarity, word_length, "
         "sample_rate_hz, scan_type, single_channel, scan_channel_0, scan_channel_1, "
         "scan_channel_2, scan_channel_3, scan_channel_4, scan_channel_5, scan_interval"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        BenchWorld world;
        writeConfiguration(world, [](SessionState&) {});
        const std::string before = fileText(world.session.configPath);
        const SubcommandResult result = runSubcommandIn(world, "config", {"set", c.name, c.value});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, std::string("kvtool36 config: ") + c.refusal + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(fileText(world.session.configPath), before);
    }
}

// Unlike info, config set does not fall back to the defaults when the file found by itself is
// unusable. It would have to write a whole file, and every other setting in the old one would be
// replaced by its default.
TEST(ConfigCommand, SetLeavesAFileItCannotUseAsItIs) {
    BenchWorld world;
    std::ofstream(world.session.configPath, std::ios::binary) << OUT_OF_LIMITS_FILE;
    const SubcommandResult result = runSubcommandIn(world, "config", {"set", "channel", "3"});
    EXPECT_EQ(result.status, 2);
    // The prefix lacks the word config, because loading the file fails before the setting is
    // looked at.
    EXPECT_EQ(result.err, "kvtool36: the configuration file " + world.session.configPath +
                              " can't be used: line 2, field 4 (input_buffer_size): 40000 is not "
                              "1 to 32767\n");
    EXPECT_EQ(fileText(world.session.configPath), OUT_OF_LIMITS_FILE);
}

// The one file --config may name before it exists: the one config set is
// to create. config show of it is refused as every other subcommand's.
TEST(ConfigCommand, SetCreatesTheFileThatConfigNames) {
    // The order matters: show has to run while the file is still missing, since the set that
    // follows creates it.
    BenchWorld world;
    const SubcommandResult shown =
        runSubcommandIn(world, "config", {"show"}, {.configNamed = true});
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(shown.out, "");
    const SubcommandResult set =
        runSubcommandIn(world, "config", {"set", "channel", "3"}, {.configNamed = true});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err, "");
    // The first line is 15 characters and a CRLF, 17 in all. Its fourth field is the channel, now
    // 3 where the default is 7.
    EXPECT_EQ(fileText(world.session.configPath).substr(0, 17), "0,135,161,3,2,0\r\n");
}

// The name and the value are both valid; the refusal comes from a rule between two settings. The
// gain of 2 is taken from the stored file, so it has to be written before the command runs.
TEST(ConfigCommand, SelfCalibrationNeedsGainOne) {
    BenchWorld world;
    writeConfiguration(world, [](SessionState& state) { state.gain = 2; });
    const SubcommandResult result =
        runSubcommandIn(world, "config", {"set", "scan_type", "self-calibration"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "kvtool36 config: a self-calibration scan needs gain 1; the gain stored is 2\n");
}

// `config show` of `world`, each line "name value".
std::vector<std::string> shownLines(BenchWorld& world) {
    const SubcommandResult shown = runSubcommandIn(world, "config", {"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return linesOf(shown.out);
}

// Every value `config show` prints, given back to `config set` on another
// file, is taken as it is: stored and shown the same, and the file written
// the same, whatever configuration it was read from.
TEST(ConfigCommand, EveryValueShownIsTakenBackUnchanged) {
    const struct {
        const char* name;
        const char* value;  // as a script first sets it
        const char* shown;  // as stored and shown
    } cases[] = {
        {"port", "COM2:", "COM2:"},
        {"baud_rate", "300", "300"},
        {"input_buffer_size", "32767", "32767"},
        {"channel", "7", "7"},
        {"control_code", "15", "15"},
        {"gain", "128", "128"},
        {"averaging", "32768", "32768"},
        {"filter_hz", "4", "4"},
        {"polarity", "unipolar", "unipolar"},
        {"word_length", "16", "16"},
        // each rate on its code: 1027 Hz runs at 1027.96 Hz
        {"sample_rate_hz", "1027", "1027.961"},
        {"sample_rate_hz", "10", "10.00064"},
        {"sample_rate_hz", "312.5", "315.0202"},
        {"sample_rate_hz", "1000", "976.5625"},
        {"scan_type", "self-calibration", "self-calibration"},
        {"single_channel", "5:15", "5:15"},
        {"scan_channel_5", "0-15", "0-15"},
        {"scan_channel_1", "off", "off"},
        // on the interval clock's grid, every digit of it
        {"scan_interval", "0.1004", "0.100352"},
        {"scan_interval", "4233", "4232.999936"},
        {"scan_interval", "1.5", "1.499904"},
        {"scan_interval", "123.456789", "123.456768"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        BenchWorld first;
        const SubcommandResult set = runSubcommandIn(first, "config", {"set", c.name, c.value});
        ASSERT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(set.out, std::string(c.name) + " " + c.shown + "\n");
        const std::string written = fileText(first.session.configPath);

        // The shown value, given to a file that holds another one.
        BenchWorld second;
        const SubcommandResult again = runSubcommandIn(second, "config", {"set", c.name, c.shown});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, set.out);
        EXPECT_EQ(fileText(second.session.configPath), written);
        EXPECT_EQ(shownLines(second), shownLines(first));
    }
}

// Several stored configurations: `config show`, then every field it printed
// set in its order on a file of the defaults, gives the same show and the
// same file, byte for byte.
TEST(ConfigCommand, ShowThenSetEveryFieldGivesTheSameFile) {
    const std::vector<std::vector<std::pair<std::string, std::string>>> configurations = {
        {},
        {{"baud_rate", "300"},
         {"sample_rate_hz", "1027"},
         {"scan_type", "normal"},
         {"scan_channel_0", "0-15"},
         {"scan_channel_3", "2-9"},
         {"scan_interval", "150"}},
        {{"port", "COM2:"},
         {"averaging", "64"},
         {"filter_hz", "40"},
         {"polarity", "unipolar"},
         {"word_length", "16"},
         {"scan_type", "self-calibration"},
         {"scan_channel_2", "off"},
         {"scan_interval", "60"}},
        {{"gain", "16"},
         {"channel", "2"},
         {"control_code", "9"},
         {"input_buffer_size", "4096"},
         {"sample_rate_hz", "312.5"},
         {"single_channel", "4:12"},
         {"scan_interval", "0.1"}},
    };
    for (std::size_t index = 0; index < configurations.size(); ++index) {
        SCOPED_TRACE("configuration " + std::to_string(index));
        BenchWorld stored;
        for (const auto& [name, value] : configurations[index]) {
            const SubcommandResult set = runSubcommandIn(stored, "config", {"set", name, value});
            ASSERT_EQ(set.status, 0) << name << " " << value << ": " << set.err;
        }
        if (configurations[index].empty()) {
            ASSERT_EQ(runSubcommandIn(stored, "config", {"set", "channel", "7"}).status, 0);
        }
        const std::vector<std::string> shown = shownLines(stored);
        ASSERT_EQ(shown.size(), 20u);

        BenchWorld copy;
        for (const std::string& line : shown) {
            const auto blank = line.find(' ');
            const SubcommandResult set = runSubcommandIn(
                copy, "config", {"set", line.substr(0, blank), line.substr(blank + 1)});
            EXPECT_EQ(set.status, 0) << line << ": " << set.err;
            EXPECT_EQ(set.out, line + "\n");
        }
        EXPECT_EQ(shownLines(copy), shown);
        EXPECT_EQ(fileText(copy.session.configPath), fileText(stored.session.configPath));
    }
}

// The scan type and the gain are one pair: self-calibration needs gain 1,
// whichever of the two is set last; the file stays as it was.
TEST(ConfigCommand, TheScanTypeAndTheGainAreCheckedAsAPair) {
    const struct {
        std::function<void(SessionState&)> stored;
        const char* name;
        const char* value;
        const char* refusal;
    } cases[] = {
        {[](SessionState& s) { s.gain = 2; }, "scan_type", "self-calibration",
         "a self-calibration scan needs gain 1; the gain stored is 2"},
        {[](SessionState& s) { s.scanType = 2; }, "gain", "2",
         "the gain must be 1 while the scan type stored is self-calibration, not 2 (config set "
         "scan_type normal or single first)"},
        {[](SessionState& s) { s.scanType = 2; }, "gain", "128",
         "the gain must be 1 while the scan type stored is self-calibration, not 128 (config set "
         "scan_type normal or single first)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        BenchWorld world;
        writeConfiguration(world, c.stored);
        const std::string before = fileText(world.session.configPath);
        const SubcommandResult result = runSubcommandIn(world, "config", {"set", c.name, c.value});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, std::string("kvtool36 config: ") + c.refusal + "\n");
        EXPECT_EQ(fileText(world.session.configPath), before);
    }
    // The other way round, each is taken.
    BenchWorld world;
    writeConfiguration(world, [](SessionState& s) { s.scanType = 2; });
    EXPECT_EQ(runSubcommandIn(world, "config", {"set", "gain", "1"}).status, 0);
    EXPECT_EQ(runSubcommandIn(world, "config", {"set", "scan_type", "normal"}).status, 0);
    EXPECT_EQ(runSubcommandIn(world, "config", {"set", "gain", "4"}).status, 0);
}

// What `config show` prints is what the other subcommands would run with: a
// file that is there but cannot be used is refused with the line and field.
TEST(ConfigCommand, ShowOfAFileThatCannotBeUsedEndsWithStatusTwoAndTheLineAndField) {
    BenchWorld world;
    std::ofstream(world.session.configPath, std::ios::binary) << OUT_OF_LIMITS_FILE;
    const SubcommandResult result = runSubcommandIn(world, "config", {"show"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kvtool36: the configuration file " + world.session.configPath +
                              " can't be used: line 2, field 4 (input_buffer_size): 40000 is not "
                              "1 to 32767\n");
    // No file yet: the defaults, and the note that says so.
    std::filesystem::remove(world.session.configPath);
    const SubcommandResult missing = runSubcommandIn(world, "config", {"show"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_NE(missing.out.find("\nchannel 7\n"), std::string::npos) << missing.out;
    EXPECT_NE(missing.err.find("there is no " + world.session.configPath + " yet"),
              std::string::npos)
        << missing.err;
}

// Covers no argument at all, an unknown word, show with an argument too many and set without its
// value. None of them may create the file.
TEST(ConfigCommand, ArgumentsOtherThanShowOrSetAreAUsageError) {
    // The first element spells out its type because the bare lists after it cannot give the loop
    // one.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"list"}, {"show", "channel"}, {"set", "channel"}}) {
        BenchWorld world;
        const SubcommandResult result = runSubcommandIn(world, "config", arguments);
        EXPECT_EQ(result.status, 2);
        // rfind with position 0 only looks at the start, so this checks the prefix and leaves the
        // rest of the message open.
        EXPECT_EQ(result.err.rfind("kvtool36 config: ", 0), 0u) << result.err;
        EXPECT_FALSE(std::filesystem::exists(world.session.configPath));
    }
}

}  // namespace
}  // namespace kvtool::testing
