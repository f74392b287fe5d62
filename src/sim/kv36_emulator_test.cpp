#include "sim/kv36_emulator.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kvtool {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the emulator as a host on a line would: bytes back to back at a
// speed, each reaching the module one byte time after the one before.
struct Line {
    explicit Line(Kv36Emulator& emulator) : module(emulator) {}
    Kv36Emulator& module;
    double now = 100.0;
    std::vector<OutputByte> received;

    void send(const Bytes& bytes, int baud) {
        for (const std::uint8_t byte : bytes) {
            now += byteSeconds(baud);
            module.receive(byte, baud, now);
        }
    }
    void wait(double seconds) { now += seconds; }
    // Everything due by now, appended to `received`; returns just these bytes.
    Bytes take() {
        Bytes bytes;
        for (const OutputByte& out : module.takeOutputDueBy(now)) {
            received.push_back(out);
            bytes.push_back(out.byte);
        }
        return bytes;
    }
    Bytes exchange(const Bytes& bytes, int baud, double settle = 0.5) {
        take();
        send(bytes, baud);
        wait(settle);
        return take();
    }
    // The sign-on of the examples: 0 -> 3, 136, baud index, then a 0 and the
    // four mode frames at the new speed (gain 1, 24-bit bipolar, 10 Hz,
    // averaging 0, filter 2, fourth argument `fourth`).
    void signOn(int baudIndex = 0, std::uint8_t fourth = 1) {
        static constexpr int RATES[6] = {9600, 4800, 2400, 1200, 600, 300};
        ASSERT_EQ(exchange({0}, 300), Bytes{3});
        ASSERT_EQ(exchange({136, static_cast<std::uint8_t>(baudIndex)}, 300),
                  Bytes{static_cast<std::uint8_t>(baudIndex)});
        const int baud = RATES[baudIndex];
        ASSERT_EQ(exchange({0, 0, 135, 135, 161, 135, 40, 0, 2, 2, 0, fourth,
                            static_cast<std::uint8_t>(fourth)},
                           baud),
                  (Bytes{0, 135, 161}));
    }
};

EmulatorOptions quietOptions() {
    EmulatorOptions options;
    options.signal.noiseCounts = 0.0;
    return options;
}

TEST(Kv36EmulatorSignOn, ExampleSequenceMovesToTheChosenSpeedWithLineTimings) {
    Kv36Emulator module(quietOptions());
    Line line{module};
    EXPECT_EQ(module.baud(), 300);

    line.send({0}, 300);
    const double resetArrived = line.now;
    line.wait(0.2);
    ASSERT_EQ(line.take(), Bytes{3});
    EXPECT_EQ(line.received.back().baud, 300);
    EXPECT_DOUBLE_EQ(line.received.back().due, resetArrived + 10.0 / 300);

    line.send({136}, 300);
    line.wait(0.1);
    line.send({0}, 300);
    const double indexArrived = line.now;
    EXPECT_EQ(module.baud(), 300);  // still: the echo goes out at the old speed
    line.wait(0.05);
    ASSERT_EQ(line.take(), Bytes{0});
    EXPECT_EQ(line.received.back().baud, 300);
    EXPECT_DOUBLE_EQ(line.received.back().due, indexArrived + 10.0 / 300);
    EXPECT_EQ(module.baud(), 9600);

    line.send({0, 0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1}, 9600);
    const double framesArrived = line.now;
    line.wait(0.1);
    ASSERT_EQ(line.take(), (Bytes{0, 135, 161}));
    for (int i = 0; i < 3; ++i) {
        const OutputByte& out = line.received[line.received.size() - 3 + i];
        EXPECT_EQ(out.baud, 9600);
        EXPECT_NEAR(out.due, framesArrived + (i + 1) * 10.0 / 9600, 1e-12);
    }
    EXPECT_TRUE(module.signedOn());
    EXPECT_EQ(module.setup().rateCode, 1953);
    EXPECT_TRUE(module.setup().wordLength24);
    EXPECT_FALSE(module.setup().unipolar);
    EXPECT_EQ(module.setup().filterIndex, 2);
}

