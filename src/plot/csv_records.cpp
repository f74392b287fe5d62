#include "plot/csv_records.h"

namespace kvtool {

void forEachCsvRecord(std::string_view text, const std::function<bool(const CsvRecord&)>& take) {
    CsvRecord record;
    std::string field;
    bool inQuotes = false;
    bool fieldWasQuoted = false;
    bool recordStarted = false;
    int line = 1;
    record.line = line;

    const auto endField = [&] {
        record.fields.push_back(std::move(field));
        field.clear();
        fieldWasQuoted = false;
    };
    // False when `take` wants no more.
    const auto endRecord = [&](bool complete) {
        bool more = true;
        if (recordStarted) {
            endField();
            record.complete = complete;
            more = take(record);
        }
        record.fields.clear();
        field.clear();
        fieldWasQuoted = false;
        recordStarted = false;
        return more;
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!recordStarted) record.line = line;
        if (inQuotes) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else {
                if (c == '\n') ++line;
                field += c;
            }
            continue;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c == '\n') {
            ++line;
            if (!endRecord(true)) return;
            continue;
        }
        recordStarted = true;
        if (c == ',') {
            endField();
        } else if (c == '"' && field.empty() && !fieldWasQuoted) {
            inQuotes = true;
            fieldWasQuoted = true;
        } else {
            // Text after a closing quote is kept as it stands, quote included.
            field += c;
        }
    }
    endRecord(false);
}

}  // namespace kvtool
