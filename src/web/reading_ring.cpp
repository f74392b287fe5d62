#include "web/reading_ring.h"

#include <algorithm>

namespace kvtool {

// At least one slot, because every slot index is taken modulo the size.
ReadingRing::ReadingRing(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

std::uint64_t ReadingRing::push(WebReading reading) {
    std::uint64_t sequence = 0;
    {
        const std::lock_guard lock(mutex_);
        sequence = ++latest_;
        reading.sequence = sequence;
        slots_[sequence % slots_.size()] = std::move(reading);
    }
    arrived_.notify_all();
    arrivals_.changed();
    return sequence;
}

ReadingBatch ReadingRing::since(std::uint64_t after, std::size_t limit) const {
    ReadingBatch batch;
    const std::lock_guard lock(mutex_);
    batch.latest = latest_;
    if (after >= latest_) return batch;
    // With 4 slots and latest_ 10 the oldest held is 7; a reader at 3 wants 4 first, so 3 readings
    // count as skipped.
    const std::uint64_t oldest = latest_ >= slots_.size() ? latest_ - slots_.size() + 1 : 1;
    std::uint64_t first = after + 1;
    if (first < oldest) {
        batch.skipped = oldest - first;
        first = oldest;
    }
    const std::uint64_t last = std::min<std::uint64_t>(latest_, first + limit - 1);
    if (limit == 0 || last < first) return batch;
    batch.readings.reserve(static_cast<std::size_t>(last - first + 1));
    for (std::uint64_t sequence = first; sequence <= last; ++sequence) {
        batch.readings.push_back(slots_[sequence % slots_.size()]);
    }
    return batch;
}

bool ReadingRing::waitBeyond(std::uint64_t after, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return latest_ > after || stopping_; });
    return latest_ > after;
}

void ReadingRing::wakeAll() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    arrived_.notify_all();
}

std::uint64_t ReadingRing::latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

}  // namespace kvtool
