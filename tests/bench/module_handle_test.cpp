// The module handle against the emulator: what each call returns, the frames
// it sent and what the module took from them, the refusals that send
// nothing, the failures, and two handles on two lines in one world.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "console/device_clock.h"
#include "core/exchange_failure.h"
#include "core/module_events.h"
#include "link/report_failure.h"
#include "link/tokens.h"
#include "module/dac_table.h"
#include "module/module.h"
#include "module/scan_codes.h"
#include "scan_fixture.h"
#include "screens_fixture.h"
#include "testing/virtual_console.h"

namespace kvtool::testing {
namespace {

ModuleEvents quiet;

// A handle on the world's line and clock, with the settings a start without
// a configuration file gives.
struct HandleWorld {
    explicit HandleWorld(EmulatorOptions options = exactReadings())
        : world(std::move(options)), clock(world.device()), module(world.port, clock, quiet) {
        module.useSettings(settingsOf(world.state()));
    }
    BenchWorld world;
    DeviceClock clock;
    Module module;
};

struct SignedOnHandle : HandleWorld {
    explicit SignedOnHandle(EmulatorOptions options = exactReadings())
        : HandleWorld(std::move(options)) {
        signOn = module.signOn({"COM1:", 9600, 512});
        letTheLineSettle(world);
    }
    SignOnResult signOn;
};

TEST(ModuleHandle, TheSignOnOpensTheLineAtItsSpeedAndTellsTheFirmware) {
    SignedOnHandle handle;
    EXPECT_TRUE(handle.world.emulator.signedOn());
    EXPECT_EQ(handle.world.port.baud(), 9600);
    EXPECT_EQ(handle.world.port.bufferSize(), 512u);
    EXPECT_GT(handle.signOn.firmwareVersion, 0);
    EXPECT_EQ(handle.signOn.wakeAttempts, 1);
    EXPECT_FALSE(handle.module.asleep());
    EXPECT_TRUE(handle.module.calibrationDue());
    EXPECT_EQ(handle.module.line().baud, 9600);
}

TEST(ModuleHandle, EachSettingReturnsTheValueAppliedAndTheModuleTakesIt) {
    struct Case {
        const char* name;
        std::function<double(Module&)> set;
        double applied;
        Bytes frames;  // the first frame sent, or empty for a warm start
        std::function<bool(const Kv36Emulator&)> moduleHasIt;
    };
    const Case cases[] = {
        {"channel", [](Module& m) { return m.setChannel(3).applied; }, 3,
         frame(TOKEN_SET_CHANNEL, 3 * 16), [](const Kv36Emulator& e) { return e.channel() == 3; }},
        {"external code", [](Module& m) { return m.setExtCode(9).applied; }, 9,
         frame(TOKEN_SET_CHANNEL, 7 * 16 + 9),
         [](const Kv36Emulator& e) { return e.extCode() == 9; }},
        {"averaging", [](Module& m) { return m.setAveraging(16).applied; }, 16,
         frame(TOKEN_SET_AVERAGING, 4),
         [](const Kv36Emulator& e) { return e.setup().averagingExponent == 4; }},
        {"filter", [](Module& m) { return m.setFilter(1).applied; }, 1, frame(TOKEN_SET_FILTER, 1),
         [](const Kv36Emulator& e) { return e.setup().filterIndex == 1; }},
        {"output", [](Module& m) { return m.setOutput(170).applied; }, 170,
         frame(TOKEN_SET_OUTPUT, 170), [](const Kv36Emulator& e) { return e.outputCode() == 170; }},
        {"gain",
         [](Module& m) { return m.setGain(8).applied; },
         8,
         {},
         [](const Kv36Emulator& e) { return e.setup().gain == 8; }},
        {"word length",
         [](Module& m) { return m.setWordLength(16).applied; },
         16,
         {},
         [](const Kv36Emulator& e) { return !e.setup().wordLength24; }},
        {"polarity",
         [](Module& m) { return m.setBipolar(false).applied ? 1.0 : 0.0; },
         0,
         {},
         [](const Kv36Emulator& e) { return e.setup().unipolar; }},
        {"standby",
         [](Module& m) { return m.setStandby(true).applied ? 1.0 : 0.0; },
         1,
         {},
         [](const Kv36Emulator& e) { return e.setup().standby; }},
        {"sample rate",
         [](Module& m) { return m.setSampleRate(10.0).applied; },
         static_cast<double>(10.00064f),
         {},
         [](const Kv36Emulator& e) { return e.setup().rateCode == 1953; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedOnHandle handle;
        BenchWorld& world = handle.world;
        const std::size_t mark = world.mark();
        EXPECT_EQ(c.set(handle.module), c.applied);
        letTheLineSettle(world);
        const Bytes sent = world.hostBytes(mark);
        const Bytes expected = c.frames.empty() ? Bytes{TOKEN_WARM_START} : c.frames;
        ASSERT_GE(sent.size(), expected.size());
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(expected.size())), expected);
        EXPECT_TRUE(c.moduleHasIt(world.emulator));
        EXPECT_EQ(world.emulator.protocolViolations(), 0);
    }
}

TEST(ModuleHandle, AValueOutsideItsLimitsIsRefusedWithTheLimitsAndNothingSent) {
    struct Case {
        std::function<void(Module&)> set;
        std::string limits;
    };
    const Case cases[] = {
        {[](Module& m) { m.setChannel(8); }, "a whole number from 0 to 7"},
        {[](Module& m) { m.setGain(3); }, "a power of two from 1 to 128"},
        {[](Module& m) { m.setWordLength(20); }, "16 or 24 bits"},
        {[](Module& m) { m.setSampleRate(1100); }, "from 10 to 1027 Hz"},
        {[](Module& m) { m.setOutput(-1); }, "a whole number from 0 to 255"},
        {[](Module& m) { m.setDac(1, 10.5); }, "from 0.001 to 10 V"},
        {[](Module& m) { m.setDac(3, 1.0); }, "a whole number from 1 to 2"},
        {[](Module& m) {
             m.signOn({"COM3:", 9600, 512});
         },
         "COM1: or COM2:"},
        {[](Module& m) {
             m.signOn({"COM1:", 19200, 512});
         },
         "9600, 4800, 2400, 1200, 600 or 300"},
        {[](Module& m) {
             m.signOn({"COM1:", 9600, 0});
         },
         "a whole number from 1 to 32767"},
    };
    SignedOnHandle handle;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limits);
        const Settings before = handle.module.settings();
        const std::size_t mark = handle.world.mark();
        try {
            c.set(handle.module);
            ADD_FAILURE() << "taken";
        } catch (const ValueRefused& refusal) {
            EXPECT_EQ(refusal.limits, c.limits);
            EXPECT_NE(refusal.message.find(c.limits), std::string::npos) << refusal.message;
        }
        EXPECT_TRUE(handle.world.hostBytes(mark).empty());
        EXPECT_EQ(handle.module.settings().converter.channel, before.converter.channel);
        EXPECT_EQ(handle.module.settings().converter.gain, before.converter.gain);
    }
}

