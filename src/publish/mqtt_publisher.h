// The rows of a run, published to an MQTT broker: live readings to
// PREFIX/reading, scan values to PREFIX/scan, calibrations and reconnects to
// PREFIX/event, each a JSON object with a sequence number per topic, the
// run's identifier, the UTC time and the row's fields, at QoS 1;
// PREFIX/status is retained: "online" while the module gives rows,
// "offline" while the line to it is lost, at the end of the run and, as the
// last will, when the program dies; the status in force is published again
// at every connection to the broker. The line only builds the
// payload and queues it: the publishing worker's thread owns the broker
// connection, reconnects, and takes messages from the bounded queue as the
// broker acknowledges them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datalog/data_log.h"
#include "publish/publish_notice.h"
#include "publish/publish_options.h"
#include "publish/publish_queue.h"
#include "publish/publish_worker.h"

namespace kvtool {

struct MqttSettings {
    BrokerAddress broker;
    std::string topicPrefix;
    std::optional<std::string> password;
    std::string caFile;  // empty: the system's certificates
    bool discovery = false;
    std::string portLabel;
    std::string runId;  // in every payload, so that runs can be told apart
    std::size_t queueSize = DEFAULT_PUBLISH_QUEUE;
};

inline constexpr std::string_view MQTT_STATUS_ONLINE = "online";
inline constexpr std::string_view MQTT_STATUS_OFFLINE = "offline";

// The payload of a row: {"seq":N,"run":"...","port":"...","time":"...Z",...}
// with the data log's JSON keys after the first three, the time in UTC.
std::string mqttPayload(const LogRow& row, std::uint64_t sequence, std::string_view runId,
                        std::string_view portLabel);

// PREFIX/dropped's payload once the broker is back after the queue was full:
// {"time":"...Z","run":"...","dropped":N}.
std::string mqttDroppedPayload(std::chrono::system_clock::time_point when, std::string_view runId,
                               std::uint64_t dropped);

// The retained Home Assistant sensor of the volts, on
// homeassistant/sensor/kvtool36_PORT/volts/config.
std::string mqttDiscoveryPayload(const std::string& portLabel, const std::string& topicPrefix);

// A run's identifier: 128 random bits as 32 hexadecimal digits, unique
// across machines and restarts without a clock or a name to agree on.
std::string newRunId();

// The topic under the prefix a row goes to: reading, scan or event.
std::string_view mqttTopicOf(const LogRow& row);

class MqttPublisher final : public DataLog {
  public:
    // Starts the thread, which connects at once; `notice` is called from it.
    MqttPublisher(MqttSettings settings, PublishNotice notice);
    ~MqttPublisher() override;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Never waits for the broker.
    void record(const LogRow& row) override;

    // Queues "offline" and gives what is queued up to `seconds` to go out
    // while the broker is there; tells what could not be delivered. Once.
    void finish(double seconds);

  private:
    class Connection;
    // Queues the status when it changes; from the line's thread.
    void setStatus(int status);

    const MqttSettings settings_;
    const PublishNotice notice_;
    PublishQueue queue_;
    std::uint64_t readingSequence_ = 0;
    std::uint64_t scanSequence_ = 0;
    std::uint64_t eventSequence_ = 0;
    // STATUS_NONE until the first row, then STATUS_ONLINE or STATUS_OFFLINE:
    // what a new connection to the broker publishes again.
    static constexpr int STATUS_NONE = 0;
    static constexpr int STATUS_ONLINE = 1;
    static constexpr int STATUS_OFFLINE = 2;
    std::atomic<int> status_{STATUS_NONE};
    bool finished_ = false;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<PublishWorker> worker_;
};

}  // namespace kvtool
