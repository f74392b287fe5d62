#include "publish/influx_writer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

namespace kvtool {

namespace {

constexpr std::size_t BATCH_POINTS = 5000;
constexpr auto GATHER_TIME = std::chrono::milliseconds(1000);
constexpr auto RETRY_INTERVAL = std::chrono::seconds(2);
constexpr int CONNECT_TIMEOUT_SECONDS = 5;
constexpr int ANSWER_TIMEOUT_SECONDS = 10;

// The database's own words, on one line and not too long.
std::string answerText(const httplib::Response& response) {
    std::string text = response.body;
    // The line breaks go first, then the cut to 200 bytes, so a body of "bad" and a newline with
    // status 400 reads "HTTP 400 bad".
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

// The database's side of the worker: the HTTP client, which keeps its
// connection between batches, and what has been told.
class InfluxWriter::Database final : public PublishPeer {
  public:
    explicit Database(InfluxWriter& writer)
        : owner(writer),
          where("InfluxDB " + writer.settings_.endpoint.origin()),
          client(writer.settings_.endpoint.origin()) {
        client.set_connection_timeout(CONNECT_TIMEOUT_SECONDS, 0);
        client.set_read_timeout(ANSWER_TIMEOUT_SECONDS, 0);
        client.set_write_timeout(ANSWER_TIMEOUT_SECONDS, 0);
        client.set_keep_alive(true);
        const std::optional<std::string>& token = writer.settings_.token;
        if (token) {
            // USER:PASSWORD is a user of InfluxDB 1.x (Basic authentication,
            // which every 1.x takes); anything else is a token of 2.x.
            const auto colon = token->find(':');
            if (colon != std::string::npos) {
                client.set_basic_auth(token->substr(0, colon), token->substr(colon + 1));
            } else {
                headers.emplace("Authorization", "Token " + *token);
            }
        }
    }

    std::size_t room() const override { return BATCH_POINTS; }

    BatchOutcome send(const std::vector<QueuedMessage>& batch) override {
        const InfluxEndpoint& endpoint = owner.settings_.endpoint;
        std::string body;
        for (const QueuedMessage& point : batch) body += point.payload;
        const httplib::Result result = client.Post(endpoint.target, headers, body, "text/plain");
        droppedUntold += owner.queue_.takeDropped();
        if (result && (result->status == 204 || result->status == 200)) {
            if (!written || failing) {
                std::string told =
                    where + (written ? ": written again" : ": writing to " + endpoint.target);
                if (droppedUntold > 0) {
                    told += "; " + std::to_string(droppedUntold) +
                            " points were dropped while it was away (the queue was full)";
                }
                owner.notice_(told);
                droppedUntold = 0;
            }
            written = true;
            failing = false;
            lastProblem.clear();
            return {batch.size(), false};
        }
        if (result && result->status == 400) {
            // The points themselves were refused: sending them again cannot help.
            owner.notice_(where + ": " + std::to_string(batch.size()) +
                          " points refused: " + answerText(*result));
            return {batch.size(), false};
        }
        const std::string problem = result ? answerText(*result) : failureText(result.error());
        if (problem != lastProblem) {
            owner.notice_(where + ": " + problem + "; readings go on and up to " +
                          std::to_string(owner.queue_.capacity()) + " points wait for it");
            lastProblem = problem;
        }
        failing = true;
        return {0, true};
    }

    // Ends a write under way: its socket is shut down and the write fails.
    void cancel() override { client.stop(); }

    void close(const PublishEnd& end) override {
        droppedUntold += end.dropped;
        if (end.lost > 0 || droppedUntold > 0) {
            std::string told = where + ": ";
            if (end.lost > 0) told += std::to_string(end.lost) + " points could not be written";
            if (end.lost > 0 && droppedUntold > 0) told += " and ";
            if (droppedUntold > 0)
                told += std::to_string(droppedUntold) + " were dropped (the queue was full)";
            owner.notice_(told);
        }
    }

  private:
    InfluxWriter& owner;
    const std::string where;
    httplib::Client client;
    httplib::Headers headers;
    std::string lastProblem;
    std::uint64_t droppedUntold = 0;
    bool failing = false;
    bool written = false;
};

InfluxWriter::InfluxWriter(InfluxSettings settings, PublishNotice notice)
    : settings_(std::move(settings)),
      notice_(std::move(notice)),
      queue_(settings_.queueSize),
      database_(std::make_unique<Database>(*this)),
      worker_(std::make_unique<PublishWorker>(
          queue_, *database_,
          PublishPacing{BATCH_POINTS, GATHER_TIME,
                        std::chrono::duration_cast<std::chrono::milliseconds>(RETRY_INTERVAL)})) {}

InfluxWriter::~InfluxWriter() {
    finish(0.0);
}

void InfluxWriter::record(const LogRow& row) {
    queue_.push({{}, influxLine(row, settings_.tags), false});
}

void InfluxWriter::finish(double seconds) {
    if (finished_) return;
    finished_ = true;
    worker_->stop(seconds);
}

}  // namespace kvtool
