// The data log reader and the plot behind `kvtool36 plot` on any text, in
// memory: the lines, the rows in two passes, the plot's lines and the SVG.
// It never crashes, and for any text:
// - the lines are the same however the reads are cut (a pipe gives short
//   reads), and the second pass reads the rows the first pass read;
// - every row is taken or counted as skipped, in the order of the log, and
//   a line that reads on its own as the start of a row (the header's number
//   of fields, a valid time, no quotes) starts one, whatever came before it;
// - a whole record holds no more than MAX_RECORD_BYTES, a drawn run no more
//   than RUN_POINTS_DRAWN_WHOLE points;
// - every drawn point lies in the plot area, a run goes forward in time and
//   crosses no reconnect, and the SVG is well-formed XML with numbers only
//   in its coordinates.
//
// The 64 KiB limits are out of reach of the fuzzer's short inputs, so a byte
// 0xFF followed by a byte n stands for the byte before it repeated (n + 1) *
// 256 times; the text grows to 320 KiB at most, past the reader's buffer.
// 0xFF is never UTF-8, so a log as the program writes it reads as it stands.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_console.h"
#include "plot/csv_records.h"
#include "plot/drawn_run.h"
#include "plot/log_lines.h"
#include "plot/log_reader.h"
#include "plot/log_time.h"
#include "plot/plot_frame.h"
#include "plot/plot_series.h"
#include "plot/svg_plot.h"

using kvtool::fuzz::require;

namespace {

constexpr unsigned char REPEAT = 0xFF;
constexpr std::size_t REPEAT_UNIT = 256;
constexpr std::size_t TEXT_LIMIT = 5 * kvtool::MAX_LINE_BYTES;
constexpr std::size_t REASONS_SHOWN = 10;  // as many as the plot command names

std::string expandRepeats(const std::uint8_t* data, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size && text.size() < TEXT_LIMIT; ++i) {
        if (data[i] == REPEAT && i + 1 < size && !text.empty()) {
            const std::size_t count = (data[++i] + std::size_t{1}) * REPEAT_UNIT;
            text.append(std::min(count, TEXT_LIMIT - text.size()), text.back());
        } else {
            text += static_cast<char>(data[i]);
        }
    }
    return text;
}

// Reads of sizes from one byte to more than the reader's buffer, in an order
// drawn from the text itself, so that each input is cut the same way again.
kvtool::LineReader choppedReader(std::string_view text) {
    static constexpr std::size_t SIZES[] = {1,     2,     3,     7,      64,     4095,   65535,
                                            65536, 65537, 65538, 131072, 262144, 1 << 20};
    std::uint32_t state = 2166136261u;
    for (const char c : text.substr(0, 64))
        state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
    state ^= static_cast<std::uint32_t>(text.size());
    if (state == 0) state = 1;
    return kvtool::LineReader([text, state](char* buffer, std::size_t size) mutable {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t taken = std::min({size, text.size(), SIZES[state % std::size(SIZES)]});
        std::copy_n(text.data(), taken, buffer);
        text.remove_prefix(taken);
        return taken;
    });
}

void requireSameLines(std::string_view text) {
    kvtool::LineReader whole = kvtool::LineReader::ofText(text);
    kvtool::LineReader chopped = choppedReader(text);
    kvtool::LogLine a, b;
    for (;;) {
        const bool more = whole.next(a);
        require(chopped.next(b) == more);
        if (!more) return;
        require(a.text == b.text && a.number == b.number && a.ended == b.ended &&
                a.crlf == b.crlf && a.cut == b.cut);
        require(a.text.size() <= kvtool::MAX_LINE_BYTES);
    }
}

// Records without the log's test for the start of a row: a whole one is
// within the limit, and they follow each other line by line.
void requireRecordsBounded(std::string_view text) {
    kvtool::LineReader lines = kvtool::LineReader::ofText(text);
    kvtool::CsvRecordReader records(lines);
    std::int64_t lastLine = 0;
    for (kvtool::CsvRecord record; records.next(record);) {
        require(record.line > lastLine && record.lastLine >= record.line);
        lastLine = record.lastLine;
        require(!record.fields.empty());
        if (!record.complete()) continue;
        std::size_t bytes = 0;
        for (const std::string& field : record.fields) bytes += field.size();
        require(bytes <= kvtool::MAX_RECORD_BYTES);
    }
}

struct Row {
    std::int64_t line = 0;
    std::int64_t timeMicros = 0;
    std::string timeText;
    std::string source;
    std::optional<int> channel;
    std::optional<double> volts;

