#include "plot/log_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/config_file_fixture.h"

namespace kvtool {
namespace {

struct Line {
    std::string text;
    std::int64_t number = 0;
    bool ended = false, crlf = false, cut = false;

    bool operator==(const Line&) const = default;
};

void PrintTo(const Line& line, std::ostream* out) {
    *out << line.number << " '" << line.text.substr(0, 20) << "'(" << line.text.size() << ")"
         << (line.ended ? " ended" : "") << (line.crlf ? " crlf" : "") << (line.cut ? " cut" : "");
}

std::vector<Line> allLines(LineReader& reader) {
    std::vector<Line> lines;
    for (LogLine line; reader.next(line);) {
        lines.push_back({std::string(line.text), line.number, line.ended, line.crlf, line.cut});
    }
    return lines;
}

std::vector<Line> allLines(LineReader&& reader) {
    return allLines(reader);
}

TEST(LineReader, GivesTheSameLinesHoweverTheReadsSplitTheText) {
    const std::string longLine(MAX_LINE_BYTES + 10, 'x');
    const std::string text = "first\r\nsecond\n\r\n\nlone\rcr\r\n" + longLine + "\r\nafter\r\n" +
                             std::string(MAX_LINE_BYTES, 'y') + "\r\n" + longLine + "last\r";
    const std::vector<Line> expected = {
        {"first", 1, true, true, false},
        {"second", 2, true, false, false},
        {"", 3, true, true, false},
        {"", 4, true, false, false},
        {"lone\rcr", 5, true, true, false},
        {longLine.substr(0, MAX_LINE_BYTES), 6, true, false, true},
        {"after", 7, true, true, false},
        {std::string(MAX_LINE_BYTES, 'y'), 8, true, true, false},
        {longLine.substr(0, MAX_LINE_BYTES), 9, true, false, true},
    };
    EXPECT_EQ(allLines(LineReader::ofText(text)), expected);
    for (const std::size_t most : {1, 2, 7, 4096}) {
        SCOPED_TRACE(most);
        std::string_view rest = text;
        LineReader reader([&](char* buffer, std::size_t size) {
            const std::size_t taken = std::min({size, most, rest.size()});
            std::memcpy(buffer, rest.data(), taken);
            rest.remove_prefix(taken);
            return taken;
        });
        EXPECT_EQ(allLines(reader), expected);
    }
    EXPECT_EQ(
        allLines(LineReader::ofText("a\nlast\r")),
        (std::vector<Line>{{"a", 1, true, false, false}, {"last\r", 2, false, false, false}}));
    // A last line past the limit is cut like any other, also when the CR
    // that is text there makes it one byte too long.
    const std::string full(MAX_LINE_BYTES, 'z');
    EXPECT_EQ(allLines(LineReader::ofText(full)),
              (std::vector<Line>{{full, 1, false, false, false}}));
    for (const std::string& last : {full + "\r", full + "z", full + "zz\r"}) {
        EXPECT_EQ(allLines(LineReader::ofText(last)),
                  (std::vector<Line>{{full, 1, true, false, true}}))
            << last.size() << " bytes";
    }
}

std::string bothPasses(LogFile& file) {
    std::string passes;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            EXPECT_TRUE(file.rewind()) << file.error();
        }
        LineReader reader = file.lines();
        for (LogLine line; reader.next(line);) passes += std::string(line.text) + "|";
        passes += "\n";
    }
    return passes;
}

TEST(LogFile, TheSecondPassReadsWhatTheFirstRead) {
    testing::ConfigDirectory directory;
    directory.write("log.csv", "header\r\nrow 1\r\nrow 2, half");
    LogFile file;
    ASSERT_TRUE(file.open(directory.path("log.csv")));
    LineReader first = file.lines();
    EXPECT_EQ(allLines(first).size(), 3u);
    // The program that writes the log goes on meanwhile.
    std::ofstream(directory.path("log.csv"), std::ios::app) << " done\r\nrow 3\r\n";
    ASSERT_TRUE(file.rewind());
    EXPECT_EQ(allLines(file.lines()), (std::vector<Line>{{"header", 1, true, true, false},
                                                         {"row 1", 2, true, true, false},
                                                         {"row 2, half", 3, false, false, false}}));
    EXPECT_EQ(file.error(), "");
}

TEST(LogFile, APipeIsReadOnceAndKeptForTheSecondPass) {
    testing::ConfigDirectory directory;
    const std::string fifo = directory.path("log.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "row " + std::to_string(i) + "\r\n";
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
    LogFile file;
    const bool opened = file.open(fifo);
    const std::string passes = opened ? bothPasses(file) : "";
    writer.join();
    ASSERT_TRUE(opened) << file.error();
    EXPECT_EQ(file.error(), "");
    std::string once;
    for (int i = 0; i < 20000; ++i) once += "row " + std::to_string(i) + "|";
    EXPECT_EQ(passes, once + "\n" + once + "\n");
}

TEST(LogFile, SaysWhyALogCannotBeRead) {
    testing::ConfigDirectory directory;
    const std::pair<std::string, std::string> cases[] = {
        {directory.path("missing.csv"), "No such file or directory"},
        {directory.path(""), "Is a directory"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        LogFile file;
        if (file.open(path)) {
            LineReader reader = file.lines();
            EXPECT_TRUE(allLines(reader).empty());
        }
        EXPECT_EQ(file.error(), reason);
    }
    // A log made shorter between the passes.
    directory.write("log.csv", "header\r\nrow 1\r\n");
    LogFile file;
    ASSERT_TRUE(file.open(directory.path("log.csv")));
    LineReader first = file.lines();
    allLines(first);
    directory.write("log.csv", "header\r\n");
    ASSERT_TRUE(file.rewind());
    allLines(file.lines());
    EXPECT_EQ(file.error(), "it was made shorter while it was read");
}

}  // namespace
}  // namespace kvtool
