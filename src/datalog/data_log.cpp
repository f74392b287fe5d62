#include "datalog/data_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/session.h"

namespace kvtool {

namespace {

// A log whose last row was cut short (a full disk, a crash in mid-write)
// would run that row into the first one of this run and lose both.
bool endsInsideARow(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    char last = '\n';
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        ::pread(descriptor, &last, 1, status.st_size - 1) != 1) {
        last = '\n';
    }
    ::close(descriptor);
    return last != '\n';
}

// O_NONBLOCK so that a FIFO without a reader is refused instead of holding
// the start up; the rows are then written blocking.
int openLogFile(const std::string& path) {
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (descriptor >= 0) ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return descriptor;
}

}  // namespace

std::unique_ptr<FileDataLog> FileDataLog::open(const std::string& path, std::string& error) {
    const int descriptor = openLogFile(path);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    auto log = std::make_unique<FileDataLog>(descriptor, "the log file " + path);
    log->path_ = path;
    if (!log->failed() && endsInsideARow(path)) log->write("\r\n");
    if (log->failed()) {
        error = std::strerror(log->failureErrno_);
        return nullptr;
    }
    return log;
}

FileDataLog::FileDataLog(int descriptor, std::string name)
    : descriptor_(descriptor), name_(std::move(name)) {
    struct stat status {};
    if (::fstat(descriptor_, &status) == 0 && status.st_size == 0) {
        // A failed header is reported by open(), before the screen exists.
        if (!write(csvHeaderLine())) failureShown_ = true;
    }
}

FileDataLog::~FileDataLog() {
    ::close(descriptor_);
}

void FileDataLog::record(const LogRow& row) {
    if (failed()) return;
    write(csvLine(row));
}

bool FileDataLog::reopen(std::string& error) {
    if (path_.empty()) {
        error = name_ + " is no file that can be opened again";
        return false;
    }
    const int descriptor = openLogFile(path_);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(descriptor_);
    descriptor_ = descriptor;
    failure_.clear();
    failureErrno_ = 0;
    failureShown_ = false;
    struct stat status {};
    if (::fstat(descriptor_, &status) == 0 && status.st_size == 0) {
        write(csvHeaderLine());
    } else if (endsInsideARow(path_)) {
        write("\r\n");
    }
    return true;
}

std::string FileDataLog::takeFailure() {
    if (!failed() || failureShown_) return {};
    failureShown_ = true;
    return failure_;
}

// The part of a row that a full disk let through would leave a torn last
// row for every reader: a file is cut back to its last whole row.
void FileDataLog::cutPartialRow(std::size_t written) {
    struct stat status {};
    if (written == 0 || ::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) return;
    const off_t whole = status.st_size - static_cast<off_t>(written);
    if (whole >= 0 && ::ftruncate(descriptor_, whole) != 0) {
        failure_ += " (a part of the last row may remain)";
    }
}

bool FileDataLog::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(descriptor_, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            failureErrno_ = written < 0 ? errno : EIO;
            failure_ = name_ + ": " + std::strerror(failureErrno_);
            cutPartialRow(done);
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

void recordLogRow(LineSession& session, const LogRow& row) {
    if (session.dataLog != nullptr) session.dataLog->record(row);
}

LogRow logRowInForce(const LineSession& session, std::string_view source) {
    const SessionState& state = session.state;
    LogRow row;
    row.when = session.wallClock();
    row.time = isoLocalTime(row.when);
    row.source = source;
    row.gain = state.gain;
    row.wordLength = state.wordBits;
    row.polarity =
        state.polarityCode == POLARITY_UNIPOLAR ? LOG_POLARITY_UNIPOLAR : LOG_POLARITY_BIPOLAR;
    row.sampleRateHz = state.sampleRate;
    row.averaging = state.averagingFactor;
    return row;
}

}  // namespace kvtool