    bool operator==(const Row&) const = default;
};

struct Pass {
    bool isLog = false;
    std::vector<Row> rows;
    std::vector<kvtool::SkippedLogRow> firstSkipped;
    std::int64_t skippedCount = 0;
};

// One pass of the plot over the log, each row handed to `take` as well.
template <typename Take>
Pass readPass(kvtool::LineReader& lines, std::size_t reasonsKept, Take take) {
    kvtool::LogReader reader(lines, reasonsKept);
    Pass pass;
    pass.isLog = reader.readHeader();
    if (!pass.isLog) {
        require(!reader.error().empty() && reader.errorLine() >= 1);
        return pass;
    }
    for (kvtool::LoggedRow row; reader.next(row);) {
        require(kvtool::parseLogTime(row.timeText) == row.timeMicros);
        pass.rows.push_back({row.line, row.timeMicros, std::string(row.timeText),
                             std::string(row.source), row.channel, row.volts});
        take(row);
    }
    pass.firstSkipped = reader.firstSkipped();
    pass.skippedCount = reader.skippedCount();
    require(pass.firstSkipped.size() == std::min<std::size_t>(reasonsKept, pass.skippedCount));
    for (const kvtool::SkippedLogRow& skipped : pass.firstSkipped) require(!skipped.reason.empty());
    return pass;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitOnCommas(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t comma = line.find(',', at);
        fields.push_back(line.substr(at, comma == std::string_view::npos ? comma : comma - at));
        if (comma == std::string_view::npos) return fields;
        at = comma + 1;
    }
}

struct PhysicalLine {
    std::string_view text;  // a CR before the LF taken off
    std::int64_t number = 0;
    bool ended = false;
};

std::vector<PhysicalLine> physicalLines(std::string_view text) {
    std::vector<PhysicalLine> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        PhysicalLine line{text.substr(at, lf == std::string_view::npos ? lf : lf - at),
                          static_cast<std::int64_t>(lines.size()) + 1,
                          lf != std::string_view::npos};
        if (line.ended && !line.text.empty() && line.text.back() == '\r')
            line.text.remove_suffix(1);
        lines.push_back(line);
        if (!line.ended) break;
        at = lf + 1;
    }
    return lines;
}

bool isBlank(const PhysicalLine& line) {
    return line.text.empty();
}

// Every row, taken or skipped, starts on a line of its own after the
// header, one after the other. A log without quotes has a row on every
// line; in any log, a line that reads alone as the start of a row (see
// LogReader) starts one, when the header is a line of its own.
void requireEveryRowAccounted(std::string_view text, const Pass& pass) {
    std::vector<std::int64_t> starts;
    for (const Row& row : pass.rows) starts.push_back(row.line);
    for (const kvtool::SkippedLogRow& skipped : pass.firstSkipped) starts.push_back(skipped.line);
    require(static_cast<std::int64_t>(pass.firstSkipped.size()) == pass.skippedCount);
    std::sort(starts.begin(), starts.end());
    require(std::adjacent_find(starts.begin(), starts.end()) == starts.end());
    for (std::size_t i = 1; i < pass.rows.size(); ++i) {
        require(pass.rows[i - 1].line < pass.rows[i].line);
    }

    const std::vector<PhysicalLine> lines = physicalLines(text);
    const auto header = std::find_if(lines.begin(), lines.end(),
                                     [](const PhysicalLine& line) { return !isBlank(line); });
    require(header != lines.end());
    std::vector<std::int64_t> nonBlankAfterHeader;
    for (auto line = header + 1; line != lines.end(); ++line) {
        if (!isBlank(*line)) nonBlankAfterHeader.push_back(line->number);
    }
    for (const std::int64_t start : starts) {
        require(std::binary_search(nonBlankAfterHeader.begin(), nonBlankAfterHeader.end(), start));
    }
    if (text.find('"') == std::string_view::npos) require(starts == nonBlankAfterHeader);

    if (!header->ended || header->text.size() > kvtool::MAX_LINE_BYTES ||
        header->text.find('"') != std::string_view::npos) {
        return;
    }
    const std::vector<std::string_view> names = splitOnCommas(header->text);
    std::optional<std::size_t> timeColumn;
    for (std::size_t i = 0; i < names.size() && !timeColumn; ++i) {
        std::string_view name = names[i];
        if (i == 0 && name.starts_with("\xEF\xBB\xBF")) name.remove_prefix(3);
        if (trimBlanks(name) == "time") timeColumn = i;
    }
    require(timeColumn.has_value());
    for (auto line = header + 1; line != lines.end(); ++line) {
        if (line->text.size() > kvtool::MAX_LINE_BYTES ||
            line->text.find('"') != std::string_view::npos) {
            continue;
        }
        const std::vector<std::string_view> fields = splitOnCommas(line->text);
        if (fields.size() != names.size() || !kvtool::parseLogTime(trimBlanks(fields[*timeColumn])))
            continue;
        require(std::binary_search(starts.begin(), starts.end(), line->number));
    }
}

