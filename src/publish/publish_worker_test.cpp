// The publishers' worker against a peer that records what it was handed:
// a queued message ends the wait at once and an idle worker does not wake,
// batches gather their time or go when full, a failing peer is tried again
// after the retry interval, the stop keeps its deadline with a peer that
// keeps failing or never returns, and the messages the full queue dropped
// are counted at the end.
#include "publish/publish_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace kvtool {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Answer { Take, Fail, Hang };

class RecordingPeer final : public PublishPeer {
  public:
    void advance(PublishTime) override {
        const std::lock_guard lock(mutex_);
        ++passes_;
    }
    bool ready() const override {
        const std::lock_guard lock(mutex_);
        return ready_;
    }
    std::size_t room() const override { return 100; }
    bool reachable() const override {
        const std::lock_guard lock(mutex_);
        return reachable_;
    }

    BatchOutcome send(const std::vector<QueuedMessage>& batch) override {
        std::unique_lock lock(mutex_);
        ++attempts_;
        batchSizes_.push_back(batch.size());
        changed_.notify_all();
        if (duringSend) {
            lock.unlock();
            duringSend();
            lock.lock();
        }
        if (answer_ == Answer::Hang) {
            changed_.wait(lock, [this] { return cancelled_ || answer_ != Answer::Hang; });
            return {0, true};
        }
        if (answer_ == Answer::Fail) return {0, true};
        const std::size_t taken = std::min(batch.size(), takeAtMost_);
        for (std::size_t i = 0; i < taken; ++i) sent_.push_back(batch[i].payload);
        takeAtMost_ = SIZE_MAX;
        changed_.notify_all();
        return {taken, taken < batch.size()};
    }

    void cancel() override {
        const std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    void close(const PublishEnd& end) override {
        const std::lock_guard lock(mutex_);
        end_ = end;
        closed_ = true;
    }

    void answer(Answer answer) {
        const std::lock_guard lock(mutex_);
        answer_ = answer;
        changed_.notify_all();
    }
    // The next batch only in part; the rest fails.
    void takeAtMost(std::size_t count) {
        const std::lock_guard lock(mutex_);
        takeAtMost_ = count;
    }
    void setReady(bool ready) {
        const std::lock_guard lock(mutex_);
        ready_ = ready;
    }
    void setReachable(bool reachable) {
        const std::lock_guard lock(mutex_);
        reachable_ = reachable;
    }
    // True once `done` holds, within `limit`.
    bool waitFor(std::function<bool()> done, std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, done);
    }

