#include "publish/influx_writer.h"

#include <httplib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

namespace kvtool {

namespace {

constexpr std::size_t BATCH_POINTS = 5000;
constexpr auto GATHER_TIME = std::chrono::seconds(1);
constexpr auto RETRY_INTERVAL = std::chrono::seconds(2);
constexpr int CONNECT_TIMEOUT_SECONDS = 5;
constexpr int ANSWER_TIMEOUT_SECONDS = 10;

using SteadyClock = std::chrono::steady_clock;

std::int64_t steadyNanoseconds(SteadyClock::time_point when) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

SteadyClock::time_point steadyAt(std::int64_t nanoseconds) {
    return SteadyClock::time_point(std::chrono::nanoseconds(nanoseconds));
}

// The database's own words, on one line and not too long.
std::string answerText(const httplib::Response& response) {
    std::string text = response.body;
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return "HTTP " + std::to_string(response.status) + (text.empty() ? "" : " " + text);
}

std::string failureText(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection:
            return "cannot connect (nothing listens there, or the host is unknown)";
        case httplib::Error::ConnectionTimeout:
            return "no connection within " + std::to_string(CONNECT_TIMEOUT_SECONDS) + " s";
        case httplib::Error::Read:
            return "no answer within " + std::to_string(ANSWER_TIMEOUT_SECONDS) +
                   " s, or the connection broke";
        case httplib::Error::Write:
            return "the points could not be sent (the connection broke)";
        case httplib::Error::SSLConnection:
        case httplib::Error::SSLServerVerification:
        case httplib::Error::SSLLoadingCerts:
            return "TLS failed (" + httplib::to_string(error) + ")";
        default:
            return httplib::to_string(error);
    }
}

}  // namespace

InfluxWriter::InfluxWriter(InfluxSettings settings, PublishNotice notice)
    : settings_(std::move(settings)), notice_(std::move(notice)), queue_(settings_.queueSize) {
    thread_ = std::thread([this] { run(); });
}

InfluxWriter::~InfluxWriter() {
    finish(0.0);
}

void InfluxWriter::record(const LogRow& row) {
    queue_.push({{}, influxLine(row, settings_.tags), false});
}

void InfluxWriter::finish(double seconds) {
    if (finished_) return;
    finished_ = true;
    stopDeadline_ =
        steadyNanoseconds(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(seconds)));
    stopping_ = true;
    // Wakes the thread.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(queue_.wakeDescriptor(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void InfluxWriter::run() {
    const InfluxEndpoint& endpoint = settings_.endpoint;
    const std::string where = "InfluxDB " + endpoint.origin();
    httplib::Client client(endpoint.origin());
    client.set_connection_timeout(CONNECT_TIMEOUT_SECONDS, 0);
    client.set_read_timeout(ANSWER_TIMEOUT_SECONDS, 0);
    client.set_write_timeout(ANSWER_TIMEOUT_SECONDS, 0);
    client.set_keep_alive(true);
    httplib::Headers headers;
    if (settings_.token) {
        // USER:PASSWORD is a user of InfluxDB 1.x (Basic authentication, which
        // every 1.x takes); anything else is a token of 2.x.
        const auto colon = settings_.token->find(':');
        if (colon != std::string::npos) {
            client.set_basic_auth(settings_.token->substr(0, colon),
                                  settings_.token->substr(colon + 1));
        } else {
            headers.emplace("Authorization", "Token " + *settings_.token);
        }
    }

    std::string lastProblem;
    std::uint64_t droppedUntold = 0;
    bool failing = false;
    bool written = false;
    auto gatherFrom = SteadyClock::now();
    auto nextTry = SteadyClock::now();
    while (true) {
        const auto now = SteadyClock::now();
        const bool stopping = stopping_;
        const std::size_t waiting = queue_.size();
        if (stopping && (waiting == 0 || now >= steadyAt(stopDeadline_))) break;
        // Gather a batch unless it is full, the run ends or it is time.
        const bool due = waiting >= BATCH_POINTS || stopping || now - gatherFrom >= GATHER_TIME;
        if (waiting == 0 || !due || now < nextTry) {
            auto wakeAt = waiting == 0 ? now + std::chrono::seconds(60) : gatherFrom + GATHER_TIME;
            wakeAt = std::max(wakeAt, nextTry);
            if (stopping) wakeAt = std::min(wakeAt, steadyAt(stopDeadline_));
            pollfd wake{queue_.wakeDescriptor(), POLLIN, 0};
            const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
            ::poll(&wake, 1, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
            queue_.clearWake();
            if (waiting == 0) gatherFrom = SteadyClock::now();
            continue;
        }
        std::vector<QueuedMessage> batch = queue_.take(BATCH_POINTS);
        std::string body;
        for (const QueuedMessage& point : batch) body += point.payload;
        const httplib::Result result = client.Post(endpoint.target, headers, body, "text/plain");
        droppedUntold += queue_.takeDropped();
        gatherFrom = SteadyClock::now();
        if (result && (result->status == 204 || result->status == 200)) {
            if (!written || failing) {
                std::string told =
                    where + (written ? ": written again" : ": writing to " + endpoint.target);
                if (droppedUntold > 0) {
                    told += "; " + std::to_string(droppedUntold) +
                            " points were dropped while it was away (the queue was full)";
                }
                notice_(told);
                droppedUntold = 0;
            }
            written = true;
            failing = false;
            lastProblem.clear();
            continue;
        }
        if (result && result->status == 400) {
            // The points themselves were refused: sending them again cannot help.
            notice_(where + ": " + std::to_string(batch.size()) +
                    " points refused: " + answerText(*result));
            continue;
        }
        const std::string problem = result ? answerText(*result) : failureText(result.error());
        if (problem != lastProblem) {
            notice_(where + ": " + problem + "; readings go on and up to " +
                    std::to_string(queue_.capacity()) + " points wait for it");
            lastProblem = problem;
        }
        failing = true;
        queue_.putBack(std::move(batch));
        nextTry = SteadyClock::now() + RETRY_INTERVAL;
    }
    const std::uint64_t lost = queue_.size();
    droppedUntold += queue_.takeDropped();
    if (lost > 0 || droppedUntold > 0) {
        std::string told = where + ": ";
        if (lost > 0) told += std::to_string(lost) + " points could not be written";
        if (lost > 0 && droppedUntold > 0) told += " and ";
        if (droppedUntold > 0)
            told += std::to_string(droppedUntold) + " were dropped (the queue was full)";
        notice_(told);
    }
}

}  // namespace kvtool