TEST(ModuleHandle, AReadingCarriesItsCountVoltsChannelAndSettings) {
    EmulatorOptions options = exactReadings();
    options.signal.setChannelVolts(7, 1.25);
    SignedOnHandle handle(options);
    const std::size_t mark = handle.world.mark();
    const Reading reading = handle.module.read();
    EXPECT_EQ(handle.world.hostBytes(mark), frame(TOKEN_GET_CONV, 0));
    // 1.25 V bipolar: (1.25 + 5) / 10 * 2^24 counts.
    EXPECT_EQ(reading.count, 10485760.0);
    EXPECT_FLOAT_EQ(reading.volts, 1.25f);
    EXPECT_EQ(reading.channel, 7);
    EXPECT_EQ(reading.extCode, 0);
    EXPECT_EQ(reading.settings.gain, 1);
    EXPECT_EQ(reading.settings.wordBits, 24);
    EXPECT_FALSE(reading.settings.unipolar);
    EXPECT_FLOAT_EQ(reading.settings.sampleRateHz, 10.00064f);
    // A change of word length is in the next reading's settings and count.
    handle.module.setWordLength(16);
    const Reading narrow = handle.module.read();
    EXPECT_EQ(narrow.settings.wordBits, 16);
    EXPECT_EQ(narrow.count, 40960.0);
    EXPECT_FLOAT_EQ(narrow.volts, 1.25f);
}

