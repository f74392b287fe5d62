// Splits CSV text (RFC 4180) into records of fields: fields may be quoted,
// a doubled quote stands for one, a quoted field may hold commas and line
// ends; records end in CRLF or LF.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

struct CsvRecord {
    std::vector<std::string> fields;
    int line = 0;  // the line the record starts on, from 1
    // False for a record the text ends inside: no line end after it, or a
    // quoted field still open. A log cut short by a crash ends this way.
    bool complete = true;
};

// Hands each record to `take` in turn, so that a long log is never held as
// fields all at once; stops early when `take` returns false. Blank lines
// give no record.
void forEachCsvRecord(std::string_view text, const std::function<bool(const CsvRecord&)>& take);

}  // namespace kvtool
