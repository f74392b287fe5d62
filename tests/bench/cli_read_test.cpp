// kvtool36 read against the emulator in virtual time: the rows and their
// values, the count and the duration, Ctrl-C, the failures, and a device that
// vanishes and comes back under --reconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <vector>

#include "cli/row_output.h"
#include "cli_fixture.h"
#include "core/control_flow.h"
#include "datalog/log_row.h"
#include "link/tokens.h"

namespace kvtool::testing {
namespace {

// Channel 7 (the start channel) carries `volts` without noise.
EmulatorOptions steadyChannel7(double volts) {
    EmulatorOptions options;
    // Without noise a given voltage converts to one fixed count, which lets the tests compare
    // whole rows and exact counts.
    options.signal.noiseCounts = 0.0;
    options.signal.setChannelVolts(7, volts);
    return options;
}

// Counts requests in the bytes the host sent, whether or not they were answered, so a test can set
// it against the rows written and find a reading that was dropped or asked for in excess.
int conversionsRequested(const BenchWorld& world) {
    return countFrames(world.hostBytes(), frame(TOKEN_GET_CONV, 0));
}

// A --log file that keeps its rows.
class RecordingLog : public DataLog {
  public:
    // Rows are kept without a header. A test puts csvHeaderLine() in front before calling
    // csvRowsOf, which always drops the first line and would otherwise lose a row.
    void record(const LogRow& row) override { lines += csvLine(row); }
    std::string lines;
};

// Runs the same three readings with and without --calibration-rows: the option may add two rows to
// the output but must change neither the readings nor what the log receives.
TEST(ReadCommand, WritesExactlyTheReadingsAskedForAfterTheSystemCalibration) {
    // 1.25 V bipolar: (1.25 + 5) / 10 * 2^24 = 10485760 counts.
    const std::vector<std::string> reading = {
        "live", "", "7", "0", "10485760", "1.250000", "1", "24", "bipolar", "10.00064", "1", ""};
    for (const bool calibrationRows : {false, true}) {
        SCOPED_TRACE(calibrationRows ? "--calibration-rows" : "readings only");
        BenchWorld world(steadyChannel7(1.25));
        std::vector<std::string> arguments = {"--count", "3"};
        if (calibrationRows) arguments.push_back("--calibration-rows");
        RecordingLog log;
        const SubcommandResult result = runSubcommandIn(world, "read", arguments, {.log = &log});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, csvHeaderLine().size()), csvHeaderLine());
        const auto rows = csvRowsOf(result.out);
        // Index of the first reading: the two calibration rows come before it when they are asked
        // for.
        const std::size_t first = calibrationRows ? 2 : 0;
        ASSERT_EQ(rows.size(), first + 3) << result.out;
        if (calibrationRows) {
            EXPECT_EQ(rows[0][SOURCE], "offset calibration");
            EXPECT_EQ(rows[1][SOURCE], "full-scale calibration");
        }
        for (std::size_t i = first; i < rows.size(); ++i) {
            // The time field is left out because it differs from row to row; the other twelve
            // fields, down to the empty message, must match exactly.
            EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 1, rows[i].end()), reading);
        }
        // The log has the sign-on's calibrations either way.
        EXPECT_EQ(csvRowsOf(csvHeaderLine() + log.lines).size(), 5u) << log.lines;
        // The count limits the requests and not just the rows: no fourth conversion may be started
        // and then thrown away.
        EXPECT_EQ(conversionsRequested(world), 3);
        EXPECT_FALSE(world.port.isOpen());
    }
}

