#include "publish/publish_worker.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

namespace kvtool {

namespace {

// The longest wait with nothing to do, however far the peer's own time is.
constexpr auto IDLE_WAKE = std::chrono::seconds(60);

int pollTimeout(PublishTime wakeAt, PublishTime now) {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(milliseconds, 0, 1000 * 3600));
}

}  // namespace

PublishWorker::PublishWorker(PublishQueue& queue, PublishPeer& peer, PublishPacing pacing)
    : queue_(queue), peer_(peer), pacing_(pacing) {
    thread_ = std::thread([this] { run(); });
}

PublishWorker::~PublishWorker() {
    stop(0.0);
}

PublishTime PublishWorker::deadline() const {
    return PublishTime(PublishClock::duration(stopDeadline_.load()));
}

void PublishWorker::stop(double seconds) {
    if (stopped_) return;
    stopped_ = true;
    const PublishTime until =
        PublishClock::now() + std::chrono::duration_cast<PublishClock::duration>(
                                  std::chrono::duration<double>(std::max(seconds, 0.0)));
    stopDeadline_ = until.time_since_epoch().count();
    stopping_ = true;
    queue_.wake();
    bool ended = false;
    {
        std::unique_lock lock(endMutex_);
        ended = endSignal_.wait_until(lock, until, [this] { return ended_; });
    }
    // The thread keeps to the deadline between sends; one under way now is
    // the peer's to end.
    if (!ended) peer_.cancel();
    if (thread_.joinable()) thread_.join();
}

void PublishWorker::run() {
    struct Ended {
        PublishWorker& worker;
        ~Ended() {
            const std::lock_guard lock(worker.endMutex_);
            worker.ended_ = true;
            worker.endSignal_.notify_all();
        }
    } const ended{*this};
    if (!peer_.open()) return;

    PublishTime gatherFrom = PublishClock::now();
    PublishTime nextTry = gatherFrom;
    std::vector<pollfd> descriptors;
    std::vector<pollfd> peerDescriptors;
    while (true) {
        const PublishTime now = PublishClock::now();
        const bool stopping = stopping_;
        const std::size_t waiting = queue_.size();
        if (stopping) {
            const bool delivered = waiting == 0 && peer_.unacknowledged() == 0;
            if (delivered || !peer_.reachable() || now >= deadline()) break;
        }
        peer_.advance(now);
        // A batch goes when it is full, when the run ends or when it has
        // gathered long enough.
        const bool due =
            waiting >= pacing_.batchMost || stopping || now - gatherFrom >= pacing_.gather;
        const bool open = peer_.ready() && peer_.room() > 0;
        if (waiting > 0 && due && now >= nextTry && open) {
            std::vector<QueuedMessage> batch =
                queue_.take(std::min(peer_.room(), std::max<std::size_t>(pacing_.batchMost, 1)));
            const BatchOutcome outcome = peer_.send(batch);
            gatherFrom = PublishClock::now();
            const std::size_t consumed = std::min(outcome.consumed, batch.size());
            if (consumed < batch.size()) {
                queue_.putBack({std::make_move_iterator(batch.begin() + consumed),
                                std::make_move_iterator(batch.end())});
            }
            // A peer that took nothing and did not say why is failing too.
            if (outcome.failed || consumed == 0) nextTry = gatherFrom + pacing_.retry;
            continue;
        }

        PublishTime wakeAt = std::min(peer_.nextWake(now), now + IDLE_WAKE);
        if (waiting > 0 && open)
            wakeAt = std::min(wakeAt, std::max(nextTry, due ? now : gatherFrom + pacing_.gather));
        if (stopping) wakeAt = std::min(wakeAt, deadline());
        descriptors.assign(1, pollfd{queue_.wakeDescriptor(), POLLIN, 0});
        peerDescriptors.clear();
        peer_.watch(peerDescriptors);
        descriptors.insert(descriptors.end(), peerDescriptors.begin(), peerDescriptors.end());
        if (::poll(descriptors.data(), descriptors.size(), pollTimeout(wakeAt, now)) < 0 &&
            errno != EINTR) {
            break;
        }
        if ((descriptors[0].revents & POLLIN) != 0) queue_.clearWake();
        // The first message after a pause starts the gathering.
        if (waiting == 0) gatherFrom = PublishClock::now();
        std::copy(descriptors.begin() + 1, descriptors.end(), peerDescriptors.begin());
        peer_.serve(peerDescriptors);
    }
    peer_.close({queue_.size() + peer_.unacknowledged(), queue_.takeDropped()});
}

}  // namespace kvtool
