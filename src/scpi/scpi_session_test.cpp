// The SCPI session on a recording instrument: each case sends program
// messages and compares the responses and the error queue, and what reached
// the instrument.
#include "scpi/scpi_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/exchange_failure.h"

namespace kvtool {
namespace {

// Holds the settings as the module would, with the limits of the protocol
// layer, and records every call that would send a frame.
class RecordingInstrument final : public ScpiInstrument {
  public:
    std::vector<std::string> calls;
    InstrumentSettings held;
    double nextVolts = 1.0;
    bool scanRunning = false;
    bool failNextExchange = false;

    RecordingInstrument() {
        held.sampleRateHz = 10.00064;
        held.dacVolts = {0.0, 0.0};
        held.dacLowestVolts = -5.0;
        held.dacHighestVolts = 5.0;
        held.filterLabels = {"  4 Hz ", " 16 Hz", "64 Hz"};
        held.signedOn = true;
    }

    InstrumentIdentity identity() override { return {"COM1:", 3.1}; }
    InstrumentSettings settings() override { return held; }

    void refuseOutside(int value, int lowest, int highest, const char* what) {
        if (value < lowest || value > highest) {
            throw ValueRefused{{std::string(what) + " must be a whole number from " +
                                std::to_string(lowest) + " to " + std::to_string(highest)},
                               "limits"};
        }
    }
    void record(std::string call) {
        if (failNextExchange) {
            failNextExchange = false;
            ExchangeFailure failure;
            failure.message = " Time-out error";
            throw failure;
        }
        calls.push_back(std::move(call));
    }
    static bool powerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

    void setChannel(int v) override {
        refuseOutside(v, 0, 7, "the channel");
        record("channel " + std::to_string(v));
        held.channel = v;
    }
    void setExtCode(int v) override {
        refuseOutside(v, 0, 15, "the code");
        record("code " + std::to_string(v));
        held.extCode = v;
    }
    void setGain(int v) override {
        if (!powerOfTwo(v) || v > 128) throw ValueRefused{{"the gain must be 1, 2, 4 .. 128"}};
        record("gain " + std::to_string(v));
        held.gain = v;
    }
    void setWordLength(int v) override {
        if (v != 16 && v != 24) throw ValueRefused{{"the word length must be 16 or 24"}};
        record("word " + std::to_string(v));
        held.wordBits = v;
    }
    void setBipolar(bool v) override {
        record(v ? "bipolar" : "unipolar");
        held.bipolar = v;
        held.calibrationDue = true;
    }
    void setStandby(bool v) override {
        record(v ? "standby on" : "standby off");
        held.standby = v;
    }
    void setSampleRate(double v) override {
        if (v < 10 || v > 1027) throw ValueRefused{{"the sample rate must be from 10 to 1027 Hz"}};
        record("rate " + std::to_string(static_cast<int>(v)));
        held.sampleRateHz = v;
    }
    void setAveraging(int v) override {
        if (!powerOfTwo(v) || v > 32768)
            throw ValueRefused{{"the averaging must be 1, 2 .. 32768"}};
        record("averaging " + std::to_string(v));
        held.averaging = v;
    }
    void setFilter(int v) override {
        refuseOutside(v, 0, 2, "the filter");
        record("filter " + std::to_string(v));
        held.filter = v;
    }
    void setOutput(int v) override {
        refuseOutside(v, 0, 255, "the output code");
        record("output " + std::to_string(v));
        held.outputCode = v;
    }
    void setDac(int output, double volts) override {
        if (volts < -5 || volts > 5) throw ValueRefused{{"the volts must be from -5 to 5"}};
        record("dac " + std::to_string(output));
        held.dacVolts[static_cast<std::size_t>(output - 1)] = volts;
    }
    void reset() override { record("reset"); }
    int readInputs() override {
        record("inputs");
        return 165;
    }
    int compareChecksum() override {
        record("checksum");
        return 4242;
    }
    void calibrate(CalibrationKind kind) override {
        record(kind == CalibrationKind::Offset      ? "offset calibration"
               : kind == CalibrationKind::FullScale ? "full-scale calibration"
                                                    : "system calibration");
        held.calibrationDue = false;
    }
    void sleep() override {
        record("sleep");
        held.asleep = true;
    }
    void wake() override {
        record("wake");
        held.asleep = false;
    }
    double measure() override {
        record("measure");
        return nextVolts++;
    }
    ScanRequest lastScan;
    void startScan(const ScanRequest& request) override {
        record("scan start");
        lastScan = request;
        scanRunning = true;
    }
    void stopScan() override {
        record("scan stop");
        scanRunning = false;
    }
    ScanState scanState() override { return {scanRunning, 2, 3, scanRunning ? "" : "complete"}; }
    std::vector<ScanValue> scanValues(std::size_t from) override {
        std::vector<ScanValue> all = {{1, 1, 0, 0.5}, {1, 1, 1, 0.25}};
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
};

struct Exchange {
    std::string sent;
    std::string replies;             // what came back, LF-ended messages
    std::vector<int> errors;         // the codes in the queue after it
    std::vector<std::string> calls;  // what reached the instrument
};

class ScpiSessionTest : public ::testing::Test {
  protected:
    RecordingInstrument instrument;
    ScpiSession session{instrument};