TEST(ReadCommand, AReceiveBufferTooSmallForOneReplyIsNamedAsTheCause) {
    BenchWorld world(steadyChannel7(1.25));
    // The sign-on's three-byte echo fits; a 24-bit reading's four bytes do not.
    writeConfiguration(world, [](SessionState& state) { state.inputBufferSize = 3; });
    // The buffer size reaches the run through the configuration file, so the file has to be
    // written first. The sign-on still succeeds, which puts the failure at the first reading.
    const SubcommandResult result = runSubcommandIn(world, "read", {"--count", "1"});
    EXPECT_EQ(result.status, 1);
    // Just the last line of standard error is compared, so other messages may come before the
    // cause.
    EXPECT_EQ(linesOf(result.err).back(),
              "kvtool36: Receive buffer too small: a reply of 4 bytes needs a buffer of at least "
              "that, the one set is 3");
}

TEST(ReadCommand, TheLogFileTakesTheSameRows) {
    BenchWorld world(steadyChannel7(1.25));
    RecordingLog log;
    const SubcommandResult result =
        runSubcommandIn(world, "read", {"--count", "2", "--calibration-rows"}, {.log = &log});
    EXPECT_EQ(result.status, 0) << result.err;
    // The texts can be equal only because --calibration-rows is given: the log takes the
    // calibration rows in any case, the output takes them on request.
    EXPECT_EQ(csvHeaderLine() + log.lines, result.out);
    EXPECT_EQ(rowsOfSource(csvRowsOf(result.out), "live").size(), 2u);
}

// A --log file whose disk fills up after `kept` rows.
class FillingLog : public DataLog {
  public:
    explicit FillingLog(int kept) : kept_(kept) {}
    // With `kept` at 3, rows one to three pass and the fourth sets the failure. Later rows are
    // still accepted but leave the first failure text as it is.
    void record(const LogRow&) override {
        if (++rows_ > kept_ && failure_.empty()) failure_ = "the log file lab.csv: No space left";
    }
    // Hands the failure out once and returns an empty string before and after. The text itself
    // stays in `failure_`, so record() does not raise it again.
    std::string takeFailure() override {
        if (told_ || failure_.empty()) return {};
        told_ = true;
        return failure_;
    }

  private:
    int kept_;
    int rows_ = 0;
    std::string failure_;
    bool told_ = false;
};

TEST(ReadCommand, AFailedLogWriteIsToldAtOnceAndTheReadingsGoOn) {
    BenchWorld world(steadyChannel7(1.25));
    // The two calibration rows and the first reading use up the three rows, so the second
    // reading's row fails with two more readings still to come.
    FillingLog log(3);
    const SubcommandResult result = runSubcommandIn(world, "read", {"--count", "4"}, {.log = &log});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(rowsOfSource(csvRowsOf(result.out), "live").size(), 4u);
    const std::string told = "kvtool36: logging stopped: the log file lab.csv: No space left\n";
    const auto at = result.err.find(told);
    ASSERT_NE(at, std::string::npos) << result.err;
    // Searching on from just past the first match shows that the message is not repeated for the
    // later rows.
    EXPECT_EQ(result.err.find(told, at + 1), std::string::npos) << "told once: " << result.err;
}

