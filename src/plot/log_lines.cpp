/*
 * Delivers a log as numbered lines of limited length and lets a file be read twice. LineReader
 * keeps unread bytes between begin_ and end_ of a fixed buffer and calls its Read function when no
 * line end is among them. LogFile supplies that function through lines(). For the second pass,
 * call rewind() after the first and take a new reader, since the old one stays at its end. A read
 * failure looks like the end of the text to the reader; its reason is in error_.
 */
#include "plot/log_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvtool {

namespace {

// Room for a cut line's start and the bytes beyond it, read in few calls.
constexpr std::size_t BUFFER_BYTES = 4 * MAX_LINE_BYTES;

}  // namespace

LineReader::LineReader(Read read) : read_(std::move(read)), buffer_(BUFFER_BYTES) {}

LineReader LineReader::ofText(std::string_view text) {
    // The lambda keeps a view and shortens it as it reads, so the characters must outlive the
    // reader. Once the view is empty it returns 0, which means the end.
    return LineReader([text](char* buffer, std::size_t size) mutable {
        const std::size_t taken = std::min(size, text.size());
        std::memcpy(buffer, text.data(), taken);
        text.remove_prefix(taken);
        return taken;
    });
}

bool LineReader::fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // next() comes here with at most MAX_LINE_BYTES + 1 bytes unread, so there is room left; a
    // read of size zero would be mistaken for the end.
    const std::size_t got = read_(buffer_.data() + end_, buffer_.size() - end_);
    end_ += got;
    if (got == 0) atEnd_ = true;
    return got > 0;
}

// The text of the returned line points into the buffer and holds only until the next call, which
// may move or overwrite those bytes.
bool LineReader::next(LogLine& line) {
    // The rest of a cut line is passed over now, not when it was cut, because refilling then would
    // have overwritten the text just returned. It may span several refills.
    while (skipToLineEnd_) {
        const void* lineEnd = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_);
        if (lineEnd != nullptr) {
            begin_ =
                static_cast<std::size_t>(static_cast<const char*>(lineEnd) - buffer_.data()) + 1;
            skipToLineEnd_ = false;
        } else {
            begin_ = end_;
            if (atEnd_ || !fill()) skipToLineEnd_ = false;
        }
    }
    for (;;) {
        const char* start = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const char* lineEnd = static_cast<const char*>(std::memchr(start, '\n', available));
        if (lineEnd != nullptr) {
            std::size_t length = static_cast<std::size_t>(lineEnd - start);
            // For "ab" ended by CR LF the length is 3 before the CR is dropped and 2 after, so the
            // limit applies to the text alone.
            line.crlf = length > 0 && start[length - 1] == '\r';
            if (line.crlf) --length;
            line.ended = true;
            line.cut = length > MAX_LINE_BYTES;
            if (line.cut) line.crlf = false;
            line.text = std::string_view(start, std::min(length, MAX_LINE_BYTES));
            // Counted from the line end, not from the shortened length, so that a CR or an
            // overlong tail is passed as well.
            begin_ += static_cast<std::size_t>(lineEnd - start) + 1;
            line.number = ++lineNumber_;
            return true;
        }
        // Longer than a line may be, even if a CR ends it: cut it here.
        if (available > MAX_LINE_BYTES + 1) {
            line.text = std::string_view(start, MAX_LINE_BYTES);
            line.ended = true;
            line.crlf = false;
            line.cut = true;
            begin_ += MAX_LINE_BYTES;
            skipToLineEnd_ = true;
            line.number = ++lineNumber_;
            return true;
        }
        if (atEnd_ || !fill()) {
            if (begin_ == end_) return false;
            // A last line with no line end; a CR at its end is text, so it
            // is cut at MAX_LINE_BYTES, like any line, CR or not.
            const std::size_t length = end_ - begin_;
            line.cut = length > MAX_LINE_BYTES;
            // A cut line counts as ended, which sets it apart from a last line that merely lacks
            // its line end.
            line.ended = line.cut;
            line.text = std::string_view(buffer_.data() + begin_, std::min(length, MAX_LINE_BYTES));
            line.crlf = false;
            begin_ = end_;
            line.number = ++lineNumber_;
            return true;
        }
    }
}

LogFile::~LogFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (copy_ != nullptr) std::fclose(copy_);
}

void LogFile::fail(int error) {
    // The first error stays, as later ones may only follow from it.
    if (error_.empty()) error_ = error != 0 ? std::strerror(error) : "it cannot be read";
}

bool LogFile::open(const std::string& path) {
    errno = 0;
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        fail(errno);
        return false;
    }
    // The reads are large; a second buffer would only copy them.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    // A seek to the current position moves nothing but fails on a pipe, which cannot be read
    // again; the first pass is then copied to a temporary file.
    if (std::fseek(file_, 0, SEEK_CUR) != 0) {
        errno = 0;
        copy_ = std::tmpfile();
        if (copy_ == nullptr) {
            error_ = std::string("it cannot be read twice and no temporary copy can be made: ") +
                     std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::size_t LogFile::read(char* buffer, std::size_t size) {
    if (!error_.empty()) return 0;
    errno = 0;
    if (!secondPass_) {
        const std::size_t got = std::fread(buffer, 1, size, file_);
        // A short read is also how the end of the file shows, so only the stream's error mark
        // makes it a failure.
        if (got < size && std::ferror(file_)) fail(errno);
        firstPassBytes_ += got;
        if (copy_ != nullptr && got > 0 && std::fwrite(buffer, 1, got, copy_) != got) {
            error_ = std::string("no temporary copy for the second pass: ") + std::strerror(errno);
            return 0;
        }
        return got;
    }
    std::FILE* source = copy_ != nullptr ? copy_ : file_;
    // The second pass stops where the first did: if 1000 bytes were read and the log has since
    // grown to 1200, it gives 1000.
    const std::uintmax_t left = firstPassBytes_ - secondPassBytes_;
    if (left == 0) return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(size, left));
    const std::size_t got = std::fread(buffer, 1, wanted, source);
    secondPassBytes_ += got;
    // A short but nonempty read is still handed on; if the file has shrunk, the following call
    // gets nothing and sets the error.
    if (got < wanted) {
        if (std::ferror(source)) {
            fail(errno);
        } else if (got == 0) {
            error_ = "it was made shorter while it was read";
        }
    }
    return got;
}

LineReader LogFile::lines() {
    // The reader holds a pointer to this LogFile, which must stay in place while it is used.
    return LineReader([this](char* buffer, std::size_t size) { return read(buffer, size); });
}

bool LogFile::rewind() {
    std::FILE* source = copy_ != nullptr ? copy_ : file_;
    errno = 0;
    // The copy was being written, and a stream must be flushed or repositioned before it is read.
    if ((copy_ != nullptr && std::fflush(copy_) != 0) || std::fseek(source, 0, SEEK_SET) != 0) {
        fail(errno);
        return false;
    }
    std::clearerr(source);
    secondPass_ = true;
    return error_.empty();
}

}  // namespace kvtool
