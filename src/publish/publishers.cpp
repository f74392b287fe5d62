#include "publish/publishers.h"

namespace kvtool {

std::string portLabelOf(const std::string& devicePath, bool simulated) {
    if (simulated) return "simulator";
    const auto slash = devicePath.find_last_of('/');
    std::string label;
    for (char c : slash == std::string::npos ? devicePath : devicePath.substr(slash + 1)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        label += plain ? c : '_';
    }
    return label.empty() ? "port" : label;
}

void RowFanOut::record(const LogRow& row) {
    for (DataLog* sink : sinks_) sink->record(row);
}

std::string RowFanOut::takeFailure() {
    return sinks_.empty() ? std::string() : sinks_.front()->takeFailure();
}

std::unique_ptr<Publishers> Publishers::start(const PublishOptions& options,
                                              const std::string& portLabel, PublishNotice notice,
                                              std::string& error) {
    error = checkPublishOptions(options);
    if (!error.empty()) return nullptr;
    std::unique_ptr<Publishers> publishers(new Publishers());
    if (options.mqtt) {
        MqttSettings settings;
        settings.broker = *options.mqtt;
        settings.password = readSecret(options.mqttPasswordFile, "KVTOOL36_MQTT_PASSWORD", error);
        if (!error.empty()) return nullptr;
        if (settings.password && settings.broker.user.empty()) {
            error = "a password needs a user name in the broker's URL (mqtt://USER@HOST)";
            return nullptr;
        }
        settings.topicPrefix =
            options.mqttTopic.empty() ? "kvtool36/" + portLabel : options.mqttTopic;
        settings.caFile = options.mqttCaFile;
        settings.discovery = options.mqttDiscovery;
        settings.portLabel = portLabel;
        settings.queueSize = options.queueSize;
        publishers->topicPrefix_ = settings.topicPrefix;
        publishers->mqtt_ = std::make_unique<MqttPublisher>(std::move(settings), notice);
    }
    if (options.influx) {
        InfluxSettings settings;
        settings.endpoint = *options.influx;
        settings.token = readSecret(options.influxTokenFile, "KVTOOL36_INFLUX_TOKEN", error);
        if (!error.empty()) return nullptr;
        settings.portLabel = portLabel;
        settings.queueSize = options.queueSize;
        publishers->influx_ = std::make_unique<InfluxWriter>(std::move(settings), notice);
    }
    return publishers;
}

Publishers::~Publishers() {
    finish(0.0);
}

DataLog* Publishers::dataLog(DataLog* fileLog) {
    std::vector<DataLog*> sinks;
    if (fileLog != nullptr) sinks.push_back(fileLog);
    if (mqtt_) sinks.push_back(mqtt_.get());
    if (influx_) sinks.push_back(influx_.get());
    if (sinks.size() == 1) return sinks.front();
    if (sinks.empty()) return nullptr;
    fanOut_ = std::make_unique<RowFanOut>(std::move(sinks));
    return fanOut_.get();
}

void Publishers::finish(double seconds) {
    // Both at once, so that the run's end waits for the slower one only.
    std::thread influx([&] {
        if (influx_) influx_->finish(seconds);
    });
    if (mqtt_) mqtt_->finish(seconds);
    influx.join();
}

}  // namespace kvtool
