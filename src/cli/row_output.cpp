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

RowOutput::RowOutput(const SubcommandRun& run, RowFormat format, Shown shown, Writes writes)
    : out_(run.out),
      err_(run.err),
      clock_(run.clock),
      format_(format),
      shown_(shown),
      alsoTo_(run.session.dataLog),
      influxTags_(run.influxTags),
      headerDue_(!run.outputHoldsRows),
      batches_(writes == Writes::BatchesWhereTaken && run.outputTakesBatches) {
    run.session.dataLog = this;
    if (batches_) clock_.holdOutput(this);
}

RowOutput::~RowOutput() {
    if (batches_) clock_.holdOutput(nullptr);
    flushTellingFailure();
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
    rethrowFailure();
    if (stopped_ || (shown_ == Shown::AllButCalibrations && isCalibration(row))) return;
    const double now = batches_ ? clock_.steadyNow() : 0.0;
    if (held_.empty()) heldSince_ = now;
    if (format_ == RowFormat::Csv && headerDue_) held_ += csvHeaderLine();
    headerDue_ = false;
    switch (format_) {
        case RowFormat::Csv:
            appendCsvLine(held_, row);
            break;
        case RowFormat::JsonLines:
            held_ += jsonLine(row);
            break;
        case RowFormat::Influx:
            held_ += influxLine(row, influxTags_);
            break;
    }
    // A batch the next row would find past its bound goes now: a steady run
    // of readings then needs no wait cut short for it.
    const double sincePrevious = now - previousRowAt_;
    previousRowAt_ = now;
    if (!batches_ || now - heldSince_ + sincePrevious >= ROW_HOLD_SECONDS) flush();
}

double RowOutput::secondsUntilDue() const {
    if (held_.empty()) return WAIT_FOREVER;
    return heldSince_ + ROW_HOLD_SECONDS - clock_.steadyNow();
}

void RowOutput::release() {
    if (held_.empty() || failure_ || stopped_) return;
    errno = 0;
    out_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
    held_.clear();
    failure_ = flushFailure(out_);
}

// Thrown once; standard output takes nothing after it.
void RowOutput::rethrowFailure() {
    if (!failure_) return;
    OutputFailure failure = std::move(*failure_);
    failure_.reset();
    stopped_ = true;
    held_.clear();
    throw failure;
}

void RowOutput::flush() {
    release();
    rethrowFailure();
}

void RowOutput::flushTellingFailure() {
    release();
    if (!failure_) return;
    if (!failure_->closedPipe) err_ << "kvtool36: " << failure_->message << "\n";
    failure_.reset();
    stopped_ = true;
    held_.clear();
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