TEST(ReadCommand, JsonLinesCarryTheSameRows) {
    BenchWorld world(steadyChannel7(1.25));
    // The count is given here as --count=2, so the joined form of an option is exercised as well.
    const SubcommandResult result =
        runSubcommandIn(world, "read", {"--count=2", "--format", "jsonl"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = linesOf(result.out);
    // Exactly one line per reading: JSON lines have no header, and the calibration rows were not
    // asked for.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.front(), '{');
        EXPECT_NE(line.find(R"("source":"live","scan":null,"channel":7,"control":0,)"
                            R"("count":10485760,"volts":1.250000,)"),
                  std::string::npos)
            << line;
    }
}

TEST(ReadCommand, DurationSetsHowLongItReads) {
    // Two runs are compared by their difference, which cancels the time the sign-on and
    // calibration take in both.
    std::size_t liveRows[2] = {};
    for (int i = 0; i < 2; ++i) {
        BenchWorld world(steadyChannel7(0.5));
        const SubcommandResult result =
            runSubcommandIn(world, "read", {"--duration", i == 0 ? "3" : "6"});
        EXPECT_EQ(result.status, 0) << result.err;
        liveRows[i] = rowsOfSource(csvRowsOf(result.out), "live").size();
        // Every reading asked for is written.
        EXPECT_EQ(static_cast<int>(liveRows[i]), conversionsRequested(world));
    }
    // A reading takes 0.1 s at 10 Hz and about 7 ms on the line: three
    // seconds more are 28 readings more.
    EXPECT_GE(liveRows[1] - liveRows[0], 27u);
    // 3 s / 0.107 s is about 28, with one reading of slack either way. The subtraction is
    // unsigned, so a longer run with fewer rows would wrap to a huge number and fail here.
    EXPECT_LE(liveRows[1] - liveRows[0], 29u);
}

TEST(ReadCommand, CtrlCEndsCleanlyWithEveryRowWritten) {
    BenchWorld world(steadyChannel7(0.5));
    // SignalAt compares with the clock's absolute reading, so the moment is given as now plus four
    // seconds.
    SignalAt device(world.device(), world.clock, world.clock.now() + 4.0);
    // With neither a count nor a duration, the signal is what ends this run.
    const SubcommandResult result = runSubcommandIn(world, "read", {}, {.device = &device});
    // The device throws EndProgram with status 130, but an interrupted read that wrote its rows
    // has to report success.
    EXPECT_EQ(result.status, 0) << result.err;
    const auto live = rowsOfSource(csvRowsOf(result.out), "live");
    EXPECT_GT(live.size(), 10u);
    // Every reading whose reply had come is there, whole; the one in progress is not.
    EXPECT_EQ(static_cast<int>(live.size()), conversionsRequested(world) - 1);
    // The output ends in a complete line ending, so the last row was not cut off by the signal.
    EXPECT_EQ(result.out.substr(result.out.size() - 2), "\r\n");
    EXPECT_FALSE(world.port.isOpen());
}

TEST(ReadCommand, AFailureEndsWithStatusOneAfterTheRowsSoFar) {
    EmulatorOptions options = steadyChannel7(0.5);
    options.faults.replies.push_back({TOKEN_GET_CONV, 4});  // the fourth reading goes unanswered
    BenchWorld world(options);
    const SubcommandResult result = runSubcommandIn(world, "read", {"--count", "10"});
    EXPECT_EQ(result.status, 1);
    // Readings one to three were answered and must survive the failure of the fourth; the other
    // six are not attempted.
    EXPECT_EQ(rowsOfSource(csvRowsOf(result.out), "live").size(), 3u);
    EXPECT_EQ(linesOf(result.err).back(), "kvtool36: Serial port time-out");
}

// A USB adapter pulled at `pulledAt` and plugged back at `backAt`: meanwhile
// the device is gone (the open finds no such device), while the module
// behind it keeps its power and its state.
class UnpluggedPort : public ForwardingPort {
  public:
    UnpluggedPort(SimulatedPort& inner, VirtualClock& clock, double pulledAt, double backAt)
        : ForwardingPort(inner), clock_(clock), pulledAt_(pulledAt), backAt_(backAt) {}

    // Failed attempts are counted too, so opens() shows how often the reconnect loop tried. A
    // refused open leaves its reason for takeFailure().
    bool open(const std::string& device, int baud, int bufferSize) override {
        ++opens_;
        if (pulled()) {
            failure_ = PortFailure{PortFailureKind::NoDevice, device, "No such file or directory"};
            return false;
        }
        // A successful return of the device clears the mark, otherwise isOpen() and the transfers
        // would go on treating the new connection as dead.
        goneSeen_ = false;
        return ForwardingPort::open(device, baud, bufferSize);
    }
    // Does not look at the clock: the port still counts as open after the pull until a send, a
    // wait or a take notices it through gone().
    bool isOpen() const override { return !goneSeen_ && ForwardingPort::isOpen(); }
    bool sendByte(std::uint8_t byte) override { return !gone() && ForwardingPort::sendByte(byte); }
    std::int32_t bytesWaiting() override { return gone() ? 0 : ForwardingPort::bytesWaiting(); }
    std::optional<std::uint8_t> takeByte() override {
        return gone() ? std::nullopt : ForwardingPort::takeByte();
    }
    std::optional<PortFailure> takeFailure() override {
        // The simulated unplugging is reported before the inner port's own failures, and the
        // exchange empties it so that it is reported once.
        if (failure_) return std::exchange(failure_, std::nullopt);
        return ForwardingPort::takeFailure();
    }

    int opens() const { return opens_; }

  private:
    // The pull time belongs to the gap and the return time does not: with 5 and 35, an open at
    // exactly 35 succeeds.
    bool pulled() const { return clock_.now() >= pulledAt_ && clock_.now() < backAt_; }
    // The first look after the pull closes the device and records it.
    bool gone() {
        // Once the loss has been seen, this stays true even after the adapter is back, until
        // open() succeeds: an old connection does not revive by itself. If nothing looked during
        // the gap, the loss goes unnoticed.
        if (!pulled() || goneSeen_) return goneSeen_ || pulled();
        goneSeen_ = true;
        ForwardingPort::close();
        failure_ = PortFailure{PortFailureKind::DeviceGone, "/dev/ttyS0", "device disconnected"};
        return true;
    }

    VirtualClock& clock_;
    double pulledAt_;
    double backAt_;
    bool goneSeen_ = false;
    int opens_ = 0;
    std::optional<PortFailure> failure_;
};

TEST(ReadReconnect, AVanishedDeviceIsWaitedForAndTheGapIsARowOfItsOwn) {
    BenchWorld world(steadyChannel7(0.5));
    const double start = world.clock.now();
    // Sixty readings at about 0.107 s need more than 6 s, so a pull after 5 s falls before the run
    // is complete, and the device then stays away for 30 s.
    UnpluggedPort port(world.port, world.clock, start + 5.0, start + 35.0);
    const SubcommandResult result = runSubcommandIn(
        world, "read", {"--count", "60", "--reconnect", "--calibration-rows"}, {.port = &port});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto rows = csvRowsOf(result.out);
    const auto reconnects = rowsOfSource(rows, "reconnect");
    // Many opens fail during the gap, but they must add up to a single row. The assertion stops
    // the test before the row is indexed.
    ASSERT_EQ(reconnects.size(), 1u) << result.out;
    EXPECT_EQ(reconnects[0][MESSAGE], "Serial port failure: /dev/ttyS0: device disconnected");
    EXPECT_EQ(reconnects[0][COUNT], "");
    // The count runs across the gap: readings from before and after it add up to 60, and the
    // reconnect does not start it again.
    EXPECT_EQ(rowsOfSource(rows, "live").size(), 60u);
    // Readings before the gap, then the gap, then a new sign-on's system
    // calibration and the readings after it.
    std::size_t gapAt = 0;
    while (rows[gapAt][SOURCE] != "reconnect") ++gapAt;
    // Rows 0 and 1 are the first calibration, so an index above 3 means at least two readings came
    // before the gap.
    ASSERT_GT(gapAt, 3u);
    EXPECT_EQ(rows[gapAt - 1][SOURCE], "live");
    ASSERT_GT(rows.size(), gapAt + 3);
    EXPECT_EQ(rows[gapAt + 1][SOURCE], "offset calibration");
    EXPECT_EQ(rows[gapAt + 2][SOURCE], "full-scale calibration");
    EXPECT_EQ(rows[gapAt + 3][SOURCE], "live");
    EXPECT_NE(result.err.find("kvtool36: Serial port failure: /dev/ttyS0: device disconnected; "
                              "waiting for the module\n"),
              std::string::npos)
        << result.err;
    // About one open a second while the device was away, not a spin.
    EXPECT_GE(port.opens(), 25);
    // A 30 s gap at one attempt a second gives about 30 opens, plus the first one; the range
    // leaves room for the time each attempt takes.
    EXPECT_LE(port.opens(), 40);
}

TEST(ReadReconnect, AFailureInTheSystemCalibrationLeavesTheSettingsAsConfigured) {
    // The calibration works at gain 1 on channels 7 and 6; the module falls
    // silent in the middle of it, at the first full-scale calibration.
    EmulatorOptions options;
    options.signal.noiseCounts = 0.0;
    options.signal.setChannelVolts(3, 0.5);
    // Only the first full-scale calibration goes unanswered, so the one made after the reconnect
    // can succeed and the run can finish.
    options.faults.replies.push_back({TOKEN_FULL_SCALE_CAL, 1});
    BenchWorld world(options);
    // Channel 3 and gain 8 both differ from what the calibration uses, so a setting left over from
    // the interrupted calibration would show up in the rows.
    writeConfiguration(world, [](SessionState& state) {
        state.channel = 3;
        state.gain = 8;
    });
    const SubcommandResult result = runSubcommandIn(world, "read", {"--count", "3", "--reconnect"});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto rows = csvRowsOf(result.out);
    ASSERT_EQ(rowsOfSource(rows, "reconnect").size(), 1u) << result.out;
    const auto live = rowsOfSource(rows, "live");
    ASSERT_EQ(live.size(), 3u) << result.out;
    for (const auto& row : live) {
        EXPECT_EQ((std::vector<std::string>{row[CHANNEL], row[GAIN]}),
                  (std::vector<std::string>{"3", "8"}))
            << result.out;
    }
}

TEST(ReadReconnect, WithoutReconnectTheVanishedDeviceEndsTheRun) {
    BenchWorld world(steadyChannel7(0.5));
    const double start = world.clock.now();
    // The same pull and return times as in the reconnecting run, so the different ending comes
    // from the missing option: the device's return after 35 s is not waited for.
    UnpluggedPort port(world.port, world.clock, start + 5.0, start + 35.0);
    const SubcommandResult result =
        runSubcommandIn(world, "read", {"--count", "60"}, {.port = &port});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(rowsOfSource(csvRowsOf(result.out), "reconnect").empty());
    EXPECT_EQ(linesOf(result.err).back(),
              "kvtool36: Serial port failure: /dev/ttyS0: device disconnected");
}

TEST(ReadReconnect, TheDurationHoldsAgainstAModuleThatNeverAnswers) {
    EmulatorOptions options;
    // Zero exchanges means silence from the very first one, so not even the sign-on succeeds.
    options.faults.silentAfterExchanges = 0;
    BenchWorld world(options);
    const double start = world.clock.now();
    const SubcommandResult result =
        runSubcommandIn(world, "read", {"--reconnect", "--duration", "10"});
    // One sign-on alone would take 49 attempts of about 0.4 s.
    EXPECT_LT(world.clock.now() - start, 11.0);
    // The 49 attempts would come to nearly 20 s. Ending between 10 and 11 s shows that the
    // duration interrupts a sign-on in progress and that the run does not give up early.
    EXPECT_GE(world.clock.now() - start, 10.0);
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = linesOf(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "kvtool36 read: no reading was taken");
    // The wait said what it was waiting for, once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                // rfind with position 0 can match only at the start of the line,
                                // so this is a prefix test; the rest of the message is left open.
                                return line.rfind("kvtool36: waiting for the module on COM1: ",
                                                  0) == 0;
                            }),
              1)
        << result.err;
}

