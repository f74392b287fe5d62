#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtool {
namespace {

// One accepted command line with the values expected after it; options the line does not name are
// expected at their defaults.
struct AcceptedCase {
    std::vector<std::string> arguments;
    std::string com1;
    std::string com2;
    bool simulate;
    bool help;
    bool version;
};

// Covers both spellings of a path, options in either order and a repeated "--com1", where the last
// path wins.
TEST(CommandLine, AcceptsEveryOptionAndKeepsDefaultsOtherwise) {
    const AcceptedCase cases[] = {
        {{}, "/dev/ttyS0", "/dev/ttyS1", false, false, false},
        {{"--com1", "/dev/ttyUSB0"}, "/dev/ttyUSB0", "/dev/ttyS1", false, false, false},
        {{"--com2", "/dev/pts/7"}, "/dev/ttyS0", "/dev/pts/7", false, false, false},
        {{"--com1=/dev/a", "--com2=/dev/b"}, "/dev/a", "/dev/b", false, false, false},
        {{"--com2", "/dev/b", "--com1", "/dev/a", "--simulate"},
         "/dev/a",
         "/dev/b",
         true,
         false,
         false},
        {{"--com1", "/dev/first", "--com1", "/dev/second"},
         "/dev/second",
         "/dev/ttyS1",
         false,
         false,
         false},
        {{"--help"}, "/dev/ttyS0", "/dev/ttyS1", false, true, false},
        {{"-h"}, "/dev/ttyS0", "/dev/ttyS1", false, true, false},
        {{"--version"}, "/dev/ttyS0", "/dev/ttyS1", false, false, true},
    };
    for (const AcceptedCase& c : cases) {
        const ParsedCommandLine parsed = parseCommandLine(c.arguments);
        // Adds the argument list to a failure message, since the rows share the same checks.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_TRUE(parsed.ok()) << parsed.error;
        EXPECT_EQ(parsed.options.com1Device, c.com1);
        EXPECT_EQ(parsed.options.com2Device, c.com2);
        EXPECT_EQ(parsed.options.simulate, c.simulate);
        EXPECT_EQ(parsed.options.help, c.help);
        EXPECT_EQ(parsed.options.version, c.version);
    }
}

// Compares whole messages, so a change of wording in the parser must be made here too. Parsing
// ends at the first bad word: in "--simulate reed --count 3" the complaint is about "reed", and
// "--count" is never looked at.
TEST(CommandLine, RefusesUnknownOptionsAndMissingPathsWithTheReason) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"/dev/ttyS0"}, "unknown subcommand '/dev/ttyS0'"},
        {{"--simulate", "reed", "--count", "3"}, "unknown subcommand 'reed'"},
        {{"--simulate", "plot", "log.csv", "--output", "p.svg"},
         "plot comes first, with no options before it: kvtool36 plot LOG.csv --output FILE.svg"},
        {{"--simulate", "-x"}, "unknown option '-x'"},
        {{"--com1"}, "--com1 needs a device path"},
        {{"--com2"}, "--com2 needs a device path"},
        {{"--com1="}, "--com1 needs a device path"},
        {{"--com1", ""}, "--com1 needs a device path"},
        {{"--com1", "--simulate"}, "--com1 needs a device path"},
        {{"--com12", "/dev/x"}, "unknown option '--com12'"},
    };
    for (const auto& [arguments, reason] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const ParsedCommandLine parsed = parseCommandLine(arguments);
        EXPECT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error, reason);
    }
}

