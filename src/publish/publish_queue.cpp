#include "publish/publish_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/setup_failure.h"

namespace kvtool {

PublishQueue::PublishQueue(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wake_ < 0) {
        throw SetupFailure{
            {std::string("cannot set up the publishing queue: ") + std::strerror(errno)}};
    }
}

PublishQueue::~PublishQueue() {
    ::close(wake_);
}

void PublishQueue::push(QueuedMessage message) {
    {
        const std::lock_guard lock(mutex_);
        if (messages_.size() >= capacity_) dropOldestLocked(messages_.size() - capacity_ + 1);
        messages_.push_back(std::move(message));
    }
    wake();
}

void PublishQueue::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

std::vector<QueuedMessage> PublishQueue::take(std::size_t most) {
    const std::lock_guard lock(mutex_);
    const std::size_t count = std::min(most, messages_.size());
    std::vector<QueuedMessage> taken(std::make_move_iterator(messages_.begin()),
                                     std::make_move_iterator(messages_.begin() + count));
    messages_.erase(messages_.begin(), messages_.begin() + count);
    return taken;
}

void PublishQueue::putBack(std::vector<QueuedMessage> messages) {
    const std::lock_guard lock(mutex_);
    messages_.insert(messages_.begin(), std::make_move_iterator(messages.begin()),
                     std::make_move_iterator(messages.end()));
    if (messages_.size() > capacity_) dropOldestLocked(messages_.size() - capacity_);
}

std::size_t PublishQueue::size() const {
    const std::lock_guard lock(mutex_);
    return messages_.size();
}

std::uint64_t PublishQueue::takeDropped() {
    const std::lock_guard lock(mutex_);
    return std::exchange(dropped_, 0);
}

void PublishQueue::clearWake() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
}

void PublishQueue::dropOldestLocked(std::size_t count) {
    messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(count));
    dropped_ += count;
}

}  // namespace kvtool