TEST(Kv36EmulatorSignOn, EchoTestEchoesUntilTheNextZero) {
    Kv36Emulator module;
    Line line{module};
    line.exchange({0}, 300);
    line.exchange({136, 3}, 300);  // 1200 baud
    EXPECT_EQ(module.baud(), 1200);
    Bytes sent;
    for (int b = 1; b <= 254; b += 23) sent.push_back(static_cast<std::uint8_t>(b));
    sent.push_back(255);
    EXPECT_EQ(line.exchange(sent, 1200, 1.0), sent);
    EXPECT_EQ(line.exchange({0}, 1200), Bytes{});  // ends the test, answered by nothing
    EXPECT_EQ(line.exchange({0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1}, 1200),
              (Bytes{0, 135, 161}));
}

TEST(Kv36EmulatorSignOn, ModeRegistersSetGainStandbyWordAndRate) {
    Kv36Emulator module;
    Line line{module};
    line.exchange({0}, 300);
    line.exchange({136, 5}, 300);  // stays at 300 baud
    // Gain 128 in standby, unipolar 16-bit at code 19.
    EXPECT_EQ(line.exchange({0, 29, 16, 45, 19, 16, 35, 4, 0, 4, 0, 1, 1}, 300, 1.0),
              (Bytes{29, 16, 19}));
    EXPECT_EQ(module.setup().gain, 128);
    EXPECT_TRUE(module.setup().standby);
    EXPECT_FALSE(module.setup().wordLength24);
    EXPECT_TRUE(module.setup().unipolar);
    EXPECT_EQ(module.setup().rateCode, 19);
    EXPECT_EQ(module.setup().averagingExponent, 4);
    EXPECT_EQ(module.setup().filterIndex, 0);
}

TEST(Kv36EmulatorErrors, ErrorCodesWhereAModuleSendsThem) {
    struct Case {
        const char* what;
        Bytes before;  // sent at 9600 after a sign-on (empty: none)
        Bytes sent;
        std::uint8_t code;
    };
    const std::vector<Case> cases = {
        {"wrong frame sum", {}, {129, 0, 128}, 1},
        {"command while a conversion is pending", {4, 15, 19}, {129, 0, 129, 134, 0, 134}, 2},
        {"unknown token", {}, {5, 0, 5}, 0},
        {"scan start without parameters", {}, {137, 0, 137}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Kv36Emulator module;
        Line line{module};
        line.signOn();
        if (!c.before.empty()) line.exchange(c.before, 9600, 0.0);
        const Bytes reply = line.exchange(c.sent, 9600, 0.01);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply.back(), c.code);
    }

    Kv36Emulator module;
    Line line{module};
    EXPECT_EQ(line.exchange({77}, 300), Bytes{5});  // not the sign-on byte
    line.exchange({0}, 300);
    EXPECT_EQ(line.exchange({136, 6}, 300), Bytes{6});  // baud index above 5
    EXPECT_EQ(module.baud(), 300);
    EXPECT_FALSE(module.signedOn());
}

TEST(Kv36EmulatorErrors, ConversionInStandbyHasNoDataReady) {
    Kv36Emulator module;
    Line line{module};
    line.exchange({0}, 300);
    line.exchange({136, 0}, 300);
    line.exchange({0, 1, 135, 136, 161, 135, 40, 0, 2, 2, 0, 1, 1}, 9600);
    ASSERT_TRUE(module.setup().standby);
    EXPECT_EQ(line.exchange({129, 0, 129}, 9600), Bytes{4});
}

TEST(Kv36EmulatorConversion, ReadingsFollowTheChannelWordLengthAndPolarity) {
    EmulatorOptions options = quietOptions();
    options.signal.volts[2][5] = 2.5;
    Kv36Emulator module(options);
    Line line{module};
    line.signOn();

    // Channel 7 at 0 V, 24-bit bipolar: mid-scale 0x800000, least significant first.
    EXPECT_EQ(line.exchange({1, 7 * 16, 113, 129, 0, 129}, 9600), (Bytes{129, 0, 0, 128}));
    // Channel 2, ext 5 at 2.5 V: 0xC00000.
    EXPECT_EQ(line.exchange({1, 37, 38, 129, 0, 129}, 9600), (Bytes{129, 0, 0, 192}));

    // Warm start to 16-bit unipolar: 2.5 V is 0x8000, in two bytes.
    EXPECT_EQ(line.exchange({132, 37, 169}, 9600), Bytes{132});
    EXPECT_EQ(line.exchange({0, 23, 23, 161, 23, 184}, 9600), (Bytes{0, 23, 161}));
    EXPECT_EQ(line.exchange({129, 0, 129}, 9600), (Bytes{129, 0, 128}));
}

