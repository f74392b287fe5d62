// The publishers a run's options ask for, built in one place for every front
// end (the screens, the subcommands, the dashboard): the MQTT publisher and
// the InfluxDB writer, and the data log that sends each row to the --log
// file and to them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datalog/data_log.h"
#include "publish/influx_writer.h"
#include "publish/mqtt_publisher.h"
#include "publish/publish_notice.h"
#include "publish/publish_options.h"

namespace kvtool {

// Seconds a run's end gives the queued messages to go out.
inline constexpr double PUBLISH_LINGER_SECONDS = 3.0;

// The line's name in topics and tags: the device's file name ("ttyUSB0"), or
// "simulator" for the built-in emulator; letters, digits, '.', '_' and '-'.
std::string portLabelOf(const std::string& devicePath, bool simulated);

// Every row to each of the sinks, in order. A failure to tell is the first
// sink's (the --log file's): the publishers tell theirs themselves.
class RowFanOut final : public DataLog {
  public:
    explicit RowFanOut(std::vector<DataLog*> sinks) : sinks_(std::move(sinks)) {}
    void record(const LogRow& row) override;
    std::string takeFailure() override;

  private:
    std::vector<DataLog*> sinks_;
};

// This machine's name, the host tag of every point.
std::string machineName();

// The tags of every point of a run: host (this machine's name unless
// --influx-tag host=... names another), port and the operator's.
InfluxTags runInfluxTags(const PublishOptions& options, const std::string& portLabel);

// What the publishers of a run need, read and checked before the run
// starts: the secrets, the CA file, the tags and the run's identifier.
struct PublishPlan {
    std::optional<MqttSettings> mqtt;
    std::optional<InfluxSettings> influx;
};

// Nothing with `error` set when the options do not agree or a secret or
// the CA file cannot be used.
std::optional<PublishPlan> planPublishing(const PublishOptions& options,
                                          const std::string& portLabel, std::string& error);

class Publishers {
  public:
    // Starts the publishers of the plan; they connect in the background.
    static std::unique_ptr<Publishers> start(PublishPlan plan, PublishNotice notice);
    ~Publishers();
    Publishers(const Publishers&) = delete;
    Publishers& operator=(const Publishers&) = delete;

    // The data log a run records to: `fileLog` (none without --log) and the
    // publishers.
    DataLog* dataLog(DataLog* fileLog);

    // "offline", and up to `seconds` for what is queued; once.
    void finish(double seconds = PUBLISH_LINGER_SECONDS);

    // The MQTT topic prefix in force (empty without --mqtt).
    const std::string& topicPrefix() const { return topicPrefix_; }

  private:
    Publishers() = default;

    std::unique_ptr<MqttPublisher> mqtt_;
    std::unique_ptr<InfluxWriter> influx_;
    std::unique_ptr<RowFanOut> fanOut_;
    std::string topicPrefix_;
};

}  // namespace kvtool
