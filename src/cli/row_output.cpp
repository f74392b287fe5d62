#include "cli/row_output.h"

#include <ostream>

#include "cli/subcommand_run.h"

namespace kvtool {

void RowOutput::record(const LogRow& row) {
    if (format_ == RowFormat::Csv && headerDue_) out_ << csvHeaderLine();
    headerDue_ = false;
    out_ << (format_ == RowFormat::Csv ? csvLine(row) : jsonLine(row));
    out_.flush();
    if (!out_) throw OutputFailure{};
    ++rows_;
    if (alsoTo_ != nullptr) alsoTo_->record(row);
}

bool takeFormatOption(const std::vector<std::string>& arguments, std::size_t& index,
                      RowFormat& format) {
    const std::optional<std::string> value = optionValue(arguments, index, "--format");
    if (!value) return false;
    if (*value == "csv") {
        format = RowFormat::Csv;
    } else if (*value == "jsonl") {
        format = RowFormat::JsonLines;
    } else {
        throw UsageError{"--format is csv or jsonl, not '" + *value + "'"};
    }
    return true;
}

}  // namespace kvtool