TEST(Kv36EmulatorConversion, TheReadingTakesAveragingOverSampleRate) {
    Kv36Emulator module(quietOptions());
    Line line{module};
    line.signOn();
    line.exchange({4, 3, 7}, 9600);  // averaging 8: 8 / 10.00064 Hz
    line.take();
    line.send({129, 0, 129}, 9600);
    const double asked = line.now;
    line.wait(2.0);
    line.take();
    ASSERT_GE(line.received.size(), 4u);
    const auto& r = line.received;
    const std::size_t first = r.size() - 4;
    EXPECT_EQ(r[first].byte, 129);
    EXPECT_NEAR(r[first].due, asked + 10.0 / 9600, 1e-12);  // the echo at once
    const double conversion = 8.0 / (19531.25 / 1953);
    for (int i = 1; i < 4; ++i) {
        EXPECT_NEAR(r[first + i].due, asked + conversion + i * 10.0 / 9600, 1e-9);
    }
}

TEST(Kv36EmulatorConversion, NoiseIsRepeatableForOneSeed) {
    const auto readings = [](std::uint64_t seed) {
        EmulatorOptions options;
        options.noiseSeed = seed;
        Kv36Emulator module(options);
        Line line{module};
        line.signOn();
        Bytes all;
        for (int i = 0; i < 5; ++i) {
            const Bytes reply = line.exchange({129, 0, 129}, 9600);
            all.insert(all.end(), reply.begin(), reply.end());
        }
        return all;
    };
    EXPECT_EQ(readings(7), readings(7));
    EXPECT_NE(readings(7), readings(8));
}

TEST(Kv36EmulatorChecksum, SumOfEverythingSentSinceSignOnThenRestarted) {
    EmulatorOptions options;
    options.signal.digitalInputs = 200;
    options.signal.firmwareVersion = 100;
    Kv36Emulator module(options);
    Line line{module};
    line.exchange({0}, 300);
    line.exchange({136, 0}, 300);
    // The echo test's echoes count too, as on the host side.
    line.exchange({1, 2, 3, 0}, 9600);
    line.exchange({0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1}, 9600);
    line.exchange({128, 76, 204}, 9600);  // 128, 200
    line.exchange({134, 0, 134}, 9600);   // 134, 100
    const int expected = (0 + 1 + 2 + 3 + 0 + 135 + 161 + 128 + 200 + 134 + 100 + 135) % 256;
    EXPECT_EQ(line.exchange({135, 1, 136}, 9600),
              (Bytes{135, static_cast<std::uint8_t>(expected)}));
    // Restarted after the checksum byte: only the next 135 is in the sum.
    EXPECT_EQ(line.exchange({135, 1, 136}, 9600), (Bytes{135, 135}));
}

TEST(Kv36EmulatorCommands, WarmStartAnswers132AtOnceAndModeBytesAfterTwoFrames) {
    Kv36Emulator module;
    Line line{module};
    line.signOn();
    EXPECT_EQ(line.exchange({132, 1, 133}, 9600), Bytes{132});
    // Gain 8: modeByte1 12.
    EXPECT_EQ(line.exchange({12, 135, 147}, 9600), Bytes{});
    EXPECT_EQ(line.exchange({161, 135, 40}, 9600), (Bytes{12, 135, 161}));
    EXPECT_EQ(module.setup().gain, 8);
}

