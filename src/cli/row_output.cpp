#include "cli/row_output.h"

#include <ostream>

#include "cli/subcommand_run.h"

namespace kvtool {

RowOutput::RowOutput(const SubcommandRun& run, RowFormat format)
    : out_(run.out),
      err_(run.err),
      format_(format),
      alsoTo_(run.session.dataLog),
      portLabel_(run.portLabel),
      headerDue_(!run.outputHoldsRows) {
    run.session.dataLog = this;
}

void RowOutput::record(const LogRow& row) {
    if (format_ == RowFormat::Csv && headerDue_) out_ << csvHeaderLine();
    headerDue_ = false;
    switch (format_) {
        case RowFormat::Csv:
            out_ << csvLine(row);
            break;
        case RowFormat::JsonLines:
            out_ << jsonLine(row);
            break;
        case RowFormat::Influx:
            out_ << influxLine(row, portLabel_);
            break;
    }
    out_.flush();
    if (!out_) throw OutputFailure{};
    if (alsoTo_ == nullptr) return;
    alsoTo_->record(row);
    if (const std::string failure = alsoTo_->takeFailure(); !failure.empty()) {
        err_ << "kvtool36: logging stopped: " << failure << "\n";
    }
}

bool takeFormatOption(const std::vector<std::string>& arguments, std::size_t& index,
                      RowFormat& format) {
    const std::optional<std::string> value = optionValue(arguments, index, "--format");
    if (!value) return false;
    if (*value == "csv") {
        format = RowFormat::Csv;
    } else if (*value == "jsonl") {
        format = RowFormat::JsonLines;
    } else if (*value == "influx") {
        format = RowFormat::Influx;
    } else {
        throw UsageError{"--format is csv, jsonl or influx, not '" + *value + "'"};
    }
    return true;
}

}  // namespace kvtool
