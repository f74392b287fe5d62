// The rows of a run, written to an InfluxDB write endpoint as line protocol:
// the line only formats the point and queues it; the publishing worker's
// thread sends what has gathered once a second (or at once when a batch is
// full) over HTTP, and keeps a batch that did not go in the bounded queue
// until the database answers again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "datalog/data_log.h"
#include "publish/publish_notice.h"
#include "publish/publish_options.h"
#include "publish/publish_queue.h"
#include "publish/publish_worker.h"

namespace kvtool {

struct InfluxSettings {
    InfluxEndpoint endpoint;
    std::optional<std::string> token;
    InfluxTags tags;  // of every point: host, port and the operator's
    std::size_t queueSize = DEFAULT_PUBLISH_QUEUE;
};

class InfluxWriter final : public DataLog {
  public:
    // Starts the thread; `notice` is called from it.
    InfluxWriter(InfluxSettings settings, PublishNotice notice);
    ~InfluxWriter() override;
    InfluxWriter(const InfluxWriter&) = delete;
    InfluxWriter& operator=(const InfluxWriter&) = delete;

    // Never waits for the database.
    void record(const LogRow& row) override;

    // Gives what is queued up to `seconds` to go in while the database
    // answers; tells what could not be written. Once.
    void finish(double seconds);

  private:
    class Database;

    const InfluxSettings settings_;
    const PublishNotice notice_;
    PublishQueue queue_;
    bool finished_ = false;
    std::unique_ptr<Database> database_;
    std::unique_ptr<PublishWorker> worker_;
};

}  // namespace kvtool