TEST(Kv36EmulatorCommands, SleepResetAndCancel) {
    Kv36Emulator module;
    Line line{module};
    line.signOn();
    // Sleep: 128 at the working speed, then asleep at 300 baud.
    EXPECT_EQ(line.exchange({136, 1, 137}, 9600), Bytes{128});
    EXPECT_EQ(line.received.back().baud, 9600);
    EXPECT_TRUE(module.asleep());
    EXPECT_EQ(module.baud(), 300);
    EXPECT_EQ(line.exchange({0}, 300), Bytes{3});

    // Master reset when signed on: 3 at the working speed, then 300 baud.
    line.exchange({136, 0}, 300);
    line.exchange({0, 0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1}, 9600);
    EXPECT_EQ(line.exchange({0}, 9600), Bytes{3});
    EXPECT_EQ(line.received.back().baud, 9600);
    EXPECT_EQ(module.baud(), 300);
    EXPECT_FALSE(module.signedOn());

    // Cancel during a long conversion: 133 and never the reading.
    line.exchange({136, 0}, 300);
    line.exchange({0, 0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1}, 9600);
    line.exchange({4, 10, 14}, 9600);  // 1024 samples: about 100 s
    EXPECT_EQ(line.exchange({129, 0, 129}, 9600), Bytes{129});
    EXPECT_EQ(line.exchange({133}, 9600), Bytes{133});
    line.wait(200.0);
    EXPECT_EQ(line.take(), Bytes{});
    EXPECT_EQ(line.exchange({134, 0, 134}, 9600).front(), 134);  // nothing pending any more
}

TEST(Kv36EmulatorCommands, ZeroAt300BaudReachesASignedOnModuleAsABreak) {
    // A restarted program calls at 300 baud while the module still runs at 9600.
    Kv36Emulator module;
    Line line{module};
    line.signOn();
    EXPECT_EQ(line.exchange({0}, 300), Bytes{3});
    EXPECT_EQ(line.received.back().baud, 300);
    EXPECT_EQ(module.baud(), 300);
    line.signOn();
    EXPECT_TRUE(module.signedOn());
}

