// The live readings the dashboard serves: a ring of the latest readings, each
// with its sequence number, filled by the program's loop and read by the web
// server's threads. Pushing never waits for a reader; a reader that falls
// more than the ring behind skips ahead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "web/change_signal.h"

namespace kvtool {

struct WebReading {
    std::uint64_t sequence = 0;  // from 1, set by the ring
    double unixSeconds = 0.0;    // the wall-clock time it was read
    double count = 0.0;
    float volts = 0.0f;
    std::string voltsText;  // the digits the screen shows
    std::int16_t channel = 0;
    std::int16_t extCode = 0;
    std::int16_t gain = 1;
    std::int16_t wordBits = 24;
    bool unipolar = false;
    float sampleRateHz = 0.0f;
    float averaging = 1.0f;
};

// The readings after a sequence number that the ring still holds.
struct ReadingBatch {
    std::vector<WebReading> readings;
    std::uint64_t skipped = 0;  // readings after `after` that the ring no longer holds
    std::uint64_t latest = 0;   // the sequence number of the newest reading, 0 for none
};

class ReadingRing {
  public:
    explicit ReadingRing(std::size_t capacity);

    // Numbers the reading and keeps it, dropping the oldest when full.
    std::uint64_t push(WebReading reading);

    // At most `limit` readings with a sequence number above `after`, oldest
    // first, from the oldest the ring holds when `after` has fallen out.
    ReadingBatch since(std::uint64_t after, std::size_t limit) const;

    // Waits until a reading above `after` is there, the timeout passes or
    // wakeAll() is called; true when one is there.
    bool waitBeyond(std::uint64_t after, std::chrono::milliseconds timeout) const;

    // Ends every wait (the server is stopping).
    void wakeAll();

    std::uint64_t latest() const;
    std::size_t capacity() const { return slots_.size(); }
    // Told of every push, for a reader that waits on a descriptor.
    ChangeSignal& arrivals() const { return arrivals_; }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<WebReading> slots_;
    std::uint64_t latest_ = 0;
    bool stopping_ = false;
    mutable ChangeSignal arrivals_;
};

}  // namespace kvtool
