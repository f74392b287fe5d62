// The thread every publisher runs beside the line: it takes messages from the
// bounded queue in batches and hands them to its peer (the broker, the
// database), waits in one poll for the next thing to do (a message queued,
// the peer's socket, the peer's own time, the retry after a failure, the run's
// end) and ends by the stop's deadline. What differs between the publishers,
// how to connect, how to send a batch and what a failure means, is the peer's.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "publish/publish_queue.h"

namespace kvtool {

using PublishClock = std::chrono::steady_clock;
using PublishTime = PublishClock::time_point;

// What became of a batch handed to the peer.
struct BatchOutcome {
    // From the front of the batch: sent, or refused for good (the peer has
    // told the operator); the rest goes back to the front of the queue.
    std::size_t consumed = 0;
    // The rest could not go: it is tried again after the retry interval.
    bool failed = false;
};

// What remains at the end: messages queued or handed over and never
// acknowledged, and messages the full queue dropped that no one has told.
struct PublishEnd {
    std::uint64_t lost = 0;
    std::uint64_t dropped = 0;
};

// The peer's part. Every call comes from the worker's thread except cancel().
class PublishPeer {
  public:
    virtual ~PublishPeer() = default;

    // Once, before anything else: false when nothing can be published (the
    // peer has said why); the thread then ends without close().
    virtual bool open() { return true; }
    // Every pass: starts a connection when it is time, gives up one that
    // takes too long.
    virtual void advance(PublishTime now) { (void)now; }
    // Whether a batch can go now, and how many messages at most.
    virtual bool ready() const { return true; }
    virtual std::size_t room() const = 0;
    virtual BatchOutcome send(const std::vector<QueuedMessage>& batch) = 0;

    // Descriptors to wait on beside the queue's, and what came of the wait
    // (`ready` holds what watch() added, with its revents); both every pass.
    virtual void watch(std::vector<pollfd>& descriptors) { (void)descriptors; }
    virtual void serve(const std::vector<pollfd>& ready) { (void)ready; }
    // The latest time the worker wakes for the peer's own sake.
    virtual PublishTime nextWake(PublishTime now) const {
        (void)now;
        return PublishTime::max();
    }

    // Messages sent and not yet acknowledged: the run's end waits for them.
    virtual std::size_t unacknowledged() const { return 0; }
    // Connected or on the way: a peer that is neither lets the end come at once.
    virtual bool reachable() const { return true; }
    // From the stopping thread when the deadline has come and a send is
    // still under way: makes it return soon (a failure).
    virtual void cancel() {}
    // The last call: tell what could not be delivered, let the peer go.
    virtual void close(const PublishEnd& end) = 0;
};

struct PublishPacing {
    std::size_t batchMost = 1;  // messages per batch at most
    // How long messages gather before a batch goes, unless the batch is full
    // or the run ends; zero: at once.
    std::chrono::milliseconds gather{0};
    std::chrono::milliseconds retry{2000};  // after a failed batch
};

class PublishWorker {
  public:
    // Starts the thread, which calls `peer` and takes from `queue`; both
    // outlive the worker.
    PublishWorker(PublishQueue& queue, PublishPeer& peer, PublishPacing pacing);
    ~PublishWorker();
    PublishWorker(const PublishWorker&) = delete;
    PublishWorker& operator=(const PublishWorker&) = delete;

    // Gives what is queued up to `seconds` to go out while the peer is
    // reachable, then ends the thread: a send still under way at the
    // deadline is cancelled. Returns when the thread has ended; once.
    void stop(double seconds);

  private:
    void run();
    PublishTime deadline() const;

    PublishQueue& queue_;
    PublishPeer& peer_;
    const PublishPacing pacing_;
    std::atomic<bool> stopping_{false};
    std::atomic<PublishClock::rep> stopDeadline_{0};
    std::mutex endMutex_;
    std::condition_variable endSignal_;
    bool ended_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace kvtool
