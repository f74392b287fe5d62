// The bounded queue between the line and a publisher's thread: the line puts
// a message in and never waits; the thread takes messages out as the broker
// or the database takes them. When it is full the oldest message goes and is
// counted, so a long outage costs the oldest readings, never the line's pace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kvtool {

struct QueuedMessage {
    std::string topic;  // empty for the database's lines
    std::string payload;
    bool retain = false;
};

class PublishQueue {
  public:
    // `capacity` messages at most (at least one).
    explicit PublishQueue(std::size_t capacity);
    ~PublishQueue();
    PublishQueue(const PublishQueue&) = delete;
    PublishQueue& operator=(const PublishQueue&) = delete;

    // Appends, dropping the oldest message when the queue is full, and makes
    // the wake descriptor readable.
    void push(QueuedMessage message);
    // Up to `most` messages from the front, in order.
    std::vector<QueuedMessage> take(std::size_t most);
    // Puts messages taken but not sent back at the front, in their order;
    // as many of the oldest go as the queue has no room for.
    void putBack(std::vector<QueuedMessage> messages);

    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Messages dropped since the last call.
    std::uint64_t takeDropped();

    // Readable after a push or wake(), for the thread's poll; clearWake()
    // before taking, so that a push after it wakes the poll again.
    int wakeDescriptor() const { return wake_; }
    void wake();
    void clearWake();

  private:
    void dropOldestLocked(std::size_t count);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<QueuedMessage> messages_;
    std::uint64_t dropped_ = 0;
    int wake_;
};

}  // namespace kvtool
