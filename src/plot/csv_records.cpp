/*
 * Lines from the LineReader are joined into records and split into fields in one pass. For each
 * record next() opens the first field, feeds parseLine one line at a time and trims the result;
 * Parse carries the open quote and the current field from line to line. A line that turns out to
 * start another record stays in line_, with lineHeld_ set, for the following call. The caller's
 * record is filled while lines are read, and its strings are reused from call to call.
 */
#include "plot/csv_records.h"

namespace kvtool {

namespace {

// The next field of the record, its string kept from an earlier record so
// that a long log is read without an allocation per field.
std::string& openField(CsvRecord& record, std::size_t& fieldCount) {
    if (fieldCount == record.fields.size()) {
        record.fields.emplace_back();
    } else {
        record.fields[fieldCount].clear();
    }
    // fieldCount counts this record's fields; the vector may be longer until finishRecord cuts it.
    return record.fields[fieldCount++];
}

}  // namespace

void CsvRecordReader::startRecord(Parse& parse, CsvRecord& record) {
    parse = Parse{};
    parse.record = &record;
    openField(record, parse.fieldCount);
}

void CsvRecordReader::parseLine(Parse& parse, std::string_view text) {
    // Continues the last field, which an earlier line may have left open.
    std::string* field = &parse.record->fields[parse.fieldCount - 1];
    std::size_t at = 0;
    for (;;) {
        if (parse.inQuotes) {
            const std::size_t quote = text.find('"', at);
            if (quote == std::string_view::npos) {
                field->append(text.substr(at));
                return;
            }
            field->append(text.substr(at, quote - at));
            // Inside quotes, a""b has a quote at 1 and another at 2: one is kept and reading goes
            // on at 3. A quote that ends the line closes the field.
            if (quote + 1 < text.size() && text[quote + 1] == '"') {
                *field += '"';
                at = quote + 2;
            } else {
                parse.inQuotes = false;
                at = quote + 1;
            }
            continue;
        }
        // A quote opens a quoted field only as its first character; in 5" it is plain text.
        if (parse.atFieldStart && at < text.size() && text[at] == '"') {
            parse.inQuotes = true;
            parse.atFieldStart = false;
            ++at;
            continue;
        }
        // Text after a closing quote is kept as it stands, quote included.
        const std::size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) {
            if (at < text.size()) {
                field->append(text.substr(at));
                parse.atFieldStart = false;
            }
            return;
        }
        field->append(text.substr(at, comma - at));
        // The pointer is taken anew because growing the vector may move its strings. A comma at
        // the end of the line still opens a field, so "a," gives two.
        field = &openField(*parse.record, parse.fieldCount);
        parse.atFieldStart = true;
        at = comma + 1;
    }
}

void CsvRecordReader::finishRecord(Parse& parse) {
    // Drops what a longer earlier record left: after five fields, a record of three loses the last
    // two.
    parse.record->fields.resize(parse.fieldCount);
}

bool CsvRecordReader::next(CsvRecord& record) {
    Parse parse;
    bool started = false;
    std::size_t bytes = 0;
    bool lineBeforeCrlf = false;  // the line end inside the quotes
    const auto finish = [&](CsvRecordEnd end) {
        record.end = end;
        finishRecord(parse);
        return true;
    };
    for (;;) {
        if (!lineHeld_ && !lines_.next(line_)) {
            // The last line ended with a quoted field open.
            return started ? finish(CsvRecordEnd::QUOTE_OPEN) : false;
        }
        lineHeld_ = false;
        if (!started) {
            // Blank lines are skipped between records only; inside an open quote they belong to
            // the field.
            if (line_.text.empty() && !line_.cut) continue;
            startRecord(parse, record);
            record.line = line_.number;
            started = true;
        } else {
            if (startsRecord_) {
                // Parsed into alone_, so that the open record is untouched if the line proves to
                // be part of it.
                Parse alone;
                startRecord(alone, alone_);
                parseLine(alone, line_.text);
                finishRecord(alone);
                if (startsRecord_(alone_, alone.inQuotes)) {
                    lineHeld_ = true;
                    return finish(CsvRecordEnd::QUOTE_OPEN);
                }
            }
            // The LineReader strips line ends, so the one of the previous line is put back as it
            // was.
            const std::string_view lineEnd = lineBeforeCrlf ? "\r\n" : "\n";
            parse.record->fields[parse.fieldCount - 1] += lineEnd;
            bytes += lineEnd.size();
        }
        parseLine(parse, line_.text);
        record.lastLine = line_.number;
        lineBeforeCrlf = line_.crlf;
        bytes += line_.text.size();
        // Length is tested first, so an overlong record ends here even with a quote open. The
        // count includes quotes, commas and line ends.
        if (line_.cut || bytes > MAX_RECORD_BYTES) return finish(CsvRecordEnd::TOO_LONG);
        if (!line_.ended) return finish(CsvRecordEnd::TEXT_ENDS);
        if (!parse.inQuotes) return finish(CsvRecordEnd::LINE_END);
    }
}

}  // namespace kvtool
