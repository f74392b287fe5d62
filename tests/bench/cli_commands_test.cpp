// The subcommands info, dac, output and calibrate against the emulator in
// virtual time: what they print, what they send, their statuses and their
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli_fixture.h"
#include "datalog/log_row.h"
#include "link/tokens.h"
#include "module/dac_table.h"
#include "module/module_settings.h"
#include "module/sign_on.h"

namespace kvtool::testing {
namespace {

// The settings differ from the defaults (channel 3 instead of 7, 2400 baud instead of 9600), so a
// run that ignored the configuration file would fail the comparison.
TEST(InfoCommand, PrintsVersionsInputsChecksumAndSettingsInForce) {
    EmulatorOptions options;
    options.signal.firmwareVersion = 17;
    // Printed in decimal: 0xA5 is 10 * 16 + 5 = 165.
    options.signal.digitalInputs = 0xA5;
    BenchWorld world(options);
    writeConfiguration(world, [](SessionState& state) {
        state.portName = "COM2:";
        state.baudIndex = 2;  // 2400
        state.gain = 8;
        state.channel = 3;
        state.extCode = 4;
        state.polarityCode = POLARITY_UNIPOLAR;
    });
    // The configuration only names COM2:; this says which device stands behind the name, and the
    // test checks below that this device was opened.
    world.session.devices.com2 = "/dev/ttyUSB1";
    const SubcommandResult result = runSubcommandIn(world, "info", {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> expected = {
        std::string("kvtool36 version: ") + KV_VERSION,
        "firmware version: 17",
        "digital inputs: 165",
        "checksum agreement: yes",
        "port: COM2: /dev/ttyUSB1",
        "baud: 2400",
        "input buffer: 512 bytes",
        "channel: 3",
        "external code: 4",
        "gain: 8",
        "word length: 24 bits",
        "polarity: unipolar",
        "sample rate: 10.00064 Hz",
        "averaging: 1",
        "filter: 2 (400 Hz)",
    };
    const std::vector<std::string> lines = linesOf(result.out);
    // Fatal on purpose: the next line builds a range of expected.size() lines, which would run
    // past the end if fewer were printed. Lines after the expected ones are allowed.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    // Signed on at the configured speed on the configured port, and let go.
    EXPECT_EQ(world.port.device(), "/dev/ttyUSB1");
    // Only the last speed counts, so speeds the host may have set earlier do not matter here.
    EXPECT_EQ(world.hostSpeeds().back(), 2400);
    EXPECT_FALSE(world.port.isOpen());
}

// Without a file the run still succeeds: the note about the defaults goes to the error stream, the
// settings to the output. The last check makes sure that merely reading the settings does not
// create a file.
TEST(InfoCommand, MissingConfigurationMeansTheDefaultsAndIsNeverWritten) {
    BenchWorld world;
    const SubcommandResult result = runSubcommandIn(world, "info", {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "kvtool36: there is no " + world.session.configPath +
                              " yet: the program's defaults are used (the screens store one "
                              "when you save on leaving, kvtool36 config set NAME VALUE "
                              "stores one setting)\n");
    EXPECT_NE(result.out.find("\nport: COM1: /dev/ttyS0\nbaud: 9600\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nchannel: 7\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(world.session.configPath));
}

// A line that changes the byte after the digital inputs' token: the host
// counts another value than the module sent.
class OneBitFlipPort : public ForwardingPort {
  public:
    using ForwardingPort::ForwardingPort;
    // Hands on the wrapped port's bytes and inverts the lowest bit of the one that follows the
    // token. A module value of 90 (0x5A) so reaches the host as 91 (0x5B), the number the test
    // looks for. A call that yields no byte changes nothing, so the flip stays armed until the
    // value arrives.
    std::optional<std::uint8_t> takeByte() override {
        std::optional<std::uint8_t> byte = ForwardingPort::takeByte();
        if (byte && flipNext_) {
            flipNext_ = false;
            flipped_ = true;
            return static_cast<std::uint8_t>(*byte ^ 1);
        }
        // The token itself passes unchanged and only arms the flip. Once flipped_ is set it is
        // never armed again, so exactly one byte of the run is changed, even if the same byte
        // value turns up later.
        if (byte && *byte == TOKEN_DIGITAL_IN && !flipped_) flipNext_ = true;
        return byte;
    }

  private:
    bool flipNext_ = false;
    bool flipped_ = false;
};

// Calls runSubcommand directly because the altering port has to sit between the program and the
// emulator's port. The report is still printed with its wrong value and a "no"; the failure shows
// in status 1 and in the last line of the error stream.
TEST(InfoCommand, ChecksumThatDisagreesSaysNoAndFails) {
    BenchWorld world;
    OneBitFlipPort line(world.port);
    std::ostringstream out;
    std::ostringstream err;
    SubcommandWorld subcommandWorld{world.device(), line, {}, world.session.configPath, out, err};
    EXPECT_EQ(runSubcommand(subcommandWorld, "info", {}), 1);
    EXPECT_NE(out.str().find("digital inputs: 91\nchecksum agreement: no\n"), std::string::npos)
        << out.str();
    EXPECT_EQ(linesOf(err.str()).back(), "kvtool36: Checksum error");
}

// Lets a case in a table describe its faults in place: the callback edits the plan inside
// otherwise default options.
EmulatorOptions withFaults(const std::function<void(FaultPlan&)>& plan) {
    EmulatorOptions options;
    plan(options.faults);
    return options;
}

// Both faults strike after the module has answered the sign-on, so the message must name the later
// failure and not the sign-on's. The checksum line must be missing, because the report never got
// that far.
TEST(SubcommandFailures, AFailureAfterTheSignOnEndsWithTheReportsMessage) {
    struct Case {
        const char* name;
        EmulatorOptions options;
        std::string firstLine;
    };
    const Case cases[] = {
        {"no version reply", withFaults([](FaultPlan& f) {
             f.replies.push_back({TOKEN_VERSION, 1});
         }),
         "kvtool36: Serial port time-out"},
        {"device vanishes after the sign-on",
         withFaults([](FaultPlan& f) { f.vanishAfterExchanges = 12; }),
         "kvtool36: Serial port failure: /dev/ttyS0: device disconnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, so that the fault plan starts from its beginning and no state
        // of the module carries over.
        BenchWorld world(c.options);
        writeConfiguration(world, [](SessionState&) {});
        const SubcommandResult result = runSubcommandIn(world, "info", {});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.find("checksum"), std::string::npos);
        ASSERT_FALSE(result.err.empty());
        // Only the first line is compared; further lines may follow it.
        EXPECT_EQ(linesOf(result.err).front(), c.firstLine);
        EXPECT_FALSE(world.port.isOpen());
    }
}

// Runs each subcommand against two failures: a module that never answers and a device that cannot
// be opened. Arguments are valid throughout, so the failure cannot come from the usage check,
// which would give status 2 instead of 1.
TEST(SubcommandFailures, EverySubcommandEndsWithTheSignOnsFailure) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"info", {}},
        {"dac", {"1", "1"}},
        {"output", {"1"}},
        {"calibrate", {"system"}},
        {"read", {"--count", "1"}},
        {"scan", {}},
    };
    for (const auto& [name, arguments] : commands) {
        SCOPED_TRACE(name);
        {
            BenchWorld world(withFaults([](FaultPlan& f) { f.silentAfterExchanges = 0; }));
            const SubcommandResult result = runSubcommandIn(world, name, arguments);
            EXPECT_EQ(result.status, 1);
            // The message, then what the operator can check: the line.
            const std::vector<std::string> lines = linesOf(result.err);
            // Searched for rather than expected at the front, since a note about the missing
            // configuration file may come before it: this world has none.
            const auto message = std::find(lines.begin(), lines.end(), "kvtool36: can't wake");
            ASSERT_NE(message, lines.end()) << result.err;
            // The message and three lines of advice must be the last four lines. The check is
            // fatal because message[2] and message[3] are read next.
            ASSERT_EQ(lines.end() - message, 4) << result.err;
            EXPECT_NE(message[2].find("--list-ports"), std::string::npos) << result.err;
            EXPECT_NE(message[3].find("--simulate"), std::string::npos) << result.err;
            // Looks for live rows only, so a header or other output printed before the failure
            // would not matter.
            EXPECT_TRUE(rowsOfSource(csvRowsOf(result.out), "live").empty());
        }
        {
            BenchWorld world;
            // Far more failures than one run needs, so that a repeated attempt to open the port
            // fails as well.
            world.port.failNextOpens(1000, PortFailureKind::NoDevice);
            const SubcommandResult result = runSubcommandIn(world, name, arguments);
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find("kvtool36: can't open COM1: /dev/ttyS0: No such file or "
                                      "directory\n  There is no device by that name"),
                      std::string::npos)
                << result.err;
        }
    }
}

// Each entry breaks one rule: too many or too few arguments, a DAC output other than 1 or 2, text
// or a unit where a number belongs, an output code that is negative, fractional or above 255, and
// an unknown calibration or subcommand. The open count of 0 shows that arguments are checked
// before the port is touched.
TEST(SubcommandUsage, WrongArgumentsEndWithStatusTwoBeforeTheLineIsOpened) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"info", {"extra"}},     {"dac", {"1"}},          {"dac", {"3", "1.0"}},
        {"dac", {"0", "1.0"}},   {"dac", {"1", "volts"}}, {"dac", {"1", "2.5V"}},
        {"output", {"256"}},     {"output", {"-1"}},      {"output", {"1.5"}},
        {"calibrate", {"gain"}}, {"calibrate", {}},       {"frobnicate", {}},
    };
    for (const auto& [name, arguments] : cases) {
        // Two entries have no arguments, so the first one may only be read when it exists.
        SCOPED_TRACE(name + " " + (arguments.empty() ? "" : arguments[0]));
        BenchWorld world;
        const SubcommandResult result = runSubcommandIn(world, name, arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("Subcommands"), std::string::npos) << result.err;
        EXPECT_EQ(world.port.openCount(), 0);
        EXPECT_TRUE(result.out.empty());
    }
}

