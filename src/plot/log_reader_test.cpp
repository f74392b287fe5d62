#include "plot/log_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plot/csv_records.h"
#include "plot/log_time.h"

namespace kvtool {
namespace {

std::vector<CsvRecord> splitCsvRecords(std::string_view text) {
    LineReader lines = LineReader::ofText(text);
    CsvRecordReader reader(lines);
    std::vector<CsvRecord> records;
    for (CsvRecord record; reader.next(record);) records.push_back(record);
    return records;
}

// What the reader made of a whole log, its texts copied out.
struct ReadLog {
    std::string error;
    std::int64_t errorLine = 0;
    struct Row {
        std::int64_t line = 0;
        std::int64_t timeMicros = 0;
        std::string timeText;
        std::string source;
        std::optional<int> channel;
        std::optional<double> volts;
    };
    std::vector<Row> rows;
    std::vector<SkippedLogRow> skipped;
    std::int64_t skippedCount = 0;

    std::vector<std::int64_t> rowLines() const {
        std::vector<std::int64_t> lines;
        for (const Row& row : rows) lines.push_back(row.line);
        return lines;
    }
};

ReadLog readLog(std::string_view text, std::size_t reasonsKept = 100) {
    LineReader lines = LineReader::ofText(text);
    LogReader reader(lines, reasonsKept);
    ReadLog log;
    if (!reader.readHeader()) {
        log.error = reader.error();
        log.errorLine = reader.errorLine();
        return log;
    }
    for (LoggedRow row; reader.next(row);) {
        log.rows.push_back({row.line, row.timeMicros, std::string(row.timeText),
                            std::string(row.source), row.channel, row.volts});
    }
    log.skipped = reader.firstSkipped();
    log.skippedCount = reader.skippedCount();
    return log;
}

const std::string HEADER =
    "time,source,scan,channel,control,count,volts,gain,word_length,polarity,sample_rate_hz,"
    "averaging,message\r\n";

TEST(CsvRecords, QuotedFieldsKeepCommasQuotesAndLineEnds) {
    const std::vector<CsvRecord> records = splitCsvRecords(
        "a,\"b,c\",\"say \"\"hi\"\"\"\r\n"
        "\"two\r\nlines\",,\"\"\n"
        "\n"
        "last,row\n");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].fields, (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
    EXPECT_EQ(records[1].fields, (std::vector<std::string>{"two\r\nlines", "", ""}));
    EXPECT_EQ(records[1].line, 2);
    // The blank line gives no record; the line count still sees it and the
    // line end inside the quotes.
    EXPECT_EQ(records[2].fields, (std::vector<std::string>{"last", "row"}));
    EXPECT_EQ(records[2].line, 5);
    for (const CsvRecord& record : records) EXPECT_TRUE(record.complete());
}

TEST(CsvRecords, TextEndingInsideARecordMarksItIncomplete) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"h\r\nx,1", {"x", "1"}},
        {"h\r\nx,\"open\r\nstill", {"x", "open\r\nstill"}},
        {"h\r\nx,", {"x", ""}},
    };
    for (const auto& [text, fields] : cases) {
        SCOPED_TRACE(text);
        const std::vector<CsvRecord> records = splitCsvRecords(text);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_TRUE(records[0].complete());
        EXPECT_EQ(records[1].end, CsvRecordEnd::TEXT_ENDS);
        EXPECT_EQ(records[1].fields, fields);
    }
}

TEST(LogTime, TurnsLocalTimesWithOffsetsIntoOneTimeLine) {
    const std::int64_t base = *parseLogTime("2026-12-24T09:01:02.345+01:00");
    // 2026-12-24T08:01:02.345Z, counted by hand from 1970.
    EXPECT_EQ(base, 1798099262345000);
    const std::pair<std::string, std::int64_t> cases[] = {
        {"2026-12-24T08:01:02.345Z", 0},
        {"2026-12-24T09:01:02.345+01:00", 0},
        {"2026-12-24T03:31:02.345-04:30", 0},
        {"2026-12-24T09:01:02+01:00", -345000},
        {"2026-12-24T09:01:02.3+01:00", -45000},
        {"2026-12-24T09:01:02.345678+01:00", 678},
        {"2026-12-25T00:00:00.000+01:00", 53937655000},  // past midnight
        {"2028-02-29T09:01:02.345+01:00", (365 + 67) * 86400000000LL},
    };
    for (const auto& [text, offset] : cases) {
        SCOPED_TRACE(text);
        const std::optional<std::int64_t> time = parseLogTime(text);
        ASSERT_TRUE(time);
        EXPECT_EQ(*time - base, offset);
    }
    // The hour the clocks go back: the later row has the earlier local time.
    EXPECT_EQ(*parseLogTime("2026-10-25T02:00:00.500+01:00") -
                  *parseLogTime("2026-10-25T02:59:59.500+02:00"),
              1000000);
}