TEST(ModuleHandle, TheOutputsInputsChecksumCalibrationAndSleep) {
    EmulatorOptions options = exactReadings();
    options.signal.digitalInputs = 0xA5;
    SignedOnHandle handle(options);
    BenchWorld& world = handle.world;
    const DacSet dac = handle.module.setDac(1, 2.5);
    letTheLineSettle(world);
    EXPECT_EQ(dac.output, 1);
    EXPECT_NEAR(dac.volts, 2.5f, 0.001f);
    // Output 1 is the counter of select code 5.
    EXPECT_EQ(world.emulator.dacCount(5), static_cast<std::uint16_t>(dac.value));

    std::size_t mark = world.mark();
    EXPECT_EQ(handle.module.readInputs(), 0xA5);
    EXPECT_EQ(world.hostBytes(mark), frame(TOKEN_DIGITAL_IN, 76));

    mark = world.mark();
    handle.module.compareChecksum();
    EXPECT_EQ(world.hostBytes(mark), frame(TOKEN_CHECKSUM, 1));
    // The sum starts again once they agree: the next one holds only its echo.
    EXPECT_EQ(handle.module.compareChecksum().hostChecksum, TOKEN_CHECKSUM);

    // Calibrated by kind: one offset run on the channel in force; the system
    // calibration's two at gain 1, and it is no longer due.
    mark = world.mark();
    EXPECT_EQ(handle.module.calibrate(CalibrationKind::Offset).calibrations, 1);
    const Bytes calibration = world.hostBytes(mark);
    ASSERT_GE(calibration.size(), 3u);
    EXPECT_EQ(Bytes(calibration.begin(), calibration.begin() + 3), frame(TOKEN_OFFSET_CAL, 7 * 16));
    EXPECT_EQ(handle.module.calibrate(CalibrationKind::System).calibrations, 2);
    EXPECT_FALSE(handle.module.calibrationDue());

    handle.module.sleep();
    EXPECT_TRUE(handle.module.asleep());
    EXPECT_TRUE(world.emulator.asleep());
    handle.module.wake();
    EXPECT_FALSE(handle.module.asleep());
    EXPECT_TRUE(world.emulator.signedOn());
    EXPECT_EQ(world.emulator.protocolViolations(), 0);
}

