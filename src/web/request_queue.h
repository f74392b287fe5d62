// How the web server's threads reach the program's loop: a request is queued,
// the loop is woken through a descriptor it polls, takes the request when the
// line is free, and answers it. The web side waits for the answer; the loop
// never waits for the web side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "web/dashboard_actions.h"

namespace kvtool {

struct WebReply {
    int status = 200;
    std::string body;  // JSON
};

class RequestQueue {
  public:
    class Ticket;

    RequestQueue();
    ~RequestQueue();
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Web side: queues the action and waits for its answer. A request the
    // loop has not taken within `patience` is withdrawn (it will never be
    // applied) and answered with 503; one it has taken is waited for.
    WebReply submit(DashboardAction action, std::chrono::milliseconds patience);

    // Web side, without waiting: queues the action; its answer is collected
    // once the answer descriptor says one has come.
    std::shared_ptr<Ticket> enqueue(DashboardAction action);
    // The answer, once the loop has given it; a request the loop has not
    // taken by `withdrawBy` is withdrawn (never applied) and answered 503.
    std::optional<WebReply> collect(Ticket& ticket,
                                    std::chrono::steady_clock::time_point withdrawBy);
    // Readable when an answer has come or the queue was closed (an eventfd).
    int answerDescriptor() const { return answerFd_; }

    // Loop side: readable while requests wait (an eventfd).
    int wakeDescriptor() const { return wakeFd_; }
    // Empties the wake descriptor; the requests stay queued.
    void clearWake();
    bool hasWaiting() const;
    // The oldest request still wanted, now the loop's to answer.
    std::shared_ptr<Ticket> take();
    void answer(Ticket& ticket, WebReply reply);

    // Ends every wait with 503 (the program is stopping).
    void close();

  private:
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::deque<std::shared_ptr<Ticket>> waiting_;
    int wakeFd_ = -1;
    int answerFd_ = -1;
    bool closed_ = false;
};

class RequestQueue::Ticket {
  public:
    explicit Ticket(DashboardAction action) : action(std::move(action)) {}
    const DashboardAction action;

  private:
    friend class RequestQueue;
    bool taken_ = false;
    bool withdrawn_ = false;
    std::optional<WebReply> reply_;
};

}  // namespace kvtool