TEST(Kv36EmulatorCommands, RestartedHostWakesTheModuleWhereverItStopped) {
    // The program's wake-up: a 0 at 300 baud every 0.4 s until a 3 comes back.
    struct Case {
        const char* what;
        void (*leaveModule)(Line&);
    };
    const std::vector<Case> cases = {
        {"signed on at 9600", [](Line& l) { l.signOn(0); }},
        {"signed on at 300", [](Line& l) { l.signOn(5); }},
        {"waiting for scan parameters at 300", [](Line& l) { l.signOn(5, 0); }},
        {"in the echo test at 300",
         [](Line& l) {
             l.exchange({0}, 300);
             l.exchange({136, 5, 7}, 300);
         }},
        {"between warm-start frames at 9600",
         [](Line& l) {
             l.signOn(0);
             l.exchange({132, 1, 133, 0, 135, 135}, 9600);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Kv36Emulator module;
        Line line{module};
        c.leaveModule(line);
        line.wait(1.0);
        line.take();
        int attempts = 0;
        Bytes answer;
        while (answer != Bytes{3} && attempts < 5) {
            ++attempts;
            answer = line.exchange({0}, 300, 0.4);
        }
        EXPECT_EQ(answer, Bytes{3});
        EXPECT_LE(attempts, 3);
        line.signOn();
        EXPECT_TRUE(module.signedOn());
    }
}

TEST(Kv36EmulatorCommands, BytesAtTheWrongSpeedAreNotTakenAsCommands) {
    Kv36Emulator module;
    Line line{module};
    // 9600-baud bytes are glitches to a module listening at 300.
    EXPECT_EQ(line.exchange({0, 136, 0}, 9600), Bytes{});
    EXPECT_FALSE(module.signedOn());
    EXPECT_EQ(line.exchange({0}, 300), Bytes{3});
}

TEST(Kv36EmulatorCommands, DigitalInputsVersionChannelAndOutput) {
    EmulatorOptions options;
    options.signal.digitalInputs = 0xA5;
    options.signal.firmwareVersion = 31;
    Kv36Emulator module(options);
    Line line{module};
    line.signOn();
    EXPECT_EQ(line.exchange({128, 76, 204}, 9600), (Bytes{128, 0xA5}));
    EXPECT_EQ(line.exchange({134, 0, 134}, 9600), (Bytes{134, 31}));
    EXPECT_EQ(line.exchange({1, 0x5C, 0x5D, 2, 200, 202, 3, 0, 3, 4, 7, 11}, 9600), Bytes{});
    EXPECT_EQ(module.channel(), 5);
    EXPECT_EQ(module.extCode(), 12);
    EXPECT_EQ(module.outputCode(), 200);
    EXPECT_EQ(module.setup().filterIndex, 0);
    EXPECT_EQ(module.setup().averagingExponent, 7);
}

TEST(Kv36EmulatorCommands, DacFramesLoadTheCounters) {
    Kv36Emulator module;
    Line line{module};
    line.signOn();
    // The 13 frames of the DAC programming at the start of live work.
    const std::vector<std::pair<int, int>> frames = {{9, 7},  {7, 52}, {7, 114}, {7, 178}, {9, 4},
                                                     {7, 16}, {7, 39}, {9, 5},   {7, 1},   {7, 0},
                                                     {9, 6},  {7, 1},  {7, 0}};
    Bytes bytes;
    for (const auto& [token, argument] : frames) {
        bytes.insert(bytes.end(),
                     {static_cast<std::uint8_t>(token), static_cast<std::uint8_t>(argument),
                      static_cast<std::uint8_t>(token + argument)});
    }
    EXPECT_EQ(line.exchange(bytes, 9600), Bytes{});
    EXPECT_EQ(module.dacCount(4), std::optional<std::uint16_t>(10000));
    EXPECT_EQ(module.dacCount(5), std::optional<std::uint16_t>(1));
    EXPECT_EQ(module.dacCount(6), std::optional<std::uint16_t>(1));
    EXPECT_EQ(module.dacControlByte(4), 52);
    EXPECT_EQ(module.dacControlByte(5), 114);
    EXPECT_EQ(module.dacControlByte(6), 178);
    // 2.5 V on output 1.
    line.exchange({9, 5, 14, 7, 196, 203, 7, 9, 16}, 9600);
    EXPECT_EQ(module.dacCount(5), std::optional<std::uint16_t>(2500));
}

TEST(Kv36EmulatorCalibration, AnswersTokenThenAReadingOfTheGivenChannel) {
    Kv36Emulator module(quietOptions());
    Line line{module};
    line.signOn();
    line.take();
    line.send({130, 7 * 16, 242}, 9600);
    const double asked = line.now;
    line.wait(1.0);
    EXPECT_EQ(line.take(), (Bytes{130, 0, 0, 128}));  // channel 7: 0 V
    // Filter 2 (0.036 s) and three sample periods.
    EXPECT_NEAR(line.received.back().due, asked + 0.036 + 3 / (19531.25 / 1953) + 3 * 10.0 / 9600,
                1e-9);
    const Bytes full = line.exchange({131, 96, 227}, 9600, 1.0);
    ASSERT_EQ(full.size(), 4u);
    EXPECT_EQ(full[0], 131);
    EXPECT_EQ(full[1] + full[2] * 256 + full[3] * 65536, countForVolts(4.99, module.setup()));
}

// ---------------------------------------------------------------- scans

struct ScanFixture {
    Kv36Emulator module{quietOptions()};
    Line line{module};

    // A scan sign-on and the five parameter frames: interval count (24 bits)
    // and six channel codes.
    void load(std::uint32_t intervalCount, const std::array<std::uint8_t, 6>& codes) {
        line.signOn(0, 0);
        const std::uint8_t p[10] = {static_cast<std::uint8_t>(intervalCount & 255),
                                    static_cast<std::uint8_t>((intervalCount >> 8) & 255),
                                    static_cast<std::uint8_t>(intervalCount >> 16),
                                    codes[0],
                                    codes[1],
                                    codes[2],
                                    codes[3],
                                    codes[4],
                                    codes[5],
                                    0};
        Bytes frames;
        for (int i = 0; i < 10; i += 2) {
            frames.insert(frames.end(),
                          {p[i], p[i + 1], static_cast<std::uint8_t>(p[i] + p[i + 1])});
        }
        ASSERT_EQ(line.exchange(frames, 9600), Bytes{});
    }
};

TEST(Kv36EmulatorScan, NormalScanSendsFourteenByteRecordsOnTheInterval) {
    ScanFixture scan;
    // Channel 0 codes 0..2, channel 3 code 5 only, the others skipped; an
    // interval of 7812 clock periods (1.99987 s), a record taking 1.32 s.
    scan.load(7811, {0x02, 16, 16, 0x55, 16, 16});
    scan.line.take();
    scan.line.send({137, 0, 137}, 9600);
    const double started = scan.line.now;
    const double interval = 7812 / 3906.25;
    scan.line.wait(5.5);
    const Bytes bytes = scan.line.take();
    ASSERT_EQ(bytes.size(), 1u + 3 * 14);
    EXPECT_EQ(bytes[0], 137);
    for (int record = 0; record < 3; ++record) {
        SCOPED_TRACE(record);
        const std::size_t at = 1 + 14 * record;
        EXPECT_EQ(bytes[at], 240);
        EXPECT_EQ(bytes[at + 13], 15);
        // Channel 0 code 1: 0.51 V bipolar; channel 3 code 5: 2.05 V.
        const auto count = [&](std::size_t i) {
            return bytes[i] + bytes[i + 1] * 256 + bytes[i + 2] * 65536;
        };
        EXPECT_EQ(count(at + 4), static_cast<int>(countForVolts(0.51, scan.module.setup())));
        EXPECT_EQ(count(at + 10), static_cast<int>(countForVolts(2.05, scan.module.setup())));
    }
    // The second record starts one interval after the start.
    const auto& r = scan.line.received;
    const OutputByte& secondStart = r[r.size() - 28];
    ASSERT_EQ(secondStart.byte, 240);
    EXPECT_NEAR(secondStart.start, started + interval, 1e-9);
    // Each point settles and converts: 0.82 filter delays and 3 sample periods;
    // the record ends with the last reading's three bytes and the 15.
    const double point = 0.036 * 0.82 + 3 / (19531.25 / 1953);
    EXPECT_NEAR(r.back().due, started + 2 * interval + 4 * point + 4 * 10.0 / 9600, 1e-9);
}

TEST(Kv36EmulatorScan, EndScanFinishesTheRecordThenSends138) {
    ScanFixture scan;
    scan.load(3905, {0x02, 16, 16, 0x55, 16, 16});
    scan.line.exchange({137, 0, 137}, 9600, 0.05);  // inside the first record
    scan.line.send({138, 0, 138}, 9600);
    scan.line.wait(5.0);
    const Bytes rest = scan.line.take();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), 138);
    EXPECT_EQ(rest[rest.size() - 2], 15);
    EXPECT_FALSE(scan.module.scanning());
    // Everything sent since the sign-on byte (all but the first reset answer),
    // the scan's bytes and the 138 included, is in the checksum.
    const auto& r = scan.line.received;
    const int sum = std::accumulate(r.begin() + 1, r.end(), 135,
                                    [](int s, const OutputByte& o) { return s + o.byte; });
    EXPECT_EQ(scan.line.exchange({135, 1, 136}, 9600),
              (Bytes{135, static_cast<std::uint8_t>(sum % 256)}));
}