// The screens' handle works on their own line and record: what they show
// is what the handle's calls left there.
TEST(ModuleHandle, OnTheScreensLineItsCallsChangeTheirRecordAndSendWhatTheirKeysSend) {
    BenchWorld world(exactReadings());
    Module& module = world.session.module;
    module.signOn();
    letTheLineSettle(world);
    EXPECT_TRUE(world.emulator.signedOn());
    EXPECT_EQ(world.state().asleep, FALSE_FLAG);

    // The DAC entry refuses nothing: volts beyond the DAC's reach are held
    // to it, and the unrounded value stays in the record as the entry left it.
    const float entered = dacValueForVolts(world.state(), 1.23456f);
    ASSERT_NE(entered, std::floor(entered)) << "a value with a fraction";
    module.setDacHeld(1, 1.23456f);
    EXPECT_FLOAT_EQ(world.state().dacValues[1], entered);
    const DacVoltsRange range = module.dacRange();
    const DacSet held = module.setDacHeld(1, range.highest + 100.0f);
    letTheLineSettle(world);
    EXPECT_FLOAT_EQ(held.value, world.state().dacMaxValue);
    // Output 1 is the counter of select code 5.
    EXPECT_EQ(world.emulator.dacCount(5), static_cast<std::uint16_t>(held.value));
    EXPECT_THROW(module.setDac(1, range.highest + 100.0), ValueRefused);

    // A system calibration at a gain above 1 ends with the offset run.
    module.setGain(8);
    const CalibrationResult system = module.calibrate(CalibrationKind::System);
    EXPECT_EQ(system.calibrations, 3);
    EXPECT_EQ(system.last, CalibrationKind::Offset);
    module.setGain(1);
    EXPECT_EQ(module.calibrate(CalibrationKind::System).last, CalibrationKind::FullScale);

    // The reset leaves it asleep; the sign-on alone wakes it, and sends
    // nothing after the mode frames' echo.
    module.masterReset();
    EXPECT_TRUE(module.asleep());
    const std::size_t mark = world.mark();
    module.signOnAgain();
    letTheLineSettle(world);
    EXPECT_FALSE(module.asleep());
    EXPECT_TRUE(world.emulator.signedOn());
    const Bytes signOn = world.hostBytes(mark);
    const Bytes version = frame(TOKEN_VERSION, 0);
    EXPECT_EQ(std::search(signOn.begin(), signOn.end(), version.begin(), version.end()),
              signOn.end());
    EXPECT_EQ(world.emulator.protocolViolations(), 0);
}