    int passes() const {
        const std::lock_guard lock(mutex_);
        return passes_;
    }
    int attempts() const {
        const std::lock_guard lock(mutex_);
        return attempts_;
    }
    std::vector<std::string> sent() const {
        const std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::size_t> batchSizes() const {
        const std::lock_guard lock(mutex_);
        return batchSizes_;
    }
    bool cancelled() const {
        const std::lock_guard lock(mutex_);
        return cancelled_;
    }
    bool closed() const {
        const std::lock_guard lock(mutex_);
        return closed_;
    }
    PublishEnd end() const {
        const std::lock_guard lock(mutex_);
        return end_;
    }

    // Called in send(), before its answer; not under the peer's lock.
    std::function<void()> duringSend;

    // For waitFor()'s conditions, which run under the lock.
    std::size_t sentCount() const { return sent_.size(); }
    int attemptCount() const { return attempts_; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Answer answer_ = Answer::Take;
    std::size_t takeAtMost_ = SIZE_MAX;
    bool ready_ = true;
    bool reachable_ = true;
    bool cancelled_ = false;
    bool closed_ = false;
    int passes_ = 0;
    int attempts_ = 0;
    std::vector<std::string> sent_;
    std::vector<std::size_t> batchSizes_;
    PublishEnd end_;
};

QueuedMessage message(int number) {
    return {"t", std::to_string(number), false};
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The worker's stop on another thread; false when it has not returned within
// `limit` (the test then lets the peer go, so that the thread can end).
bool stopsWithin(PublishWorker& worker, double seconds, std::chrono::milliseconds limit,
                 RecordingPeer& peer, double& took) {
    const Clock::time_point start = Clock::now();
    std::future<void> stopped = std::async(std::launch::async, [&] { worker.stop(seconds); });
    if (stopped.wait_for(limit) != std::future_status::ready) {
        peer.answer(Answer::Take);
        peer.cancel();
        stopped.wait();
        return false;
    }
    took = secondsSince(start);
    return true;
}

TEST(PublishWorker, AQueuedMessageEndsTheWaitAtOnceAndAnIdleWorkerSleeps) {
    PublishQueue queue(10);
    RecordingPeer peer;
    PublishWorker worker(queue, peer, {10, 0ms, 2000ms});
    std::this_thread::sleep_for(300ms);
    // Nothing to do: one pass, and one more at most for a wake-up on the way.
    EXPECT_LE(peer.passes(), 2);

    for (int round = 1; round <= 3; ++round) {
        const int sentBefore = static_cast<int>(peer.sent().size());
        const Clock::time_point pushed = Clock::now();
        queue.push(message(round));
        ASSERT_TRUE(peer.waitFor([&] { return peer.sentCount() > std::size_t(sentBefore); }));
        EXPECT_LT(secondsSince(pushed), 0.1) << "round " << round;
        std::this_thread::sleep_for(100ms);
    }
    // A pass per wake-up and per batch, not one per tick.
    EXPECT_LE(peer.passes(), 2 + 3 * 3);
    EXPECT_EQ(peer.sent(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(PublishWorker, ABatchGathersItsTimeUnlessItIsFull) {
    PublishQueue queue(100);
    RecordingPeer peer;
    PublishWorker worker(queue, peer, {5, 300ms, 2000ms});
    const Clock::time_point first = Clock::now();
    for (int number = 1; number <= 3; ++number) queue.push(message(number));
    ASSERT_TRUE(peer.waitFor([&] { return peer.sentCount() == 3; }));
    EXPECT_GE(secondsSince(first), 0.28);
    EXPECT_LT(secondsSince(first), 0.6);

    const Clock::time_point full = Clock::now();
    for (int number = 4; number <= 8; ++number) queue.push(message(number));
    ASSERT_TRUE(peer.waitFor([&] { return peer.sentCount() == 8; }));
    EXPECT_LT(secondsSince(full), 0.1);
    EXPECT_EQ(peer.batchSizes(), (std::vector<std::size_t>{3, 5}));
}

TEST(PublishWorker, AFailingPeerIsTriedAgainAfterTheRetryIntervalUntilTheDeadline) {
    PublishQueue queue(10);
    RecordingPeer peer;
    peer.answer(Answer::Fail);
    PublishWorker worker(queue, peer, {10, 0ms, 50ms});
    for (int number = 1; number <= 3; ++number) queue.push(message(number));
    ASSERT_TRUE(peer.waitFor([&] { return peer.attemptCount() >= 1; }));
    double took = 0;
    ASSERT_TRUE(stopsWithin(worker, 0.4, 3000ms, peer, took)) << "the deadline was not kept";
    // It kept trying up to the deadline, once per retry interval.
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 0.8);
    EXPECT_GE(peer.attempts(), 4);
    EXPECT_LE(peer.attempts(), 12);
    EXPECT_TRUE(peer.sent().empty());
    ASSERT_TRUE(peer.closed());
    EXPECT_EQ(peer.end().lost, 3u);
}

TEST(PublishWorker, WhatABatchLeftGoesBackInFrontAndOutAfterTheRetry) {
    PublishQueue queue(10);
    RecordingPeer peer;
    peer.takeAtMost(2);
    PublishWorker worker(queue, peer, {10, 0ms, 200ms});
    const Clock::time_point start = Clock::now();
    for (int number = 1; number <= 4; ++number) queue.push(message(number));
    ASSERT_TRUE(peer.waitFor([&] { return peer.sentCount() == 2; }));
    queue.push(message(5));
    ASSERT_TRUE(peer.waitFor([&] { return peer.sentCount() == 5; }));
    EXPECT_GE(secondsSince(start), 0.18);
    EXPECT_EQ(peer.sent(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST(PublishWorker, TheDeadlineEndsASendThatNeverReturns) {
    PublishQueue queue(10);
    RecordingPeer peer;
    peer.answer(Answer::Hang);
    PublishWorker worker(queue, peer, {10, 0ms, 50ms});
    queue.push(message(1));
    ASSERT_TRUE(peer.waitFor([&] { return peer.attemptCount() == 1; }));
    double took = 0;
    ASSERT_TRUE(stopsWithin(worker, 0.3, 3000ms, peer, took)) << "the hung send was not ended";
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 0.8);
    EXPECT_TRUE(peer.cancelled());
    EXPECT_EQ(peer.end().lost, 1u);
}

TEST(PublishWorker, TheStopWaitsNoLongerThanNeeded) {
    struct Case {
        const char* what;
        bool reachable;
        std::size_t sent;
        std::uint64_t lost;
    };
    for (const Case& test :
         {Case{"everything delivered", true, 3, 0}, Case{"a peer out of reach", false, 0, 3}}) {
        PublishQueue queue(10);
        RecordingPeer peer;
        peer.setReady(test.reachable);
        peer.setReachable(test.reachable);
        PublishWorker worker(queue, peer, {10, 0ms, 50ms});
        for (int number = 1; number <= 3; ++number) queue.push(message(number));
        double took = 0;
        ASSERT_TRUE(stopsWithin(worker, 10.0, 3000ms, peer, took)) << test.what;
        EXPECT_LT(took, 0.2) << test.what;
        EXPECT_EQ(peer.sent().size(), test.sent) << test.what;
        EXPECT_EQ(peer.end().lost, test.lost) << test.what;
    }
}

TEST(PublishWorker, TheMessagesAFullQueueDroppedAreCountedAtTheEnd) {
    // Away while ten arrive: the four newest wait, six are dropped.
    {
        PublishQueue queue(4);
        RecordingPeer peer;
        peer.setReady(false);
        PublishWorker worker(queue, peer, {10, 0ms, 50ms});
        for (int number = 1; number <= 10; ++number) queue.push(message(number));
        peer.setReady(true);
        queue.wake();
        ASSERT_TRUE(peer.waitFor([&] { return peer.sentCount() == 4; }));
        worker.stop(1.0);
        EXPECT_EQ(peer.sent(), (std::vector<std::string>{"7", "8", "9", "10"}));
        EXPECT_EQ(peer.end().dropped, 6u);
        EXPECT_EQ(peer.end().lost, 0u);
    }
    // A batch that failed goes back in front; the queue filled meanwhile,
    // so its oldest go and are counted.
    {
        PublishQueue queue(4);
        RecordingPeer peer;
        peer.answer(Answer::Fail);
        peer.duringSend = [&] {
            if (peer.attempts() == 1) {
                queue.push(message(5));
                queue.push(message(6));
            }
        };
        PublishWorker worker(queue, peer, {4, 0ms, 5000ms});
        for (int number = 1; number <= 4; ++number) queue.push(message(number));
        ASSERT_TRUE(peer.waitFor([&] { return peer.attemptCount() == 1; }));
        worker.stop(0.0);
        EXPECT_EQ(peer.attempts(), 1);
        EXPECT_EQ(peer.end().lost, 4u);
        EXPECT_EQ(peer.end().dropped, 2u);
        EXPECT_EQ(queue.take(10).front().payload, "3");
    }
}

}  // namespace
}  // namespace kvtool
