// The log's lines: CSV quoting, JSON escaping and numbers, empty fields, and
// the local time with its offset.
#include "datalog/log_row.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kvtool {
namespace {

// The row the tests start from. The scan number and the message stay unset, which leaves an empty
// field in the middle and one at the end; `when` keeps its default because only the line protocol
// reads it, and withChanges sets it there.
LogRow liveRow() {
    LogRow row;
    row.time = "2026-12-24T09:01:02.345+01:00";
    row.source = std::string(LOG_SOURCE_LIVE);
    row.channel = 7;
    // Zero must show as 0 and not as an empty field.
    row.control = 0;
    row.count = 12345678.0;
    row.volts = "2.358597";
    row.gain = 1;
    row.wordLength = 24;
    row.polarity = std::string(LOG_POLARITY_BIPOLAR);
    row.sampleRateHz = 10.00064f;
    row.averaging = 1.0f;
    return row;
}

TEST(LogRowCsv, HeaderNamesTheColumnsInOrder) {
    EXPECT_EQ(csvHeaderLine(),
              "time,source,scan,channel,control,count,volts,gain,word_length,polarity,"
              "sample_rate_hz,averaging,message\r\n");
}

// The two commas after "live" enclose the unset scan number, and the comma before CRLF precedes
// the empty message.
TEST(LogRowCsv, ARowHasEveryFieldAndEmptyOnesStayEmpty) {
    EXPECT_EQ(csvLine(liveRow()),
              "2026-12-24T09:01:02.345+01:00,live,,7,0,12345678,2.358597,1,24,bipolar,"
              "10.00064,1,\r\n");
    LogRow scan = liveRow();
    scan.source = std::string(LOG_SOURCE_SCAN);
    scan.scan = 3;
    scan.count = 16777215.0;
    scan.volts = "-5.000000";
    // A whole single comes out without a point or an exponent, as "32768".
    scan.averaging = 32768.0f;
    EXPECT_EQ(csvLine(scan),
              "2026-12-24T09:01:02.345+01:00,scan,3,7,0,16777215,-5.000000,1,24,bipolar,"
              "10.00064,32768,\r\n");
}

// The count as "%.0f" writes it, whether it is a whole number (as counts
// are) or not; the same text in every format.
TEST(LogRowCsv, CountIsWrittenAsPrintfWritesItsWholeNumber) {
    struct Case {
        double count;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {-8388608.0, "-8388608"},
        {16777215.0, "16777215"},
        {1.0e20, "100000000000000000000"},
        {9223372036854775808.0, "9223372036854775808"},  // 2^63
        {-9223372036854775808.0, "-9223372036854775808"},
        {2.5, "2"},  // a fraction rounds to even, as printf does
        {3.5, "4"},
        {-0.4, "-0"},
    };
    for (const Case& c : cases) {
        LogRow row = liveRow();
        row.count = c.count;
        const std::string expected = std::string(",0,") + c.text + ",2.358597,";
        EXPECT_NE(csvLine(row).find(expected), std::string::npos)
            << c.count << ": " << csvLine(row);
        EXPECT_NE(jsonLine(row).find(std::string("\"count\":") + c.text + ","), std::string::npos)
            << c.count << ": " << jsonLine(row);
    }
}

// The settings' numbers follow every change from one row to the next.
TEST(LogRowCsv, EachRowHasItsOwnSampleRateAndAveraging) {
    struct Case {
        float rate;
        float averaging;
        const char* texts;
    };
    const Case cases[] = {
        {10.00064f, 1.0f, "10.00064,1"},
        {1027.9606f, 1.0f, "1027.9606,1"},
        {1027.9606f, 32768.0f, "1027.9606,32768"},
        {-0.0f, 0.0f, "-0,0"},
        {0.0f, -0.0f, "0,-0"},
        {10.00064f, 2.0f, "10.00064,2"},
    };
    for (const Case& c : cases) {
        LogRow row = liveRow();
        row.sampleRateHz = c.rate;
        row.averaging = c.averaging;
        const std::string expected = std::string(",bipolar,") + c.texts + ",\r\n";
        EXPECT_NE(csvLine(row).find(expected), std::string::npos) << csvLine(row);
    }
}

// A message and its exact form in each format, with the outer quotes where the format adds them.
struct QuotingCase {
    const char* message;
    const char* csvField;
    const char* jsonValue;
};

class LogRowQuoting : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(LogRowQuoting, QuotesAndEscapesTheMessage) {
    const QuotingCase& c = GetParam();
    LogRow row = liveRow();
    row.message = c.message;
    const std::string csv = csvLine(row);
    // The message is the last column, so its field must end the line; an empty one leaves just the
    // comma and CRLF.
    const std::string csvTail = std::string(",") + c.csvField + "\r\n";
    // The sizes are unsigned: a line shorter than the tail would wrap the subtraction below, so
    // the test stops here.
    ASSERT_GE(csv.size(), csvTail.size());
    EXPECT_EQ(csv.substr(csv.size() - csvTail.size()), csvTail);
    const std::string json = jsonLine(row);
    // The brace and LF tie the match to the end of the object, so a value with something extra
    // after it would not pass.
    EXPECT_NE(json.find(std::string("\"message\":") + c.jsonValue + "}\n"), std::string::npos)
        << json;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogRowQuoting,
    ::testing::Values(QuotingCase{"", "", "null"},
                      QuotingCase{"plain text", "plain text", "\"plain text\""},
                      QuotingCase{"a,b", "\"a,b\"", "\"a,b\""},
                      QuotingCase{"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \\\"hi\\\"\""},
                      QuotingCase{"two\r\nlines", "\"two\r\nlines\"", "\"two\\r\\nlines\""},
                      QuotingCase{"cr\ronly", "\"cr\ronly\"", "\"cr\\ronly\""},
                      QuotingCase{"lf\nonly", "\"lf\nonly\"", "\"lf\\nonly\""},
                      QuotingCase{"back\\slash\ttab", "back\\slash\ttab",
                                  "\"back\\\\slash\\ttab\""},
                      QuotingCase{"bell\x07", "bell\x07", "\"bell\\u0007\""}));

TEST(LogRowJson, NumbersAreBareAndEmptyFieldsNull) {
    EXPECT_EQ(jsonLine(liveRow()),
              "{\"time\":\"2026-12-24T09:01:02.345+01:00\",\"source\":\"live\",\"scan\":null,"
              "\"channel\":7,\"control\":0,\"count\":12345678,\"volts\":2.358597,\"gain\":1,"
              "\"word_length\":24,\"polarity\":\"bipolar\",\"sample_rate_hz\":10.00064,"
              "\"averaging\":1,\"message\":null}\n");
}

TEST(LogRowJson, AVoltsFieldThatIsNoNumberIsAString) {
    LogRow row = liveRow();
    // The leading percent sign fails the number check, although digits follow it.
    row.volts = "%100.000000";
    EXPECT_NE(jsonLine(row).find("\"volts\":\"%100.000000\""), std::string::npos);
    // The comma after the digits shows that the bare value ends there.
    row.volts = "-0.000001";
    EXPECT_NE(jsonLine(row).find("\"volts\":-0.000001,"), std::string::npos);
    // Only JSON's own number form goes bare; anything else is a string.
    for (const char* text : {"0", "10", "2.5e-3", "1E+7", "-0.5"}) {
        row.volts = text;
        EXPECT_NE(jsonLine(row).find(std::string("\"volts\":") + text + ","), std::string::npos)
            << text;
    }
    // Each breaks the grammar at another point: ".5" has no digit before the point, "1." none
    // after it, "1e" no exponent digits, and "01" has a digit after its leading zero.
    for (const char* text : {".5", "01", "1.", "-", "1e", "+1", "1.5x", " 1", "--1"}) {
        row.volts = text;
        EXPECT_NE(jsonLine(row).find(std::string("\"volts\":\"") + text + "\","), std::string::npos)
            << text;
    }
    // Count and volts are neighbours, so one search covers an unset optional and an empty text.
    row.volts.clear();
    row.count.reset();
    EXPECT_NE(jsonLine(row).find("\"count\":null,\"volts\":null,"), std::string::npos);
}

// 2026-12-24T08:01:02.345678912 UTC.
const std::chrono::system_clock::time_point INSTANT{
    std::chrono::nanoseconds(1798099262345678912LL)};

struct InfluxCase {
    const char* name;
    LogRow row;
    InfluxTags tags;  // the run's
    const char* expected;
};

// The row comes by value, so each case changes its own copy. `change` is a plain function pointer,
// which a lambda converts to only if it captures nothing.
LogRow withChanges(LogRow row, void (*change)(LogRow&)) {
    row.when = INSTANT;
    change(row);
    return row;
}

class LogRowInflux : public ::testing::TestWithParam<InfluxCase> {};

TEST_P(LogRowInflux, OnePointWithTagsFieldsAndNanoseconds) {
    EXPECT_EQ(influxLine(GetParam().row, GetParam().tags), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogRowInflux,
    ::testing::Values(
        InfluxCase{"Live",
                   withChanges(liveRow(), [](LogRow&) {}),
                   {{"port", "ttyUSB0"}, {"host", "bench-a"}},
                   "kv36,channel=7,control=0,host=bench-a,port=ttyUSB0,source=live count=12345678i,"
                   "volts=2.358597,gain=1i,word_length=24i,polarity=\"bipolar\","
                   "sample_rate_hz=10.00064,averaging=1 1798099262345678912\n"},
        InfluxCase{"NegativeCountAndScanNumber",
                   withChanges(liveRow(),
                               [](LogRow& row) {
                                   row.source = std::string(LOG_SOURCE_SCAN);
                                   row.scan = 12;
                                   row.count = -8388608.0;
                                   row.volts = "-5.000000";
                                   row.sampleRateHz = 1e6f;
                               }),
                   {{"port", "pts/3"}},
                   "kv36,channel=7,control=0,port=pts/3,source=scan count=-8388608i,"
                   "volts=-5.000000,scan=12i,gain=1i,word_length=24i,polarity=\"bipolar\","
                   "sample_rate_hz=1e+06,averaging=1 1798099262345678912\n"},
        InfluxCase{
            "TagValuesEscaped",
            withChanges(liveRow(),
                        [](LogRow& row) {
                            row.source = std::string(LOG_SOURCE_OFFSET_CALIBRATION);
                            row.channel.reset();
                            row.control.reset();
                            row.count.reset();
                            row.volts.clear();
                        }),
            {{"port", "lab a,b=c"}, {"zone", "b"}, {"bench room", "x=1"}, {"a", "line\nbreak"}},
            "kv36,a=line\\ break,bench\\ room=x\\=1,port=lab\\ a\\,b\\=c,"
            "source=offset\\ calibration,zone=b gain=1i,"
            "word_length=24i,polarity=\"bipolar\",sample_rate_hz=10.00064,averaging=1 "
            "1798099262345678912\n"},
        InfluxCase{"MessageQuotedOnOneLineAndOverflowLeftOut",
                   withChanges(liveRow(),
                               [](LogRow& row) {
                                   row.source = std::string(LOG_SOURCE_RECONNECT);
                                   row.volts = "%100.000000";
                                   row.count.reset();
                                   row.gain.reset();
                                   row.wordLength.reset();
                                   row.polarity.clear();
                                   row.sampleRateHz.reset();
                                   row.averaging.reset();
                                   row.message = "say \"no\"\r\nC:\\";
                               }),
                   {},
                   "kv36,channel=7,control=0,source=reconnect "
                   "message=\"say \\\"no\\\"  C:\\\\\" 1798099262345678912\n"}),
    [](const ::testing::TestParamInfo<InfluxCase>& info) { return std::string(info.param.name); });

TEST(LogRowUtc, UtcTimeWithMillisecondsTruncated) {
    // The remaining 678912 ns are cut off, which leaves 345 ms.
    EXPECT_EQ(isoUtcTime(INSTANT), "2026-12-24T08:01:02.345Z");
    EXPECT_EQ(isoUtcTime(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

// Sets TZ for one test and puts the old value back.
class TimeZone {
  public:
    // The old value is copied before setenv, which may overwrite the text getenv returned. tzset
    // then makes the C library take up the new zone.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // Empty when TZ was not set at all, so the destructor can tell that from a TZ set to an empty
    // text.
    std::optional<std::string> old_;
};

// POSIX counts the offset westwards, so the signs are reversed: "CET-1" is +01:00 and "EST5" is
// -05:00.
struct TimeCase {
    const char* zone;  // POSIX TZ text: no zone database needed
    const char* expected;
};

class LogRowTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LogRowTime, LocalTimeWithMillisecondsAndOffset) {
    // Must live until isoLocalTime has run, as its destructor puts the old zone back.
    const TimeZone zone(GetParam().zone);
    // 2026-12-24T08:01:02.345 UTC; the 0.9 ms is dropped, not rounded.
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::microseconds(1798099262345900LL));
    // The instant is the same in every case, so when the cases run in one process only the zone
    // tells isoLocalTime that its remembered second no longer fits.
    EXPECT_EQ(isoLocalTime(when), GetParam().expected);
}

// "EST5" covers a negative offset and "IST-5:30" one with minutes, 330 in all, split into 05 and
// 30.
INSTANTIATE_TEST_SUITE_P(Zones, LogRowTime,
                         ::testing::Values(TimeCase{"UTC0", "2026-12-24T08:01:02.345+00:00"},
                                           TimeCase{"CET-1", "2026-12-24T09:01:02.345+01:00"},
                                           TimeCase{"EST5", "2026-12-24T03:01:02.345-05:00"},
                                           TimeCase{"IST-5:30", "2026-12-24T13:31:02.345+05:30"},
                                           TimeCase{"NZST-13", "2026-12-24T21:01:02.345+13:00"}));

}  // namespace
}  // namespace kvtool