TEST(LogTime, RefusesWhatIsNotATimeWithItsOffset) {
    for (const char* text :
         {"", "yesterday", "2026-12-24T09:01:02.345", "2026-12-24 09:01:02Z",
          "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
          "2026-12-24T24:00:00Z", "2026-12-24T09:60:00Z", "2026-12-24T09:01:02.Z",
          "2026-12-24T09:01:02.1234567Z", "2026-12-24T09:01:02+0100", "2026-12-24T09:01:02+01:00 ",
          "2026-12-24T09:01:0x+01:00"}) {
        EXPECT_FALSE(parseLogTime(text)) << text;
    }
}

TEST(LogReader, FindsTheColumnsByNameAndTrimsTheFields) {
    const ReadLog contents = readLog(
        "message,volts,channel,time,source\n"
        "\"x, \"\"y\"\"\", 4.5 ,2,2026-12-24T09:00:00.000+01:00,scan\n"
        ",-1.234567,3,2026-12-24T09:00:01.000+01:00,live\n"
        ",,,2026-12-24T09:00:02.000+01:00,reconnect\n");
    ASSERT_EQ(contents.error, "");
    EXPECT_TRUE(contents.skipped.empty());
    ASSERT_EQ(contents.rows.size(), 3u);
    EXPECT_EQ(contents.rows[0].volts, 4.5);
    EXPECT_EQ(contents.rows[0].channel, 2);
    EXPECT_EQ(contents.rows[0].source, "scan");
    EXPECT_EQ(contents.rows[0].timeText, "2026-12-24T09:00:00.000+01:00");
    EXPECT_EQ(contents.rows[1].volts, -1.234567);
    EXPECT_EQ(contents.rows[1].timeMicros - contents.rows[0].timeMicros, 1000000);
    EXPECT_EQ(contents.rows[2].line, 4);
    EXPECT_FALSE(contents.rows[2].volts);
    EXPECT_FALSE(contents.rows[2].channel);
}

TEST(LogReader, SkipsRowsThatCannotBeReadAndSaysWhy) {
    const std::string good = "2026-12-24T09:00:00.000+01:00,live,,1,0,5,1.5,1,24,b,10,0,\r\n";
    const ReadLog contents =
        readLog(HEADER + good + "2026-12-24T09:00:61.000+01:00,live,,1,0,5,1.5,1,24,b,10,0,\r\n" +
                "2026-12-24T09:00:01.000+01:00,live,,1,0,5,1.5V,1,24,b,10,0,\r\n" +
                "2026-12-24T09:00:01.000+01:00,live,,1,0,5,nan,1,24,b,10,0,\r\n" +
                "2026-12-24T09:00:01.000+01:00,live,,one,0,5,1.5,1,24,b,10,0,\r\n" +
                "2026-12-24T09:00:01.000+01:00,live,,1,0,5,1.5\r\n" +
                "2026-12-24T09:00:01.000+01:00,live,,1,0,5,-1e308,1,24,b,10,0,\r\n" + good +
                "2026-12-24T09:00:03.000+01:00,live,,1,0,5,1.2");
    ASSERT_EQ(contents.error, "");
    EXPECT_EQ(contents.rows.size(), 2u);
    const std::vector<std::pair<int, std::string>> expected = {
        {3, "the time '2026-12-24T09:00:61.000+01:00' is not a time with its UTC offset"},
        {4, "the volts '1.5V' are not a number"},
        {5, "the volts 'nan' are not a number"},
        {6, "the channel 'one' is not a whole number"},
        {7, "it has 7 fields, the header 13"},
        {8, "the volts '-1e308' are out of range (more than 1e15 V)"},
        {10, "the log ends inside it (cut short)"},
    };
    ASSERT_EQ(contents.skipped.size(), expected.size());
    EXPECT_EQ(contents.skippedCount, 7);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(contents.skipped[i].line, expected[i].first);
        EXPECT_EQ(contents.skipped[i].reason, expected[i].second);
    }
}