// Follows one mixed line: "dac" becomes the subcommand, "1" and "-2.5" go to its arguments in that
// order, and the options before, between and after them are taken out for the program.
TEST(CommandLine, ASubcommandTakesTheArgumentsAfterItAndTheProgramsOptionsAnywhere) {
    const ParsedCommandLine parsed = parseCommandLine(
        {"--com1", "/dev/ttyUSB0", "dac", "1", "--simulate", "-2.5", "--config=lab.cfg"});
    // Stops here on a refused line, as the checks below would only add noise.
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.options.subcommand, "dac");
    EXPECT_EQ(parsed.options.subcommandArguments, (std::vector<std::string>{"1", "-2.5"}));
    EXPECT_TRUE(parsed.options.simulate);
    EXPECT_EQ(parsed.options.com1Device, "/dev/ttyUSB0");
    EXPECT_EQ(parsed.options.configPath, "lab.cfg");

    // Behind a subcommand an unknown option is no error for this parser; it is passed on for the
    // subcommand to judge.
    const ParsedCommandLine info = parseCommandLine({"info", "--bogus", "x"});
    ASSERT_TRUE(info.ok()) << info.error;
    EXPECT_EQ(info.options.subcommandArguments, (std::vector<std::string>{"--bogus", "x"}));
    // An empty command line is valid and leaves the subcommand empty, which means the screens.
    EXPECT_EQ(parseCommandLine({}).options.configPath, "KVTOOL36.CFG");
    EXPECT_TRUE(parseCommandLine({}).options.subcommand.empty());
}

TEST(CommandLine, LogTakesAFilePath) {
    EXPECT_EQ(parseCommandLine({"--log", "run.csv"}).options.logFile, "run.csv");
    // The path is taken whole after the "=", comma included.
    EXPECT_EQ(parseCommandLine({"--log=/tmp/a,b.csv", "--simulate"}).options.logFile,
              "/tmp/a,b.csv");
    EXPECT_TRUE(parseCommandLine({}).options.logFile.empty());
    // Three ways to leave the path out: no next word, nothing after "=", and another option where
    // the path should be. Spelling out the first element's type lets the loop work out the type of
    // the list.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--log"}, {"--log="}, {"--log", "--simulate"}}) {
        EXPECT_EQ(parseCommandLine(arguments).error, "--log needs a file path");
    }
}

// Searches the joined text, which also holds the parts supplied by the publishing and subcommand
// code. Looking for fragments leaves the layout free to change.
TEST(CommandLine, UsageNamesEveryOption) {
    const std::string usage = usageText();
    for (const char* option :
         {"--com1 PATH", "--com2 PATH", "--simulate", "--log FILE", "--help", "--version",
          "--config FILE", "read", "scan", "info", "dac OUTPUT VOLTS", "output CODE",
          "calibrate offset|full-scale|system", "plot LOG.csv --output FILE.svg"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // The version is one line, closed by a newline.
    EXPECT_EQ(versionText(), std::string("kvtool36 ") + KV_VERSION + "\n");
}

}  // namespace
}  // namespace kvtool

namespace kvtool {
namespace {

TEST(CommandLine, TheSimulatedSignalComesWithSimulateOnly) {
    const ParsedCommandLine sine =
        parseCommandLine({"--simulate", "--sine", "20:0.001", "noise", "--noise=5uV"});
    ASSERT_TRUE(sine.ok()) << sine.error;
    EXPECT_TRUE(sine.options.signalGiven);
    EXPECT_DOUBLE_EQ(sine.options.simulatedSignal.sineHz, 20.0);
    EXPECT_DOUBLE_EQ(sine.options.simulatedSignal.sineVolts, 0.001);
    // 5 uV over a bipolar count of 10 V / 2^24.
    EXPECT_NEAR(sine.options.simulatedSignal.noiseCounts, 5e-6 / (10.0 / 16777216.0), 1e-9);
    EXPECT_EQ(sine.options.subcommand, "noise");
    EXPECT_TRUE(sine.options.subcommandArguments.empty());

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--sine", "20:0.001", "read"},
         "--sine and --noise set the built-in emulator's signal: "
         "add --simulate"},
        {{"--simulate", "--noise", "loud"}, "bad value for --noise: loud"},
        {{"--simulate", "--sine", "20"}, "bad value for --sine: 20"},
        {{"--simulate", "--sine"}, "--sine needs HZ:VOLTS"},
    };
    for (const auto& [arguments, error] : refused) {
        EXPECT_EQ(parseCommandLine(arguments).error, error);
    }
}

}  // namespace
}  // namespace kvtool
