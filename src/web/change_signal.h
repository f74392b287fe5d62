// Tells the web server's thread that something it waits for has changed
// (a reading arrived, the state was published) without costing the
// program's loop a system call per change: the descriptor is written once
// per arm(), the first change after it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace kvtool {

class ChangeSignal {
  public:
    ChangeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ChangeSignal() {
        if (fd_ >= 0) ::close(fd_);
    }
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    // Readable after a change that followed arm(); -1 when the system gave
    // no descriptor (the waiter then only wakes on its own time).
    int descriptor() const { return fd_; }
    // The waiter wants to hear of the next change. Arm before looking, so
    // that a change between the look and the arm is not missed.
    void arm() { armed_.store(true, std::memory_order_release); }
    void changed() {
        if (fd_ >= 0 && armed_.exchange(false, std::memory_order_acq_rel)) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
        }
    }

  private:
    int fd_;
    std::atomic<bool> armed_{false};
};

}  // namespace kvtool