TEST(DacCommand, LoadsTheOutputAfterTheSignOnsTable) {
    struct Case {
        std::string output;
        std::string volts;
        int selectCode;
        std::uint16_t value;
        std::string line;
        bool clamp = false;
    };
    const Case cases[] = {
        {"1", "2.5", 5, 2500, "dac 1: 2.5 V (value 2500)"},
        {"2", "10", 6, 10000, "dac 2: 10 V (value 10000)"},
        {"1", "0.001", 5, 1, "dac 1: 0.001 V (value 1)"},
        {"2", "12", 6, 10000, "dac 2: 10 V (value 10000)", true},
        {"1", "-3", 5, 1, "dac 1: 0.001 V (value 1)", true},
        // the fraction of a value does not reach the line: the volts said
        // are those of the value sent
        {"1", "0.0015", 5, 1, "dac 1: 0.001 V (value 1)"},
        {"2", "2.5555", 6, 2555, "dac 2: 2.555 V (value 2555)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        BenchWorld world;
        const std::size_t mark = world.mark();
        std::vector<std::string> arguments = {c.output, c.volts};
        if (c.clamp) arguments.push_back("--clamp");
        const SubcommandResult result = runSubcommandIn(world, "dac", arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.line + "\n");
        letTheLineSettle(world);
        EXPECT_EQ(world.emulator.dacCount(c.selectCode), c.value);
        // The value's frames come last, after the channel selection.
        const Bytes sent = world.hostBytes(mark);
        const Bytes tail =
            joined({frame(TOKEN_DAC_SELECT, c.selectCode), frame(TOKEN_DAC_DATA, c.value % 256),
                    frame(TOKEN_DAC_DATA, c.value / 256)});
        ASSERT_GE(sent.size(), tail.size());
        EXPECT_EQ(Bytes(sent.end() - static_cast<long>(tail.size()), sent.end()), tail);
    }
}

// The dashboard sets an output through the same call and reports the volts
// of the table: the value kept is the one the module was sent.
TEST(DacCommand, TheTableKeepsTheValueSentForTheDashboardToReport) {
    BenchWorld world;
    signOn(world.session);
    programDacs(world.session);
    setDacVolts(world.session, 1, 0.0015);
    letTheLineSettle(world);
    setDacVolts(world.session, 2, 2.5555);
    letTheLineSettle(world);
    const SessionState& state = world.state();
    EXPECT_EQ(state.dacValues[1], 1.0f);
    EXPECT_EQ(state.dacValues[2], 2555.0f);
    EXPECT_EQ(world.emulator.dacCount(5), 1);
    EXPECT_EQ(world.emulator.dacCount(6), 2555);
    EXPECT_EQ(dacVoltsOfValue(state, state.dacValues[1]), 0.001f);
    EXPECT_EQ(dacVoltsOfValue(state, state.dacValues[2]), 2.555f);
}

// Without --clamp the same kind of voltage is an error. 0.0009 and 10.001 lie just outside the two
// limits, so a check that rounded first would let them through.
TEST(DacCommand, AVoltageOutsideTheLimitsIsRefusedBeforeTheLine) {
    for (const char* volts : {"11", "-1", "0.0009", "10.001"}) {
        SCOPED_TRACE(volts);
        BenchWorld world;
        const SubcommandResult result = runSubcommandIn(world, "dac", {"1", volts});
        EXPECT_EQ(result.status, 2);
        // The message repeats the voltage as it was typed, so 0.0009 must not come back in another
        // format.
        EXPECT_EQ(result.err, std::string("kvtool36 dac: VOLTS must be from 0.001 to 10 V, not ") +
                                  volts + " (--clamp holds it to the nearest limit)\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(world.port.openCount(), 0);
    }
}

TEST(OutputCommand, SendsTheOutputCodeFrame) {
    BenchWorld world;
    const SubcommandResult result = runSubcommandIn(world, "output", {"165"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "output: 165\n");
    letTheLineSettle(world);
    EXPECT_EQ(world.emulator.outputCode(), 165);
    const Bytes sent = world.hostBytes();
    // A frame is three bytes long, and the output code's must be the last one sent.
    EXPECT_EQ(Bytes(sent.end() - 3, sent.end()), frame(TOKEN_SET_OUTPUT, 165));
}

// The offset and full-scale calibrations run on the configured channel 3. The system calibration
// ignores that channel and does the offset on channel 7 and then the full scale on channel 6, but
// keeps the configured external code 2, giving the arguments 7 * 16 + 2 = 114 and 6 * 16 + 2 = 98.
TEST(CalibrateCommand, RunsTheCalibrationsOfTheKeysEachARow) {
    struct Case {
        std::string kind;
        std::vector<std::pair<int, int>> calibrationFrames;  // in order
        std::vector<std::string> rowStarts;                  // source,scan,channel,control
    };
    // Channel 3, external code 2: 3 * 16 + 2 = 50.
    const Case cases[] = {
        {"offset", {{TOKEN_OFFSET_CAL, 50}}, {"offset calibration,,3,2,"}},
        {"full-scale", {{TOKEN_FULL_SCALE_CAL, 50}}, {"full-scale calibration,,3,2,"}},
        {"system",
         {{TOKEN_OFFSET_CAL, 7 * 16 + 2}, {TOKEN_FULL_SCALE_CAL, 6 * 16 + 2}},
         {"offset calibration,,7,2,", "full-scale calibration,,6,2,"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        BenchWorld world;
        writeConfiguration(world, [](SessionState& state) {
            state.channel = 3;
            state.extCode = 2;
        });
        const SubcommandResult result = runSubcommandIn(world, "calibrate", {c.kind});
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = linesOf(result.out);
        // One header line and one row for each calibration, no more.
        ASSERT_EQ(lines.size(), c.rowStarts.size() + 1) << result.out;
        // csvHeaderLine() ends with a line end, which the split lines no longer have.
        EXPECT_EQ(lines[0], csvHeaderLine().substr(0, csvHeaderLine().size() - 1));
        for (std::size_t i = 0; i < c.rowStarts.size(); ++i) {
            // After the time: the source, no scan, the channel and code it ran on.
            EXPECT_EQ(lines[i + 1].substr(lines[i + 1].find(',') + 1, c.rowStarts[i].size()),
                      c.rowStarts[i]);
        }
        const Bytes sent = world.hostBytes();
        std::size_t from = 0;
        for (const auto& [token, argument] : c.calibrationFrames) {
            // Each search starts behind the frame found before it, so the frames must appear in
            // the listed order and not just somewhere in the traffic.
            const auto at = findBytes(sent, frame(token, argument), from);
            ASSERT_TRUE(at.has_value()) << token << " " << argument;
            from = *at + 3;
        }
        // The search goes on behind the last calibration frame. A selection of channel 3 sent
        // before the calibrations would not count; it has to be sent again after them.
        if (c.kind == "system") {
            // The operator's channel is selected again afterwards.
            EXPECT_TRUE(findBytes(sent, frame(TOKEN_SET_CHANNEL, 50), from).has_value());
        }
    }
}

// Both runs share one world, so the second meets the module in the state in which the first left
// it. It would fail if the first kept the port or left the link unusable.
TEST(Subcommands, OneAfterAnotherSignOnToTheSameModule) {
    BenchWorld world;
    EXPECT_EQ(runSubcommandIn(world, "output", {"1"}).status, 0);
    const SubcommandResult second = runSubcommandIn(world, "info", {});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("checksum agreement: yes"), std::string::npos);
}

}  // namespace
}  // namespace kvtool::testing
