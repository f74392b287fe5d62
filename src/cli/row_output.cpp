#include "cli/row_output.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "cli/subcommand_run.h"

namespace kvtool {

namespace {

bool isCalibration(const LogRow& row) {
    return row.source == LOG_SOURCE_OFFSET_CALIBRATION ||
           row.source == LOG_SOURCE_FULL_SCALE_CALIBRATION;
}

}  // namespace

RowOutput::RowOutput(const SubcommandRun& run, RowFormat format, Shown shown)
    : out_(run.out),
      err_(run.err),
      format_(format),
      shown_(shown),
      alsoTo_(run.session.dataLog),
      influxTags_(run.influxTags),
      headerDue_(!run.outputHoldsRows) {
    run.session.dataLog = this;
}

void RowOutput::record(const LogRow& row) {
    // The log first: a row it has taken is not lost when standard output
    // has gone away.
    if (alsoTo_ != nullptr) {
        alsoTo_->record(row);
        if (const std::string failure = alsoTo_->takeFailure(); !failure.empty()) {
            err_ << "kvtool36: logging stopped: " << failure << "\n";
        }
    }
    if (shown_ == Shown::AllButCalibrations && isCalibration(row)) return;
    if (format_ == RowFormat::Csv && headerDue_) out_ << csvHeaderLine();
    headerDue_ = false;
    errno = 0;
    switch (format_) {
        case RowFormat::Csv:
            out_ << csvLine(row);
            break;
        case RowFormat::JsonLines:
            out_ << jsonLine(row);
            break;
        case RowFormat::Influx:
            out_ << influxLine(row, influxTags_);
            break;
    }
    if (std::optional<OutputFailure> failure = flushFailure(out_)) throw *failure;
}

std::optional<OutputFailure> flushFailure(std::ostream& out) {
    out.flush();
    if (out) return std::nullopt;
    // The first failed write's reason; none when something since cleared it.
    const int error = errno;
    std::string message = "can't write to standard output";
    if (error != 0) message += std::string(": ") + std::strerror(error);
    return OutputFailure{{message}, error == EPIPE};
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
