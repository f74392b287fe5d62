#include "web/request_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/setup_failure.h"
#include "web/web_json.h"

namespace kvtool {

RequestQueue::RequestQueue() {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    answerFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0 || answerFd_ < 0) {
        throw SetupFailure{
            {std::string("cannot create the request queue's wake-up: ") + std::strerror(errno)}};
    }
}

RequestQueue::~RequestQueue() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (answerFd_ >= 0) ::close(answerFd_);
}

namespace {

void notifyDescriptor(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

}  // namespace

std::shared_ptr<RequestQueue::Ticket> RequestQueue::enqueue(DashboardAction action) {
    auto ticket = std::make_shared<Ticket>(std::move(action));
    const std::lock_guard lock(mutex_);
    if (closed_) {
        ticket->reply_ = WebReply{503, errorJson("the program is stopping")};
        return ticket;
    }
    waiting_.push_back(ticket);
    notifyDescriptor(wakeFd_);
    return ticket;
}

std::optional<WebReply> RequestQueue::collect(Ticket& ticket,
                                              std::chrono::steady_clock::time_point withdrawBy) {
    const std::lock_guard lock(mutex_);
    if (ticket.reply_) return ticket.reply_;
    if (closed_) return WebReply{503, errorJson("the program is stopping")};
    if (!ticket.taken_ && std::chrono::steady_clock::now() >= withdrawBy) {
        ticket.withdrawn_ = true;
        return WebReply{503, errorJson("the module is busy; nothing was changed, try again")};
    }
    return std::nullopt;
}

WebReply RequestQueue::submit(DashboardAction action, std::chrono::milliseconds patience) {
    auto ticket = std::make_shared<Ticket>(std::move(action));
    std::unique_lock lock(mutex_);
    if (closed_) return {503, errorJson("the program is stopping")};
    waiting_.push_back(ticket);
    notifyDescriptor(wakeFd_);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    answered_.wait_until(lock, deadline,
                         [&] { return ticket->reply_ || ticket->taken_ || closed_; });
    if (!ticket->taken_ && !ticket->reply_) {
        ticket->withdrawn_ = true;
        return {503, errorJson(closed_ ? "the program is stopping"
                                       : "the module is busy; nothing was changed, try again")};
    }
    answered_.wait(lock, [&] { return ticket->reply_.has_value() || closed_; });
    if (!ticket->reply_) return {503, errorJson("the program is stopping")};
    return *ticket->reply_;
}

void RequestQueue::clearWake() {
    std::uint64_t count = 0;
    // One read returns the whole count and resets it to zero, so several submissions may share one
    // wake-up.
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
}

bool RequestQueue::hasWaiting() const {
    const std::lock_guard lock(mutex_);
    for (const auto& ticket : waiting_) {
        if (!ticket->withdrawn_) return true;
    }
    return false;
}

std::shared_ptr<RequestQueue::Ticket> RequestQueue::take() {
    const std::lock_guard lock(mutex_);
    while (!waiting_.empty()) {
        std::shared_ptr<Ticket> ticket = waiting_.front();
        waiting_.pop_front();
        if (ticket->withdrawn_) continue;
        ticket->taken_ = true;
        answered_.notify_all();
        return ticket;
    }
    return nullptr;
}

void RequestQueue::answer(Ticket& ticket, WebReply reply) {
    {
        const std::lock_guard lock(mutex_);
        ticket.reply_ = std::move(reply);
    }
    answered_.notify_all();
    notifyDescriptor(answerFd_);
}

void RequestQueue::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        waiting_.clear();
    }
    answered_.notify_all();
    notifyDescriptor(answerFd_);
}

}  // namespace kvtool