TEST(Kv36EmulatorScan, CancelStopsAtOnce) {
    ScanFixture scan;
    scan.load(3905, {0x0F, 0x0F, 0x0F, 16, 16, 16});  // 48 points: about 5 s a record
    scan.line.exchange({137, 0, 137}, 9600, 1.0);
    EXPECT_EQ(scan.line.exchange({133}, 9600, 0.2), Bytes{133});
    scan.line.wait(20.0);
    EXPECT_EQ(scan.line.take(), Bytes{});
    EXPECT_FALSE(scan.module.scanning());
}

TEST(Kv36EmulatorScan, SingleChannelAndSelfCalibrationLayouts) {
    {
        ScanFixture scan;
        scan.load(390, {0x00, 16, 16, 16, 16, 16});  // 0.1 s
        scan.module.signal().volts[3][12] = 1.25;
        scan.line.exchange({1, 60, 61}, 9600);
        // Ticks every 0.100096 s, each reading taking 0.1 s: three bare readings.
        const Bytes bytes = scan.line.exchange({139, 60, 199}, 9600, 0.35);
        ASSERT_EQ(bytes.size(), 1u + 3 * 3);
        EXPECT_EQ(bytes[0], 139);
        EXPECT_EQ(bytes[1] + bytes[2] * 256 + bytes[3] * 65536,
                  static_cast<int>(countForVolts(1.25, scan.module.setup())));
    }
    {
        ScanFixture scan;
        scan.load(3905, {0x01, 16, 16, 16, 16, 16});
        // One record of 1.53 s; the tick at 1 s is missed, the next is at 2 s.
        const Bytes bytes = scan.line.exchange({140, 0, 140}, 9600, 1.7);
        ASSERT_EQ(bytes.size(), 1u + 1 + 6 + 6 + 1);  // 240, two calibrations, two points, 15
        EXPECT_EQ(bytes[1], 240);
        EXPECT_EQ(bytes[2] + bytes[3] * 256 + bytes[4] * 65536, 8388608);  // channel 7: 0 V
        EXPECT_EQ(bytes[5] + bytes[6] * 256 + bytes[7] * 65536,
                  static_cast<int>(countForVolts(4.99, scan.module.setup())));
        EXPECT_EQ(bytes.back(), 15);
    }
}