// A minimal XML reader: the declaration, one root element, tags that nest
// and close, attributes quoted and not repeated, character data and
// attribute values with only the predefined or numeric entities, valid
// UTF-8 and no control characters. The drawing's coordinates are numbers.
class XmlCheck {
  public:
    explicit XmlCheck(std::string_view text) : text_(text) {}

    bool wellFormed() {
        static constexpr std::string_view DECLARATION =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
        if (!text_.starts_with(DECLARATION)) return false;
        at_ = DECLARATION.size();
        bool rootSeen = false;
        std::vector<std::string_view> open;
        while (at_ < text_.size()) {
            if (text_[at_] != '<') {
                const std::size_t end = std::min(text_.find('<', at_), text_.size());
                const std::string_view data = text_.substr(at_, end - at_);
                if (open.empty() && data.find_first_not_of(" \t\r\n") != std::string_view::npos)
                    return false;
                if (!characters(data)) return false;
                at_ = end;
                continue;
            }
            ++at_;
            if (at_ < text_.size() && text_[at_] == '/') {
                ++at_;
                const std::string_view name = this->name();
                if (open.empty() || open.back() != name || !take('>')) return false;
                open.pop_back();
                continue;
            }
            if (open.empty() && rootSeen) return false;
            const std::string_view name = this->name();
            if (name.empty()) return false;
            if (open.empty() && name != "svg") return false;
            rootSeen = true;
            std::set<std::string_view> attributes;
            for (;;) {
                const bool spaced = blanks();
                if (take('>')) {
                    open.push_back(name);
                    break;
                }
                if (take('/')) {
                    if (!take('>')) return false;
                    break;
                }
                const std::string_view attribute = this->name();
                if (!spaced || attribute.empty() || !attributes.insert(attribute).second ||
                    !take('=') || at_ >= text_.size()) {
                    return false;
                }
                const char quote = text_[at_];
                if (quote != '"' && quote != '\'') return false;
                const std::size_t end = text_.find(quote, ++at_);
                if (end == std::string_view::npos) return false;
                const std::string_view value = text_.substr(at_, end - at_);
                if (value.find('<') != std::string_view::npos || !characters(value) ||
                    (isCoordinate(attribute) && !isNumbers(value))) {
                    return false;
                }
                at_ = end + 1;
            }
        }
        return rootSeen && open.empty();
    }

