// How a publisher's thread tells the operator something (a broker that went
// away, messages dropped): one whole line, without the program's name. The
// program decides where it goes: straight to standard error without the
// screen, after the terminal is restored with it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

namespace kvtool {

using PublishNotice = std::function<void(const std::string& line)>;

// The publishers' lines, "kvtool36: " in front: written to standard error at
// once, each in one write so that lines from two threads never mix, or, while
// the screen is up, kept until release() (the last MAX_HELD of them, for a
// screen that runs for months).
class PublishLines {
  public:
    static constexpr std::size_t MAX_HELD = 200;

    explicit PublishLines(bool held) : held_(held) {}

    // Valid while this object lives.
    PublishNotice notice();

    // Writes what was kept to `err` and writes at once from then on.
    void release(std::ostream& err);

  private:
    std::mutex mutex_;
    bool held_;
    std::deque<std::string> heldLines_;
    std::size_t leftOut_ = 0;
};

}  // namespace kvtool
