// Splits CSV text (RFC 4180) into records of fields: fields may be quoted,
// a doubled quote stands for one, a quoted field may hold commas and line
// ends; records end in CRLF or LF.
//
// A quote that is never closed would make the rest of the text one field.
// So a record starts on a line of its own, and while a quoted field is open
// at a line end, the next line is first read alone: when it starts a record
// of its own (the caller's test, e.g. a row's number of fields and a valid
// time), the open record ends there, and the line starts the next one.
// Otherwise the line end belongs to the quoted field, as RFC 4180 has it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plot/log_lines.h"

namespace kvtool {

// A record with quoted line ends may run over several lines, up to this.
inline constexpr std::size_t MAX_RECORD_BYTES = MAX_LINE_BYTES;

enum class CsvRecordEnd {
    LINE_END,    // whole
    TEXT_ENDS,   // the text ends inside it, no line end after it: cut short
    QUOTE_OPEN,  // a quoted field in it is never closed
    TOO_LONG,    // longer than MAX_RECORD_BYTES; it ends at the line end past that
};

struct CsvRecord {
    std::vector<std::string> fields;
    std::int64_t line = 0;      // the line the record starts on, from 1
    std::int64_t lastLine = 0;  // the line it ends on
    CsvRecordEnd end = CsvRecordEnd::LINE_END;

    bool complete() const { return end == CsvRecordEnd::LINE_END; }
};

class CsvRecordReader {
  public:
    // Given a line alone, parsed as a record's first line, and whether a
    // quoted field is open at its end: does it start a record?
    using StartsRecord = std::function<bool(const CsvRecord& line, bool quoteOpen)>;

    explicit CsvRecordReader(LineReader& lines) : lines_(lines) {}

    // Without a test, no line ends an open quote.
    void setStartsRecord(StartsRecord startsRecord) { startsRecord_ = std::move(startsRecord); }

    // The next record; false at the end of the text. Blank lines give none.
    bool next(CsvRecord& record);

  private:
    struct Parse {
        CsvRecord* record = nullptr;
        std::size_t fieldCount = 0;
        bool inQuotes = false;
        bool atFieldStart = true;  // nothing in the field yet, not even quotes
    };

    static void startRecord(Parse& parse, CsvRecord& record);
    static void parseLine(Parse& parse, std::string_view text);
    static void finishRecord(Parse& parse);

    LineReader& lines_;
    StartsRecord startsRecord_;
    LogLine line_;
    bool lineHeld_ = false;  // line_ starts the next record
    CsvRecord alone_;        // a line read alone, for the test
};

}  // namespace kvtool