  private:
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool blanks() {
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos)
            ++at_;
        return at_ > start;
    }
    std::string_view name() {
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) ||
                std::string_view("_:-.").find(text_[at_]) != std::string_view::npos)) {
            ++at_;
        }
        return text_.substr(start, at_ - start);
    }

    static bool characters(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '&') {
                const std::size_t end = text.find(';', i);
                if (end == std::string_view::npos || !isEntity(text.substr(i + 1, end - i - 1)))
                    return false;
                i = end + 1;
            } else if (c < 0x80) {
                if (c < ' ' && c != '\t' && c != '\n' && c != '\r') return false;
                ++i;
            } else {
                const std::size_t length = utf8Length(text, i);
                if (length == 0) return false;
                i += length;
            }
        }
        return true;
    }
    static bool isEntity(std::string_view name) {
        for (const char* known : {"amp", "lt", "gt", "quot", "apos"}) {
            if (name == known) return true;
        }
        if (name.size() < 2 || name[0] != '#') return false;
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        return !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
            return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                       : std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    }
    // Well-formed UTF-8 of a character XML allows: no overlong forms, no
    // surrogates, nothing past U+10FFFF, no U+FFFE or U+FFFF.
    static std::size_t utf8Length(std::string_view text, std::size_t at) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(at);
        const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                  : 0;
        if (length == 0 || at + length > text.size()) return 0;
        for (std::size_t i = 1; i < length; ++i) {
            if ((byte(at + i) & 0xC0) != 0x80) return 0;
        }
        const std::uint32_t second = byte(at + 1);
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
            (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F) ||
            (lead == 0xEF && second == 0xBF && byte(at + 2) >= 0xBE)) {
            return 0;
        }
        return length;
    }
    static bool isCoordinate(std::string_view attribute) {
        for (const char* name : {"x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "points"}) {
            if (attribute == name) return true;
        }
        return false;
    }
    // Numbers as the plot writes them ("%.2f"), separated by commas or blanks:
    // never "nan" or "inf".
    static bool isNumbers(std::string_view value) {
        return !value.empty() &&
               value.find_first_not_of("0123456789.-, ") == std::string_view::npos;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

void requirePlotSound(const kvtool::PlotData& data, const Pass& pass) {
    // The lines the log brings first are drawn; the readings of the rest
    // are counted apart.
    std::int64_t readings = 0;
    std::int64_t undrawn = 0;
    std::set<std::pair<std::optional<int>, std::string>> keys;
    std::vector<double> reconnectX;
    for (const Row& row : pass.rows) {
        if (row.source == "reconnect") continue;
        if (!row.volts) continue;
        const std::pair<std::optional<int>, std::string> key{row.channel, row.source};
        if (!keys.contains(key) && keys.size() == kvtool::MAX_PLOT_SERIES) {
            ++undrawn;
            continue;
        }
        ++readings;
        keys.insert(key);
    }
    require(data.pointCount == readings);
    require(data.undrawnCount == undrawn);
    require(data.series.size() == keys.size());
    for (const double seconds : data.reconnectSeconds) {
        require(seconds >= 0 && seconds <= data.spanSeconds);
        reconnectX.push_back(data.frame.x(seconds));
    }
    constexpr double EDGE = 1e-6;
    const double right = kvtool::PLOT_AREA_LEFT + kvtool::PLOT_AREA_WIDTH;
    const double bottom = kvtool::PLOT_AREA_TOP + kvtool::PLOT_AREA_HEIGHT;
    std::size_t drawn = 0;
    for (const kvtool::PlotSeries& series : data.series) {
        require(!series.label.empty() && !series.runs.empty());
        for (const std::vector<kvtool::DrawnPoint>& run : series.runs) {
            require(!run.empty() && run.size() <= kvtool::RUN_POINTS_DRAWN_WHOLE);
            drawn += run.size();
            for (std::size_t i = 0; i < run.size(); ++i) {
                const kvtool::DrawnPoint point = run[i];
                require(point.x >= kvtool::PLOT_AREA_LEFT - EDGE && point.x <= right + EDGE);
                require(point.y >= kvtool::PLOT_AREA_TOP - EDGE && point.y <= bottom + EDGE);
                if (i > 0) require(run[i - 1].x <= point.x);
            }
            // The reconnects break every line: none lies inside a run.
            for (const double x : reconnectX) require(!(run.front().x < x && x < run.back().x));
        }
    }
    require(drawn == data.drawnPointCount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = expandRepeats(data, size);
    requireSameLines(text);
    requireRecordsBounded(text);

    // The plot as the command runs it: the axes' ranges in a first pass, the
    // lines in a second over the same rows, here read in pieces.
    kvtool::PlotExtent extent;
    kvtool::LineReader firstLines = kvtool::LineReader::ofText(text);
    const Pass first =
        readPass(firstLines, SIZE_MAX, [&](const kvtool::LoggedRow& row) { extent.add(row); });
    if (!first.isLog) return 0;
    requireEveryRowAccounted(text, first);
    if (extent.pointCount() == 0) return 0;

    kvtool::PlotBuilder builder(std::move(extent), "log \"<&>'\xFF.csv");
    kvtool::LineReader secondLines = choppedReader(text);
    const Pass second = readPass(secondLines, REASONS_SHOWN,
                                 [&](const kvtool::LoggedRow& row) { builder.add(row); });
    require(second.isLog && second.rows == first.rows && second.skippedCount == first.skippedCount);
    for (std::size_t i = 0; i < second.firstSkipped.size(); ++i) {
        require(second.firstSkipped[i].line == first.firstSkipped[i].line &&
                second.firstSkipped[i].reason == first.firstSkipped[i].reason);
    }

    const kvtool::PlotData plot = builder.finish();
    requirePlotSound(plot, first);
    require(XmlCheck(kvtool::renderPlotSvg(plot)).wellFormed());
    return 0;
}
