// The options that send a run's rows on to a lab's data systems: an MQTT
// broker (--mqtt URL and its topic, password, CA file and discovery), an
// InfluxDB write endpoint (--influx URL, its token and the tags of its
// points) and the size of the queue each keeps while its peer is away. They stand among the
// program's options, so every run (the screens and every subcommand) can publish.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "datalog/log_row.h"

namespace kvtool {

// mqtt://[USER@]HOST[:PORT] or mqtts://...; an IPv6 address in brackets.
struct BrokerAddress {
    bool tls = false;
    std::string user;  // empty: none
    std::string host;
    int port = 1883;

    // "mqtt://127.0.0.1:1883", without the user, for messages.
    std::string text() const;
};

// http[s]://HOST[:PORT]/PATH?QUERY: the database's write endpoint with its
// database (?db=NAME) or bucket and organisation (?bucket=B&org=O).
struct InfluxEndpoint {
    bool tls = false;
    std::string host;
    int port = 8086;
    std::string target;  // path and query, "precision=ns" added

    // "http://127.0.0.1:8086", for messages and the HTTP client.
    std::string origin() const;
};

inline constexpr std::size_t DEFAULT_PUBLISH_QUEUE = 10000;

struct PublishOptions {
    std::optional<BrokerAddress> mqtt;
    std::string mqttTopic;  // empty: kvtool36/<port>
    std::string mqttPasswordFile;
    std::string mqttCaFile;
    bool mqttDiscovery = false;
    std::optional<InfluxEndpoint> influx;
    std::string influxTokenFile;
    InfluxTags influxTags;  // --influx-tag KEY=VALUE, in their order
    std::size_t queueSize = DEFAULT_PUBLISH_QUEUE;

    bool any() const { return mqtt || influx; }
};

// Takes the publishing option at arguments[index] (and its value) into
// `options`: true when it was one. A bad value sets `error` and returns true.
bool takePublishOption(const std::vector<std::string>& arguments, std::size_t& index,
                       PublishOptions& options, std::string& error);

// The options that only make sense together: a password file or CA file
// without --mqtt, a CA file without mqtts, a token file without --influx.
// Empty when they agree.
std::string checkPublishOptions(const PublishOptions& options);

// --influx-tag given where no point is made: without --influx and without a
// subcommand's --format influx among `subcommandArguments`. Empty when used.
std::string checkInfluxTagsUsed(const PublishOptions& options,
                                const std::vector<std::string>& subcommandArguments);

// Why a broker cannot carry topics under `prefix` (wildcards, a '$' topic
// of the broker's own, not UTF-8, too long); empty when it can.
std::string mqttTopicPrefixProblem(const std::string& prefix);

// Why the CA certificate file of --mqtt-ca-file cannot be used (it cannot be
// read, or holds no PEM certificate); empty when it can.
std::string caFileProblem(const std::string& file);

std::optional<BrokerAddress> parseBrokerUrl(const std::string& url, std::string& error);
std::optional<InfluxEndpoint> parseInfluxUrl(const std::string& url, std::string& error);

// A secret from the first line of `file` when one is named, else from the
// environment variable `variable`; nothing when neither gives one. A file
// that cannot be read, is empty or has an empty first line sets `error`.
std::optional<std::string> readSecret(const std::string& file, const char* variable,
                                      std::string& error);

// The publishing options' part of the usage text.
std::string publishUsageText();

}  // namespace kvtool
