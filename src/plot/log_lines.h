// A log read line by line in bounded memory, and the file it comes from,
// read twice: the plot takes the axes' ranges in a first pass and draws in a
// second, so neither pass holds more of the log than a buffer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

// Longer lines are cut: a row of the log is a few hundred bytes at most, and
// a file without line ends must not fill the memory.
inline constexpr std::size_t MAX_LINE_BYTES = 65536;

struct LogLine {
    std::string_view text;    // without its line end; valid until the next line is read
    std::int64_t number = 0;  // from 1
    bool ended = false;       // false for a last line the text ends inside
    bool crlf = false;        // ended by CR LF rather than LF alone
    // Longer than MAX_LINE_BYTES: `text` is its start, the rest is passed
    // over, and the line counts as ended (its end is not looked at).
    bool cut = false;
};

class LineReader {
  public:
    // Fills the buffer with up to `size` bytes and says how many; 0 at the end.
    using Read = std::function<std::size_t(char* buffer, std::size_t size)>;

    explicit LineReader(Read read);
    static LineReader ofText(std::string_view text);

    // False at the end of the text.
    bool next(LogLine& line);

  private:
    bool fill();

    Read read_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool skipToLineEnd_ = false;  // the rest of a cut line is passed over
    std::int64_t lineNumber_ = 0;
};

// The log file. The second pass reads the bytes the first pass read and no
// more, so a log that a running program appends to plots as it stood; a log
// that cannot be read twice (a pipe) is kept in a temporary file meanwhile.
class LogFile {
  public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    // False with the reason in error().
    bool open(const std::string& path);
    // The lines from the start: once for the first pass, once more after
    // rewind() for the second.
    LineReader lines();
    // False with the reason in error().
    bool rewind();

    // The reason a read failed, empty while none has.
    const std::string& error() const { return error_; }

  private:
    std::size_t read(char* buffer, std::size_t size);
    void fail(int error);

    std::FILE* file_ = nullptr;
    std::FILE* copy_ = nullptr;  // what a pipe gave in the first pass
    bool secondPass_ = false;
    std::uintmax_t firstPassBytes_ = 0;
    std::uintmax_t secondPassBytes_ = 0;
    std::string error_;
};

}  // namespace kvtool