TEST(LogReader, AQuoteNeverClosedSkipsOnlyItsOwnRow) {
    // Row n of the log (line n + 1), with `message` as its last field.
    const auto logRow = [](int n, const std::string& message) {
        return "2026-12-24T09:00:0" + std::to_string(n) +
               ".000+01:00,live,,1,0,5,1.5,1,24,b,10,0," + message + "\r\n";
    };
    const std::string open = "a quoted field in it is never closed";
    const struct Case {
        const char* name;
        std::string log;
        std::vector<std::int64_t> rowLines;
        std::vector<std::pair<std::int64_t, std::string>> skipped;
    } cases[] = {
        {"mid-file, in the last field",
         logRow(1, "") + logRow(2, "\"oops") + logRow(3, "") + logRow(4, ""),
         {2, 4, 5},
         {{3, open}}},
        {"mid-file, in a field before others",
         logRow(1, "") + "2026-12-24T09:00:02.000+01:00,\"live,,1,0,5,1.5,1,24,b,10,0,\r\n" +
             logRow(3, ""),
         {2, 4},
         {{3, open}}},
        {"mid-file, lines that start no row taken with it",
         logRow(1, "") + logRow(2, "\"oops, \"\"quoted\"\"") + "some text\r\n,,\r\n" +
             logRow(3, ""),
         {2, 6},
         {{3, open + " (lines 3 to 5)"}}},
        {"before a row whose own quoted field holds a line end",
         logRow(1, "\"oops") + logRow(2, "\"first\r\nsecond\"") + logRow(3, ""),
         {3, 5},
         {{2, open}}},
        {"in the last row, the log ending after its line end",
         logRow(1, "") + logRow(2, "\"oops"),
         {2},
         {{3, open}}},
        {"in the last row, the log ending inside it",
         logRow(1, "") + "2026-12-24T09:00:02.000+01:00,live,,1,0,5,1.5,1,24,b,10,0,\"oops",
         {2},
         {{3, "the log ends inside it (cut short)"}}},
        {"none: a quoted field holds a line end and a blank line",
         logRow(1, "\"two\r\nlines\"") + logRow(2, "\"and\n\nthree\"") + logRow(3, ""),
         {2, 4, 7},
         {}},
        {"none: a quoted field holds doubled quotes",
         logRow(1, "\"say \"\"hi\"\", then \"\"\"\"\"") + logRow(2, "\"\"\"\"\"\"") + logRow(3, ""),
         {2, 3, 4},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadLog log = readLog(HEADER + c.log);
        ASSERT_EQ(log.error, "");
        EXPECT_EQ(log.rowLines(), c.rowLines);
        ASSERT_EQ(log.skipped.size(), c.skipped.size());
        EXPECT_EQ(log.skippedCount, static_cast<std::int64_t>(c.skipped.size()));
        for (std::size_t i = 0; i < c.skipped.size(); ++i) {
            EXPECT_EQ(log.skipped[i].line, c.skipped[i].first);
            EXPECT_EQ(log.skipped[i].reason, c.skipped[i].second);
        }
        for (const ReadLog::Row& row : log.rows) EXPECT_EQ(row.volts, 1.5);
    }
}

TEST(LogReader, ARowLongerThanALineMayBeIsSkippedAndTheNextRowsRead) {
    const std::string good = "2026-12-24T09:00:00.000+01:00,live,,1,0,5,1.5,1,24,b,10,0,\r\n";
    const std::string tooLong = "it is longer than 65536 bytes";
    const struct Case {
        const char* name;
        std::string log;
        std::pair<std::int64_t, std::string> skipped;
    } cases[] = {
        {"one line", good + std::string(100000, 'x') + "\r\n" + good, {3, tooLong}},
        {"a line without a line end", good + std::string(300000, ',') + good, {3, tooLong}},
        {"a quote never closed over many lines",
         good + "2026-12-24T09:00:01.000+01:00,\"" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 1000; ++i) lines += std::string(99, 'y') + "\r\n";
                 return lines;
             }() +
             good,
         {3, tooLong + " (lines 3 to 651)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadLog log = readLog(HEADER + c.log, 1);
        ASSERT_EQ(log.error, "");
        ASSERT_FALSE(log.rows.empty());
        EXPECT_EQ(log.rows.front().line, 2);
        ASSERT_EQ(log.skipped.size(), 1u);
        EXPECT_EQ(log.skipped[0].line, c.skipped.first);
        EXPECT_EQ(log.skipped[0].reason, c.skipped.second);
    }
    // The rows after the long one are read.
    EXPECT_EQ(readLog(HEADER + good + std::string(100000, 'x') + "\r\n" + good).rowLines(),
              (std::vector<std::int64_t>{2, 4}));
}

TEST(LogReader, RefusesTextThatIsNotADataLog) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "the file is empty, not a data log"},
        {"\n\n", "the file is empty, not a data log"},
        {"Dear operator,\nthis is a letter.\n", "not a data log: the header has no 'time' column"},
        {"time,source,channel\n2026-12-24T09:00:00.000+01:00,live,1\n",
         "not a data log: the header has no 'volts' column"},
        {"\x89PNG\r\n\x1a\n\0\0\0", "not a data log: the header has no 'time' column"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const ReadLog contents = readLog(text);
        EXPECT_EQ(contents.error, error);
        EXPECT_EQ(contents.errorLine, 1);
        EXPECT_TRUE(contents.rows.empty());
    }
}

}  // namespace
}  // namespace kvtool