TEST(ModuleHandle, EachFailureIsItsTypeWithTheReportsMessage) {
    struct Case {
        const char* name;
        std::function<void(EmulatorOptions&)> fault;
        std::function<void(Module&)> run;
        std::string message;
    };
    const Case cases[] = {
        {"wrong echo",
         [](EmulatorOptions& o) {
             o.faults.replies.push_back({TOKEN_DIGITAL_IN, 1, ReplyFaultKind::WrongEcho, 9});
         },
         [](Module& m) { m.readInputs(); }, " Digital In token wrong "},
        {"conversion token",
         [](EmulatorOptions& o) {
             o.faults.replies.push_back({TOKEN_GET_CONV, 1, ReplyFaultKind::WrongEcho, 9});
         },
         [](Module& m) { m.read(); }, " Get conv token failure"},
        {"silence",
         [](EmulatorOptions& o) {
             o.faults.replies.push_back({TOKEN_GET_CONV, 1, ReplyFaultKind::Silent});
         },
         [](Module& m) { m.read(); }, " Serial port time-out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatorOptions options = exactReadings();
        c.fault(options);
        SignedOnHandle handle(options);
        try {
            c.run(handle.module);
            ADD_FAILURE() << "no failure";
        } catch (const ExchangeFailure& failure) {
            EXPECT_EQ(failure.message, c.message);
        }
    }
}

TEST(ModuleHandle, AModuleThatNeverWakesAndALineThatWillNotOpenEndTheSignOn) {
    {
        EmulatorOptions options = exactReadings();
        options.faults.neverAnswerReset();
        HandleWorld handle(options);
        try {
            handle.module.signOn({"COM1:", 9600, 512});
            ADD_FAILURE() << "signed on";
        } catch (const ExchangeFailure& failure) {
            EXPECT_EQ(failure.message, " can't wake");
            EXPECT_FALSE(failure.advice.empty());
        }
    }
    HandleWorld handle;
    handle.world.port.failNextOpens(100, PortFailureKind::NoDevice);
    EXPECT_THROW(handle.module.signOn({"COM1:", 9600, 512}), PortRefused);
    EXPECT_TRUE(handle.world.hostBytes().empty());
}

// Two modules on two lines of one world, at 9600 and 300 baud: each reads at
// its own line rate, and one that fails leaves the other reading.
TEST(ModuleHandle, TwoModulesOnOneClockReadInterleavedAtTheirOwnLineRates) {
    EmulatorOptions fastSignal = exactReadings();
    fastSignal.signal.setChannelVolts(7, 1.0);
    BenchWorld world(fastSignal);
    EmulatorOptions slowSignal = exactReadings();
    slowSignal.signal.setChannelVolts(7, -2.0);
    // The slow module's reply to its fourth conversion never comes.
    slowSignal.faults.replies.push_back({TOKEN_GET_CONV, 4, ReplyFaultKind::Silent});
    Kv36Emulator slowEmulator(slowSignal);
    SimulatedPort slowPort(world.clock, slowEmulator);

    Settings settings = settingsOf(world.state());
    settings.converter.sampleRate = 1027.0f;
    DeviceClock clock(world.device());
    Module fast(world.port, clock, quiet);
    Module slow(slowPort, clock, quiet);
    fast.useSettings(settings);
    slow.useSettings(settings);
    fast.signOn({"COM1:", 9600, 512});
    slow.signOn({"COM2:", 300, 512});
    EXPECT_EQ(world.port.baud(), 9600);
    EXPECT_EQ(slowPort.baud(), 300);

    // Each reading's time on the clock, taken in turns.
    const auto timedRead = [&](Module& module, Reading& reading) {
        const double start = world.clock.now();
        reading = module.read();
        return world.clock.now() - start;
    };
    Reading fastReading;
    Reading slowReading;
    double fastSeconds = 0.0;
    double slowSeconds = 0.0;
    std::size_t slowMark = 0;
    for (int turn = 0; turn < 3; ++turn) {
        fastSeconds = timedRead(fast, fastReading);
        slowMark = slowPort.wireMark();
        slowSeconds = timedRead(slow, slowReading);
        EXPECT_NEAR(fastReading.volts, 1.0f, 1e-5f);
        EXPECT_NEAR(slowReading.volts, -2.0f, 1e-5f);
    }
    // Seven bytes on the line each way per reading (frame and reply): 10 bits
    // each, at the line's speed, and the conversion's millisecond.
    EXPECT_LT(fastSeconds, 0.012);
    EXPECT_GE(slowSeconds, 7 * 10 / 300.0 - 1e-9);
    EXPECT_EQ(slowPort.hostSpeeds(slowMark), (std::vector<int>{300, 300, 300}));

    EXPECT_THROW(slow.read(), ExchangeFailure);
    for (int turn = 0; turn < 3; ++turn) EXPECT_NEAR(fast.read().volts, 1.0f, 1e-5f);
    EXPECT_TRUE(world.emulator.signedOn());
    EXPECT_EQ(world.emulator.protocolViolations(), 0);
    EXPECT_EQ(slowEmulator.protocolViolations(), 0);
}

// A scan run on the handle, stepped as a front end's loop steps it: a pass,
// then the rest it asks for, until it has ended. `onPass` sees the run after
// every pass (to stop or cancel it).
struct SteppedScan {
    std::vector<LogRow> records;
    std::int32_t readBeforeTheEnd = 0;  // scans handed out while the module still scanned
    ScanRunResult result;
};

SteppedScan stepScan(HandleWorld& handle, ScanRun& run,
                     const std::function<void(ScanRun&)>& onPass = {}) {
    SteppedScan stepped;
    for (int pass = 0; !run.ended(); ++pass) {
        if (pass > 100000) {
            ADD_FAILURE() << "the run never ended";
            break;
        }
        if (run.step()) handle.clock.idleHoldingOffBytes(run.restSeconds(), 0.015);
        for (LogRow& row : run.takeRecords()) stepped.records.push_back(std::move(row));
        if (handle.world.emulator.scanning()) stepped.readBeforeTheEnd = run.progress().scansRead;
        if (onPass) onPass(run);
    }
    stepped.result = run.finish();
    for (LogRow& row : run.takeRecords()) stepped.records.push_back(std::move(row));
    return stepped;
}

// Scan channel 0 over codes 0 and 1, scan channel 1 at code 2: three points.
ScanRunPlan threePointPlan(const Module& module, int scans, bool asTheyArrive) {
    ScanRunPlan plan;
    plan.scan = module.settings().scan;
    plan.scan.scanType = 1;
    plan.scan.channelCodes.fill(joinScanCode(SKIPPED_START, SKIPPED_END));
    plan.scan.channelCodes[0] = joinScanCode(0, 1);
    plan.scan.channelCodes[1] = joinScanCode(2, 2);
    plan.scan.scanInterval = 2.0;
    plan.scans = scans;
    plan.recordsAsTheyArrive = asTheyArrive;
    return plan;
}

TEST(ModuleScanRun, HandsEachScanAsItArrivesStampedWithItsStartAndEndsComplete) {
    SignedOnHandle handle;
    ScanRun run = handle.module.startScan(threePointPlan(handle.module, 3, true));
    EXPECT_TRUE(handle.world.emulator.scanning());
    const SteppedScan stepped = stepScan(handle, run);

    EXPECT_EQ(stepped.result.end, ScanEnd::Complete);
    EXPECT_FALSE(stepped.result.bufferFull);
    EXPECT_EQ(stepped.result.scans, 3);
    // The records come while the module scans, not all at its end.
    EXPECT_GE(stepped.readBeforeTheEnd, 1);
    ASSERT_EQ(stepped.records.size(), 9u);
    const double interval = run.progress().intervalSeconds;
    EXPECT_NEAR(interval, 2.0, 0.001);
    // Scan channel c at code e carries 0.5 V x (c + 1) + 10 mV x e.
    const double volts[] = {0.5, 0.51, 1.02};
    for (std::size_t i = 0; i < stepped.records.size(); ++i) {
        SCOPED_TRACE(i);
        const LogRow& row = stepped.records[i];
        const int scan = static_cast<int>(i / 3) + 1;
        EXPECT_EQ(row.scan, scan);
        EXPECT_NEAR(std::stod(row.volts), volts[i % 3], 0.0005);
        const auto offset = std::chrono::duration<double>(row.when - run.start()).count();
        EXPECT_NEAR(offset, interval * (scan - 1), 1e-6);
    }
    // A complete run ends with the checksums compared, and reads on.
    EXPECT_FALSE(handle.module.calibrationDue());
    EXPECT_EQ(handle.world.emulator.protocolViolations(), 0);
}

TEST(ModuleScanRun, StopCancelAndAFullBufferEndTheRunEachItsOwnWay) {
    struct Case {
        const char* name;
        int scans;
        bool asTheyArrive;
        int inputBuffer;
        std::function<void(ScanRun&)> onPass;
        ScanEnd end;
        bool bufferFull;
        std::int32_t minScans, maxScans;
    };
    const auto stopAfterOne = [](ScanRun& run) {
        if (run.progress().scansRead >= 1) run.stop();
    };
    const auto cancelAfterOne = [](ScanRun& run) {
        if (!run.ended() && run.progress().scansRead >= 1) run.cancel();
    };
    const Case cases[] = {
        // Asked to stop, the module finishes the scan it is in and sends the
        // end token: complete, and fewer than wanted.
        {"stop", 50, true, 512, stopAfterOne, ScanEnd::Complete, false, 1, 3},
        // Cancelled, it stops at once: whatever it left is not a whole run.
        {"cancel", 50, true, 512, cancelAfterOne, ScanEnd::NoEndToken, false, 1, 3},
        // Scans left in a small buffer fill it: cancelled before it overflows,
        // the whole scans in it still read.
        {"buffer full", 100, false, 200, {}, ScanEnd::Incomplete, true, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandleWorld handle;
        handle.module.signOn({"COM1:", 9600, c.inputBuffer});
        letTheLineSettle(handle.world);
        ScanRun run =
            handle.module.startScan(threePointPlan(handle.module, c.scans, c.asTheyArrive));
        const SteppedScan stepped = stepScan(handle, run, c.onPass);
        EXPECT_EQ(stepped.result.end, c.end);
        EXPECT_EQ(stepped.result.bufferFull, c.bufferFull);
        EXPECT_GE(stepped.result.scans, c.minScans);
        EXPECT_LE(stepped.result.scans, c.maxScans);
        EXPECT_EQ(stepped.records.size(),
                  c.asTheyArrive ? static_cast<std::size_t>(stepped.result.scans) * 3 : 0u);
        // A run that did not end whole leaves a system calibration due.
        EXPECT_EQ(handle.module.calibrationDue(), c.end != ScanEnd::Complete);
        EXPECT_FALSE(handle.world.emulator.scanning());
        // The handle reads on after any of them.
        handle.module.read();
        EXPECT_EQ(handle.world.emulator.protocolViolations(), 0);
    }
}

TEST(ModuleScanRun, APlanTheModuleCannotRunIsRefusedWithItsLimitsAndNothingSent) {
    struct Case {
        const char* name;
        int inputBuffer;
        std::function<void(ScanRunPlan&)> change;
        ScanRefusal refusal;
        std::string limits;
    };
    const Case cases[] = {
        {"no data points", 512,
         [](ScanRunPlan& p) { p.scan.channelCodes.fill(joinScanCode(SKIPPED_START, SKIPPED_END)); },
         ScanRefusal::NoDataPoints, "at least one scan channel with its codes"},
        {"interval", 512, [](ScanRunPlan& p) { p.scan.scanInterval = 0.000001; },
         ScanRefusal::IntervalOutOfLimits, "seconds"},
        // Six channels of sixteen codes: 96 readings of 3 bytes and the
        // record's two, with the reserve of 100.
        {"input buffer", 300,
         [](ScanRunPlan& p) {
             p.scan.channelCodes.fill(joinScanCode(0, 15));
             p.scan.scanInterval = 60.0;
         },
         ScanRefusal::InputBufferTooSmall, "a receive buffer of at least 390 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandleWorld handle;
        handle.module.signOn({"COM1:", 9600, c.inputBuffer});
        letTheLineSettle(handle.world);
        ScanRunPlan plan = threePointPlan(handle.module, 3, true);
        c.change(plan);
        EXPECT_EQ(handle.module.checkScan(plan).refusal, c.refusal);
        const double intervalBefore = handle.module.settings().scan.scanInterval;
        const std::size_t mark = handle.world.mark();
        try {
            handle.module.startScan(plan);
            ADD_FAILURE() << "started";
        } catch (const ScanRefused& refused) {
            EXPECT_EQ(refused.check.refusal, c.refusal);
            EXPECT_NE(refused.limits.find(c.limits), std::string::npos) << refused.limits;
            EXPECT_FALSE(refused.message.empty());
        }
        EXPECT_TRUE(handle.world.hostBytes(mark).empty());
        EXPECT_EQ(handle.module.settings().scan.scanInterval, intervalBefore);
        EXPECT_FALSE(handle.world.emulator.scanning());
    }
}

TEST(ModuleScanRun, AWrongStartEchoIsTheScanStartFailure) {
    EmulatorOptions options = exactReadings();
    options.faults.replies.push_back({TOKEN_SCAN_NORMAL, 1, ReplyFaultKind::WrongEcho, 9});
    SignedOnHandle handle(options);
    try {
        handle.module.startScan(threePointPlan(handle.module, 3, true));
        ADD_FAILURE() << "started";
    } catch (const ExchangeFailure& failure) {
        EXPECT_EQ(failure.message, "Scan start failure");
    }
}

}  // namespace
}  // namespace kvtool::testing
