#include "publish/publishers.h"

#include <unistd.h>

#include <algorithm>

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

std::string machineName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

InfluxTags runInfluxTags(const PublishOptions& options, const std::string& portLabel) {
    InfluxTags tags{{"port", portLabel}};
    const bool hostNamed = std::any_of(options.influxTags.begin(), options.influxTags.end(),
                                       [](const InfluxTag& tag) { return tag.key == "host"; });
    if (!hostNamed) tags.push_back({"host", machineName()});
    tags.insert(tags.end(), options.influxTags.begin(), options.influxTags.end());
    return tags;
}

std::optional<PublishPlan> planPublishing(const PublishOptions& options,
                                          const std::string& portLabel, std::string& error) {
    error = checkPublishOptions(options);
    if (!error.empty()) return std::nullopt;
    PublishPlan plan;
    if (options.mqtt) {
        MqttSettings settings;
        settings.broker = *options.mqtt;
        settings.password = readSecret(options.mqttPasswordFile, "KVTOOL36_MQTT_PASSWORD", error);
        if (!error.empty()) return std::nullopt;
        if (settings.password && settings.broker.user.empty()) {
            error = "a password needs a user name in the broker's URL (mqtt://USER@HOST)";
            return std::nullopt;
        }
        if (!options.mqttCaFile.empty()) {
            error = caFileProblem(options.mqttCaFile);
            if (!error.empty()) {
                error = "--mqtt-ca-file: " + error;
                return std::nullopt;
            }
        }
        settings.topicPrefix =
            options.mqttTopic.empty() ? "kvtool36/" + portLabel : options.mqttTopic;
        settings.caFile = options.mqttCaFile;
        settings.discovery = options.mqttDiscovery;
        settings.portLabel = portLabel;
        settings.runId = newRunId();
        settings.queueSize = options.queueSize;
        plan.mqtt = std::move(settings);
    }
    if (options.influx) {
        InfluxSettings settings;
        settings.endpoint = *options.influx;
        settings.token = readSecret(options.influxTokenFile, "KVTOOL36_INFLUX_TOKEN", error);
        if (!error.empty()) return std::nullopt;
        settings.tags = runInfluxTags(options, portLabel);
        settings.queueSize = options.queueSize;
        plan.influx = std::move(settings);
    }
    return plan;
}

std::unique_ptr<Publishers> Publishers::start(PublishPlan plan, PublishNotice notice) {
    std::unique_ptr<Publishers> publishers(new Publishers());
    if (plan.mqtt) {
        publishers->topicPrefix_ = plan.mqtt->topicPrefix;
        publishers->mqtt_ = std::make_unique<MqttPublisher>(std::move(*plan.mqtt), notice);
    }
    if (plan.influx)
        publishers->influx_ = std::make_unique<InfluxWriter>(std::move(*plan.influx), notice);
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