    std::string send(const std::string& message) {
        session.receive(message);
        std::string replies;
        session.work(replies);
        return replies;
    }
    std::vector<int> errorCodes() const {
        std::vector<int> codes;
        for (const ScpiError& error : session.errors()) codes.push_back(error.code);
        return codes;
    }
    void check(const std::vector<Exchange>& table) {
        for (const Exchange& exchange : table) {
            SCOPED_TRACE(exchange.sent);
            instrument.calls.clear();
            while (!session.errors().empty()) send("SYST:ERR?");
            instrument.calls.clear();
            EXPECT_EQ(send(exchange.sent), exchange.replies);
            EXPECT_EQ(errorCodes(), exchange.errors);
            EXPECT_EQ(instrument.calls, exchange.calls);
        }
    }
};

TEST_F(ScpiSessionTest, HeadersInLongAndShortFormAnyCaseWithOptionalNodes) {
    check({
        {"*IDN?", "kvtool36,KV36,COM1:,3.1\n", {}, {}},
        {"*idn?", "kvtool36,KV36,COM1:,3.1\n", {}, {}},
        {"SENSe:CHANnel 3", "", {}, {"channel 3"}},
        {"sens:chan?", "3\n", {}, {}},
        {"CHAN?", "3\n", {}, {}},
        {":channel 4;CHANNEL?", "4\n", {}, {"channel 4"}},
        {"SENS:CODE 2;CODE?", "2\n", {}, {"code 2"}},
        {"SENS:CHAN 1;:SENS:CODE 3;:CHAN?;CODE?", "1;3\n", {}, {"channel 1", "code 3"}},
        {"VOLT:DC:RANG 1.2;:SENS:GAIN?", "4\n", {}, {"gain 4"}},
        {"SENSE:VOLTAGE:RANGE:UPPER?", "1.25\n", {}, {}},
        {"VOLT:RANG:POL UNIP;POL?", "UNIP\n", {}, {"unipolar"}},
        {"SOUR2:VOLT 1.5;VOLT?", "1.5\n", {}, {"dac 2"}},
        {"SOURCE1:VOLTAGE:LEVEL:IMMEDIATE:AMPLITUDE -2 V;:SOUR1:VOLT?", "-2\n", {}, {"dac 1"}},
        {"SOUR:VOLT 500 MV;VOLT?", "0.5\n", {}, {"dac 1"}},
        {"SRAT 100 HZ;SRAT?", "100\n", {}, {"rate 100"}},
        {"SRAT 0.1 KHZ", "", {}, {"rate 100"}},
        {"AVER:COUN 8;COUN?", "8\n", {}, {"averaging 8"}},
        {"FILT 2;FILT?;FILT:CAT?", "2;\"4 Hz\",\"16 Hz\",\"64 Hz\"\n", {}, {"filter 2"}},
        {"STAN ON;STAN?;STAN 0;STAN?", "1;0\n", {}, {"standby on", "standby off"}},
        {"WORD 16;WORD?", "16\n", {}, {"word 16"}},
        {"SOUR:DIG 170;DIG?", "170\n", {}, {"output 170"}},
        {"SENS:DIG?", "165\n", {}, {"inputs"}},
        {"SYST:CHEC?", "4242\n", {}, {"checksum"}},
        {"SYST:SLE;SLE?;:SYST:WAKE;SLE?", "1;0\n", {}, {"sleep", "wake"}},
        {"SYST:VERS?", "1999.0\n", {}, {}},
        {"SYSTEM:ERROR:NEXT?", "0,\"No error\"\n", {}, {}},
    });
}

TEST_F(ScpiSessionTest, MinimumMaximumAndDefaultAreTheLimits) {
    check({
        {"CHAN? MAX;CHAN? MIN;GAIN? MAX;SRAT? MAX;AVER:COUN? MAX", "7;0;128;1027;32768\n", {}, {}},
        {"CHAN MAX", "", {}, {"channel 7"}},
        {"GAIN DEF;SRAT MIN;VOLT:RANG MIN", "", {}, {"gain 1", "rate 10", "gain 128"}},
        {"SOUR1:VOLT? MIN;VOLT? MAX", "-5;5\n", {}, {}},
        // A header after ';' goes on from the last one's node.
        {"SOUR1:VOLT? MIN;SOUR1:VOLT? MAX", "-5\n", {-113}, {}},
        {"SAMP:COUN MAX;COUN?;COUN DEF", "50000\n", {}, {}},
    });
}

TEST_F(ScpiSessionTest, RefusalsGoToTheQueueWithTheirLimitsAndNothingIsSent) {
    check({
        {"CHAN 9", "", {-222}, {}},
        {"GAIN 3", "", {-222}, {}},
        {"SRAT 2000", "", {-222}, {}},
        {"SOUR1:VOLT 7", "", {-222}, {}},
        {"VOLT:RANG 6", "", {-222}, {}},
        {"SOUR3:VOLT 1", "", {-114}, {}},
        {"SAMP:COUN 0", "", {-222}, {}},
        {"STAN MAYBE", "", {-224}, {}},
        {"TRIG:SOUR NOW", "", {-224}, {}},
        {"CHAN \"1\"", "", {-104}, {}},
        {"CHAN", "", {-109}, {}},
        {"CHAN 1,2", "", {-108}, {}},
        {"SRAT 100 V", "", {-131}, {}},
        {"FOO:BAR 1", "", {-113}, {}},
        {"CHAN1 2", "", {-113}, {}},
        {"*IDN", "", {-113}, {}},
        {"SENS:ABCDEFGHIJKLM 1", "", {-112}, {}},
        {"CHAN 1 2", "", {-103}, {}},
        {"CHAN,1", "", {-102}, {}},
        {"CHAN 1e99999", "", {-123}, {}},
        {"CHAN 1x", "", {-138}, {}},
        {"CHAN 1.5.2", "", {-121}, {}},
        {"CHAN 1,", "", {-109}, {}},
        {"SOUR:DIG 'open", "", {-151}, {}},
        {"READ? 1;CHAN 2", "", {-108}, {}},
        {"CHAN 2;FOO;CHAN 3", "", {-113}, {"channel 2"}},
        {"CHAN 9;CHAN 3;CHAN?", "3\n", {-222}, {"channel 3"}},
    });
    // The refused value's limits are in the text.
    send("*CLS;SRAT 2000");
    EXPECT_EQ(send("SYST:ERR?"),
              "-222,\"Data out of range; the sample rate must be from 10 to 1027 Hz\"\n");
}

TEST_F(ScpiSessionTest, AModuleFailureIsAPositiveCodeWithItsText) {
    instrument.failNextExchange = true;
    EXPECT_EQ(send("CHAN 2;CHAN?"), "0\n");
    EXPECT_EQ(send("SYST:ERR?"), "+300,\"Module failure; Time-out error\"\n");
    EXPECT_EQ(send("SYST:ERR?"), "0,\"No error\"\n");
}

TEST_F(ScpiSessionTest, TheErrorQueueIsBoundedAndEndsInOverflow) {
    for (int i = 0; i < 30; ++i) send("NOPE");
    EXPECT_EQ(send("SYST:ERR:COUN?"), "20\n");
    ASSERT_EQ(session.errors().size(), SCPI_ERROR_QUEUE_LENGTH);
    EXPECT_EQ(session.errors().back().code, -350);
    EXPECT_EQ(session.errors().front().code, -113);
    send("*CLS");
    EXPECT_EQ(send("SYST:ERR:COUN?;:SYST:ERR?"), "0;0,\"No error\"\n");
}

TEST_F(ScpiSessionTest, StatusRegistersFollowTheErrorsAndTheirMasks) {
    // Power-on is set at the start; *ESR? reads and clears.
    EXPECT_EQ(send("*ESR?;*ESR?"), "128;0\n");
    send("NOPE");    // command error: bit 5
    send("CHAN 9");  // execution error: bit 4
    instrument.failNextExchange = true;
    send("CHAN 1");                   // device error: bit 3
    EXPECT_EQ(send("*STB?"), "4\n");  // the error queue holds some
    send("*ESE 48;*SRE 32");
    EXPECT_EQ(send("*ESE?;*SRE?;*STB?"), "48;32;100\n");  // 4 + 32 + 64
    EXPECT_EQ(send("*ESR?"), "56\n");
    send("*CLS");
    EXPECT_EQ(send("*STB?;*ESR?"), "0;0\n");
    send("*OPC");
    EXPECT_EQ(send("*ESR?"), "1\n");
    // Questionable: a system calibration due.
    send("VOLT:RANG:POL UNIP");
    EXPECT_EQ(send("STAT:QUES:COND?;:STAT:QUES:ENAB 256;*STB?"), "256;8\n");
    EXPECT_EQ(send("STAT:QUES?;QUES?"), "256;0\n");
    send("STAT:PRES");
    EXPECT_EQ(send("STAT:QUES:ENAB?;:STAT:OPER:ENAB?"), "0;0\n");
}

TEST_F(ScpiSessionTest, ReadingsByCountTriggerAndFormat) {
    check({
        {"SAMP:COUN 3;:READ?", "1,2,3\n", {}, {"measure", "measure", "measure"}},
        {"FETC?", "1,2,3\n", {}, {}},
        {"MEAS:VOLT:DC?", "4\n", {}, {"measure"}},
        {"SAMP:COUN?", "1\n", {}, {}},
        {"CONF:VOLT:DC 0.3;:CONF?", "\"VOLT:DC 0.3125\"\n", {}, {"gain 16"}},
        {"MEAS? 5", "5\n", {}, {"gain 1", "measure"}},
        {"TRIG:SOUR BUS;:SAMP:COUN 2;:INIT", "", {}, {}},
        {"FETC?", "", {-230}, {}},
        {"READ?", "", {-214}, {}},
        {"STAT:OPER:COND?", "32\n", {}, {}},
        {"*TRG;:FETC?", "6,7\n", {}, {"measure", "measure"}},
        {"*TRG", "", {-211}, {}},
        {"TRIG:SOUR?;:TRIG:SOUR IMM;SOUR?", "BUS;IMM\n", {}, {}},
        {"FORM?;:FORM ASC,8", "ASC\n", {-224}, {}},
    });
    send("FORM REAL,64;:SAMP:COUN 2");
    const std::string block = send("READ?");
    ASSERT_EQ(block.size(), 2 + 2 + 16 + 1u);
    EXPECT_EQ(block.substr(0, 4), "#216");
    double first = 0.0;
    std::uint64_t bits = 0;
    for (int b = 0; b < 8; ++b)
        bits = (bits << 8) | static_cast<unsigned char>(block[4 + static_cast<std::size_t>(b)]);
    std::memcpy(&first, &bits, 8);
    EXPECT_EQ(first, 8.0);
    EXPECT_EQ(block.back(), '\n');
    send("FORM:BORD SWAP");
    const std::string swapped = send("SAMP:COUN 1;:READ?");
    EXPECT_EQ(static_cast<unsigned char>(swapped[9]), 0x24);  // 10.0, little-endian: 0x4024...
    EXPECT_EQ(static_cast<unsigned char>(swapped[10]), 0x40);
}

TEST_F(ScpiSessionTest, ReadingsTakenSinceTheLastQueryAreDrained) {
    for (double v : {0.5, 1.5, 2.5}) session.readingTaken(v);
    check({
        {"DATA:POIN?", "3\n", {}, {}},
        {"DATA:REM? 2;POIN?", "0.5,1.5;1\n", {}, {}},
        {"DATA:REM? 2", "", {-222}, {}},
        {"DATA:REM? 1;POIN?", "2.5;0\n", {}, {}},
    });
}

TEST_F(ScpiSessionTest, CalibrationsAndTheSelfTest) {
    check({
        {"CAL:OFFS;:CAL:FULL;:CAL",
         "",
         {},
         {"offset calibration", "full-scale calibration", "system calibration"}},
        {"*CAL?;*OPC?", "0;1\n", {}, {"system calibration"}},
        {"*TST?", "0\n", {}, {"checksum"}},
        {"CAL:DUE?", "0\n", {}, {}},
    });
    instrument.failNextExchange = true;
    EXPECT_EQ(send("*TST?"), "1\n");
    EXPECT_EQ(errorCodes(), std::vector<int>{300});
}

TEST_F(ScpiSessionTest, AScanFromAChannelListAndOpcWaitsForIt) {
    check({
        {"ROUT:SCAN (@100:103,300,301);:ROUT:SCAN?", "(@100:103,300:301)\n", {}, {}},
        {"ROUT:SCAN (@600)", "", {-222}, {}},
        {"ROUT:SCAN (@100,102)", "", {-224}, {}},
        // Only digits make a channel: no sign, no stray byte.
        {"ROUT:SCAN (@100:\x07"
         "03)",
         "",
         {-224},
         {}},
        {"ROUT:SCAN (@-5)", "", {-102}, {}},
        {"ROUT:SCAN 5", "", {-104}, {}},
        {"ROUT:SCAN:INT 0.5;COUN 3;TYPE NORM", "", {}, {}},
        {"ROUT:SCAN:STAR", "", {}, {"scan start"}},
    });
    ASSERT_EQ(instrument.lastScan.channels.size(), 2u);
    EXPECT_EQ(instrument.lastScan.channels[0].toCode, 3);
    EXPECT_EQ(instrument.lastScan.channels[1].channel, 3);
    EXPECT_EQ(*instrument.lastScan.intervalSeconds, 0.5);
    EXPECT_EQ(instrument.lastScan.scans, 3);
    // *OPC? waits while the scan runs; the units before it have answered.
    session.receive("ROUT:SCAN:STAT?;*OPC?;:ROUT:SCAN:STAT?");
    std::string replies;
    EXPECT_TRUE(session.work(replies));
    EXPECT_EQ(replies, "");
    EXPECT_EQ(send("SYST:ERR?"), "");  // still behind the waiting message
    instrument.scanRunning = false;
    replies.clear();
    EXPECT_FALSE(session.work(replies));
    EXPECT_EQ(replies, "1;1;0\n0,\"No error\"\n");
    EXPECT_EQ(send("ROUT:SCAN:OUTC?;POIN?;DATA? 1"), "\"complete\",2;2;1,1,1,0.25\n");
}

TEST_F(ScpiSessionTest, ResetAndMessagesCutShortOrTooLong) {
    send("SAMP:COUN 5;:FORM REAL;:TRIG:SOUR BUS");
    instrument.calls.clear();
    EXPECT_EQ(send("*RST;:SAMP:COUN?;:FORM?;:TRIG:SOUR?"), "1;ASC;IMM\n");
    EXPECT_EQ(instrument.calls, std::vector<std::string>{"reset"});
    session.unterminated("CHAN 1");
    EXPECT_TRUE(session.errors().empty());
    session.unterminated("*IDN?");
    session.tooLong(16384);
    session.responsesDropped();
    EXPECT_EQ(errorCodes(), (std::vector<int>{-420, -223, -410}));
    // Blank and empty messages, and a trailing ';', are nothing.
    EXPECT_EQ(send(""), "");
    EXPECT_EQ(send("  \t"), "");
    EXPECT_EQ(send("*OPC?;"), "1\n");
}

}  // namespace
}  // namespace kvtool