// ---------------------------------------------------------------- faults

TEST(Kv36EmulatorFaults, ReplyFaultsChangeOnlyTheChosenReply) {
    struct Case {
        const char* what;
        ReplyFault fault;
        Bytes expected;  // reply to the version frame, twice
    };
    const std::vector<Case> cases = {
        {"silent", {134, 1, ReplyFaultKind::Silent}, {134, 12}},
        {"wrong echo", {134, 1, ReplyFaultKind::WrongEcho, 99}, {99, 12, 134, 12}},
        {"error code", {134, 1, ReplyFaultKind::ErrorCode, 2}, {2, 134, 12}},
        {"lost byte", {134, 1, ReplyFaultKind::LostByte, 0, 0.0, 1}, {134, 134, 12}},
        {"extra byte", {134, 1, ReplyFaultKind::ExtraByte, 77}, {134, 12, 77, 134, 12}},
        {"every time", {134, 0, ReplyFaultKind::ErrorCode, 9}, {9, 9}},
        {"second only", {134, 2, ReplyFaultKind::ErrorCode, 9}, {134, 12, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatorOptions options;
        options.faults.replies.push_back(c.fault);
        Kv36Emulator module(options);
        Line line{module};
        line.signOn();
        Bytes replies = line.exchange({134, 0, 134}, 9600);
        const Bytes second = line.exchange({134, 0, 134}, 9600);
        replies.insert(replies.end(), second.begin(), second.end());
        EXPECT_EQ(replies, c.expected);
    }
}

// A conversion's reply comes in two parts, the echo at once and the reading
// later; a fault aimed at it covers both, whatever is answered in between.
TEST(Kv36EmulatorFaults, FaultOnATwoPartReplyCoversBothParts) {
    struct Case {
        const char* what;
        ReplyFault fault;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"extra byte after the reading",
         {129, 1, ReplyFaultKind::ExtraByte, 77},
         {129, 0, 0, 128, 77}},
        {"lost data byte", {129, 1, ReplyFaultKind::LostByte, 0, 0.0, 2}, {129, 0, 128}},
        {"error code for all of it", {129, 1, ReplyFaultKind::ErrorCode, 4}, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatorOptions options = quietOptions();
        options.faults.replies.push_back(c.fault);
        Kv36Emulator module(options);
        Line line{module};
        line.signOn();
        line.exchange({1, 7 * 16, 113}, 9600);  // channel 7: 0 V, mid-scale
        EXPECT_EQ(line.exchange({129, 0, 129}, 9600), c.expected);
    }

    // A frame sent while the reading is pending is refused with its own code,
    // which queues behind the late echo; the late reading stays late.
    EmulatorOptions options = quietOptions();
    options.faults.replies.push_back({129, 1, ReplyFaultKind::Late, 0, 1.0});
    Kv36Emulator module(options);
    Line line{module};
    line.signOn();
    line.exchange({1, 7 * 16, 113, 4, 4, 8}, 9600);  // averaging 16: 1.6 s a reading
    line.send({129, 0, 129}, 9600);
    line.wait(0.5);
    EXPECT_EQ(line.exchange({134, 0, 134}, 9600, 0.3), Bytes{});
    EXPECT_EQ(line.exchange({}, 9600, 0.6), (Bytes{129, 2}));  // the echo, 1 s late
    EXPECT_EQ(line.exchange({}, 9600, 0.8), Bytes{});          // not at 1.6 s
    EXPECT_EQ(line.exchange({}, 9600, 0.5), (Bytes{0, 0, 128}));
}

TEST(Kv36EmulatorFaults, LateReplyArrivesAfterTheDelay) {
    EmulatorOptions options;
    options.faults.replies.push_back({REPLY_TO_BAUD_INDEX, 1, ReplyFaultKind::Late, 0, 1.5});
    Kv36Emulator module(options);
    Line line{module};
    line.exchange({0}, 300);
    EXPECT_EQ(line.exchange({136, 0}, 300, 1.0), Bytes{});
    line.wait(1.0);
    EXPECT_EQ(line.take(), Bytes{0});
}

TEST(Kv36EmulatorFaults, SilenceNeverWakingAndTheVanishingLine) {
    {
        EmulatorOptions options;
        options.faults.silentAfterExchanges = 0;
        Kv36Emulator module(options);
        Line line{module};
        EXPECT_EQ(line.exchange({0}, 300), Bytes{});
    }
    {
        EmulatorOptions options;
        options.faults.neverAnswerReset();
        Kv36Emulator module(options);
        Line line{module};
        EXPECT_EQ(line.exchange({0}, 300), Bytes{});
        EXPECT_EQ(line.exchange({0}, 300), Bytes{});
    }
    {
        EmulatorOptions options;
        options.faults.silentAfterExchanges = 4;  // reset, 136, index, test byte
        Kv36Emulator module(options);
        Line line{module};
        line.exchange({0}, 300);
        line.exchange({136, 0}, 300);
        EXPECT_EQ(line.exchange({9}, 9600), Bytes{9});
        EXPECT_EQ(line.exchange({10}, 9600), Bytes{});
    }
    {
        EmulatorOptions options;
        options.faults.vanishAfterExchanges = 1;
        Kv36Emulator module(options);
        Line line{module};
        EXPECT_EQ(line.exchange({0}, 300), Bytes{3});
        EXPECT_FALSE(module.lineGone());
        EXPECT_EQ(line.exchange({0}, 300), Bytes{});  // the next exchange finds it gone
        EXPECT_TRUE(module.lineGone());
    }
}

TEST(Kv36EmulatorProtocol, CountsTheBytesItCannotTakeAndNothingElse) {
    struct Case {
        const char* name;
        Bytes afterSignOn;  // at 9600 baud
        int violations;
    };
    const Case cases[] = {
        {"a channel selection, then the cancel byte", {1, 0x70, 0x71, 133}, 0},
        {"a frame with a wrong checksum", {129, 0, 130}, 1},
        {"an unknown token", {99, 0, 99}, 1},
        {"a second conversion while one is pending", {129, 0, 129, 129, 0, 129}, 1},
    };
    for (const Case& c : cases) {
        Kv36Emulator module(quietOptions());
        Line line{module};
        line.signOn();
        line.exchange(c.afterSignOn, 9600, 0.01);
        EXPECT_EQ(module.protocolViolations(), c.violations) << c.name;
        EXPECT_EQ(module.protocolViolationNotes().size(), static_cast<std::size_t>(c.violations))
            << c.name;
    }
}

TEST(Kv36EmulatorProtocol, WhileAsleepOnlyBytesAtItsOwnSpeedCount) {
    Kv36Emulator module(quietOptions());
    Line line{module};
    line.exchange({0x55, 0x0F}, 9600);  // the wake-up at the wrong speed: garbled, not counted
    EXPECT_EQ(module.protocolViolations(), 0);
    line.exchange({136, 9}, 300);  // a baud index out of range
    line.exchange({77}, 300);      // neither the wake-up nor the sign-on byte
    EXPECT_EQ(module.protocolViolations(), 2);
}

}  // namespace
}  // namespace kvtool