TEST(ReadReconnect, ASilentModuleIsRetriedWithOneRowForTheWholeGap) {
    EmulatorOptions options = steadyChannel7(0.5);
    // The sign-on uses up some of the 30 exchanges, and the module then stays silent for good.
    options.faults.silentAfterExchanges = 30;
    BenchWorld world(options);
    const double start = world.clock.now();
    const SubcommandResult result =
        runSubcommandIn(world, "read", {"--duration", "120", "--reconnect"});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto rows = csvRowsOf(result.out);
    const auto reconnects = rowsOfSource(rows, "reconnect");
    ASSERT_EQ(reconnects.size(), 1u);
    EXPECT_EQ(reconnects[0][MESSAGE], "Serial port time-out");
    // The gap's row is written even though the module never came back, and no reading follows it.
    EXPECT_EQ(rows.back()[SOURCE], "reconnect");
    // The sign-on was tried again and again until the duration had passed.
    EXPECT_GT(countFrames(world.hostBytes(), Bytes{TOKEN_RESET}), 100);
    EXPECT_GE(world.clock.now() - start, 120.0);
    EXPECT_LT(world.clock.now() - start, 150.0);
}

// Rows to a file or pipe are held back a bounded while and written in
// batches: a stream that notes the virtual time of each flush and the lines
// it held by then, and a log that notes when each row was recorded (the
// moment standard output took it too).
class WatchedOutput : public std::stringbuf {
  public:
    explicit WatchedOutput(VirtualClock& clock, std::size_t failAfter = SIZE_MAX)
        : clock_(clock), failAfter_(failAfter) {}
    struct Flush {
        double at;
        std::size_t lines;
    };
    std::vector<Flush> flushes;

  protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        if (str().size() + static_cast<std::size_t>(size) > failAfter_) return 0;
        return std::stringbuf::xsputn(text, size);
    }
    int sync() override {
        const std::string text = str();
        flushes.push_back(
            {clock_.now(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'))});
        return 0;
    }

  private:
    VirtualClock& clock_;
    std::size_t failAfter_;
};

class TimedLog : public DataLog {
  public:
    explicit TimedLog(VirtualClock& clock) : clock_(clock) {}
    void record(const LogRow& row) override {
        times.push_back(clock_.now());
        lines += csvLine(row);
    }
    std::vector<double> times;
    std::string lines;

  private:
    VirtualClock& clock_;
};

// 1027.96 Hz, averaging 1: a reading about every 7 ms, many to a batch.
void fastReadings(BenchWorld& world) {
    writeConfiguration(world, [](SessionState& state) {
        state.sampleRate = 1027.0f;
        state.averagingFactor = 1.0f;
        state.averagingExponent = 0;
    });
}

struct BatchEnd {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::function<void(EmulatorOptions&)> faults{};
    double signalAfter = 0.0;  // seconds; 0: none
    double unplugAfter = 0.0;  // seconds; 0: none (back 3 s later)
};

void PrintTo(const BatchEnd& end, std::ostream* out) {
    *out << end.name;
}

class ReadBatches : public ::testing::TestWithParam<BatchEnd> {};

// Whichever way the run ends, standard output has every row the log took,
// and no row waited longer than its bound to be written; a batch holds many
// rows.
TEST_P(ReadBatches, EveryRowIsWrittenWithinItsBoundAndOnTheWayOut) {
    const BatchEnd& end = GetParam();
    EmulatorOptions options = steadyChannel7(0.5);
    if (end.faults) end.faults(options);
    BenchWorld world(options);
    fastReadings(world);
    const double start = world.clock.now();
    SignalAt signal(world.device(), world.clock, start + end.signalAfter);
    UnpluggedPort port(world.port, world.clock, start + end.unplugAfter,
                       start + end.unplugAfter + 3.0);
    TimedLog log(world.clock);
    WatchedOutput watched(world.clock);
    std::ostream out(&watched);
    std::vector<std::string> arguments = end.arguments;
    arguments.push_back("--calibration-rows");  // standard output takes every row the log takes
    const SubcommandResult result =
        runSubcommandIn(world, "read", arguments,
                        {.device = end.signalAfter > 0.0 ? &signal : nullptr,
                         .port = end.unplugAfter > 0.0 ? &port : nullptr,
                         .log = &log,
                         .batches = true,
                         .out = &out});
    EXPECT_EQ(result.status, end.status) << result.err;
    const std::string text = watched.str();
    EXPECT_EQ(text, csvHeaderLine() + log.lines);
    const std::size_t rows = log.times.size();
    ASSERT_GT(rows, 100u);
    // Row i is line i + 2 (after the header): its first flush that holds it.
    std::size_t flush = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        while (flush < watched.flushes.size() && watched.flushes[flush].lines < i + 2) ++flush;
        ASSERT_LT(flush, watched.flushes.size()) << "row " << i << " never flushed";
        EXPECT_LE(watched.flushes[flush].at - log.times[i], ROW_HOLD_SECONDS + 1e-9)
            << "row " << i << " of " << rows;
    }
    EXPECT_LT(watched.flushes.size(), rows / 5);
}

INSTANTIATE_TEST_SUITE_P(
    WaysToEnd, ReadBatches,
    ::testing::Values(BatchEnd{"Count", {"--count", "400"}, 0},
                      BatchEnd{"Duration", {"--duration", "3"}, 0},
                      BatchEnd{"CtrlC", {}, 0, {}, 4.0},
                      BatchEnd{"LineFails",
                               {"--count", "1000"},
                               1,
                               [](EmulatorOptions& options) {
                                   options.faults.replies.push_back({TOKEN_GET_CONV, 300});
                               }},
                      // Gone at once, with rows written less than a bound ago.
                      BatchEnd{"Unplugged", {"--count", "1000"}, 1, {}, 0.0, 4.0},
                      // The gap's row waits no longer for the seconds without readings.
                      BatchEnd{"Reconnect", {"--count", "600", "--reconnect"}, 0, {}, 0.0, 2.0}),
    [](const ::testing::TestParamInfo<BatchEnd>& info) { return std::string(info.param.name); });

// A batch's write that fails ends the run as a row's does: status 3 and the
// reason, and no more readings than the one under way; also the last batch,
// written as the count is reached.
TEST(ReadBatchesFailure, AFailedBatchEndsTheRunWithStatusThree) {
    const auto run = [](std::size_t failAfter, std::string* text) {
        BenchWorld world(steadyChannel7(0.5));
        fastReadings(world);
        TimedLog log(world.clock);
        WatchedOutput watched(world.clock, failAfter);
        std::ostream out(&watched);
        SubcommandResult result = runSubcommandIn(world, "read", {"--count", "60"},
                                                  {.log = &log, .batches = true, .out = &out});
        if (text != nullptr) *text = watched.str();
        EXPECT_LE(conversionsRequested(world), static_cast<int>(log.times.size()) + 1);
        return result;
    };
    std::string whole;
    ASSERT_EQ(run(SIZE_MAX, &whole).status, 0);
    for (const std::size_t failAfter : {std::size_t{3000}, whole.size() - 1}) {
        SCOPED_TRACE("failing after " + std::to_string(failAfter) + " of " +
                     std::to_string(whole.size()) + " bytes");
        const SubcommandResult result = run(failAfter, nullptr);
        EXPECT_EQ(result.status, 3);
        const std::vector<std::string> lines = linesOf(result.err);
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), "kvtool36: can't write to standard output"), 1)
            << result.err;
    }
}

// A terminal (or a test's stream) takes each row as it comes.
TEST(ReadBatchesFailure, WithoutBatchesEachRowIsWrittenAtOnce) {
    BenchWorld world(steadyChannel7(0.5));
    fastReadings(world);
    TimedLog log(world.clock);
    WatchedOutput watched(world.clock);
    std::ostream out(&watched);
    const SubcommandResult result =
        runSubcommandIn(world, "read", {"--count", "50"}, {.log = &log, .out = &out});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_GE(watched.flushes.size(), 50u);
    EXPECT_EQ(rowsOfSource(csvRowsOf(watched.str()), "live").size(), 50u);
}

}  // namespace
}  // namespace kvtool::testing
