#include "publish/mqtt_publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>

namespace kvtool {

namespace {

constexpr int QOS = 1;
constexpr int KEEPALIVE_SECONDS = 30;
// Messages handed to the library and not yet acknowledged; the library keeps
// them over a reconnect and sends them again.
constexpr int IN_FLIGHT_WINDOW = 100;
constexpr auto RETRY_INTERVAL = std::chrono::seconds(2);
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
// The longest poll, so that keepalives and retries come in time.
constexpr int MAX_POLL_MS = 1000;

using SteadyClock = PublishClock;

// Compact, in the keys' order, a byte that is not UTF-8 written as U+FFFD
// rather than refused.
std::string jsonText(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Home Assistant's ids take letters, digits, '_' and '-'.
std::string discoveryId(std::string_view text) {
    // Works byte by byte: "/dev/ttyUSB0" gives "_dev_ttyUSB0", and a two-byte UTF-8 letter gives
    // two underscores.
    std::string id;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        id += plain ? c : '_';
    }
    return id;
}

// savedErrno counts only for MOSQ_ERR_ERRNO, so callers pass errno as the failed call left it,
// before anything else can change it.
std::string mosquittoProblem(int code, int savedErrno) {
    if (code == MOSQ_ERR_ERRNO) return std::strerror(savedErrno);
    if (code == MOSQ_ERR_TLS) {
        return "TLS failed: the broker's certificate is not signed by the CA of "
               "--mqtt-ca-file (or of /etc/ssl/certs without it), or does not name the host";
    }
    if (code == MOSQ_ERR_EAI) return "unknown host (the name does not resolve)";
    return mosquitto_strerror(code);
}

// Why a connection that the poll found hung up never came about: the
// socket's pending error, else the first of `hints` (what the library's calls
// on it left in errno) that a connection ends with.
std::string connectionProblem(int socket, std::initializer_list<int> hints) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0)
        return std::strerror(pending);
    for (const int hint : hints) {
        for (const int reason : {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, ENETUNREACH, ETIMEDOUT})
            if (hint == reason) return std::strerror(hint);
    }
    return "the connection was closed before the broker answered";
}

void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::string mqttPayload(const LogRow& row, std::uint64_t sequence, std::string_view runId,
                        std::string_view portLabel) {
    LogRow utc = row;
    utc.time = isoUtcTime(row.when);
    // The row's fields are the data log's JSON line, whose numbers are the
    // screen's digits (volts -0.000004, which the library would write as
    // -4e-06; averaging 1, not 1.0): subscribers read the same object as
    // --format jsonl writes, after the payload's own fields.
    const std::string line = jsonLine(utc);
    std::string payload = jsonText({{"seq", sequence}, {"run", runId}, {"port", portLabel}});
    payload.back() = ',';
    payload.append(line, 1, line.size() - 2);  // without its "{" and LF
    return payload;
}

std::string mqttDroppedPayload(std::chrono::system_clock::time_point when, std::string_view runId,
                               std::uint64_t dropped) {
    return jsonText({{"time", isoUtcTime(when)}, {"run", runId}, {"dropped", dropped}});
}

std::string mqttDiscoveryPayload(const std::string& portLabel, const std::string& topicPrefix) {
    const std::string id = "kvtool36_" + discoveryId(portLabel);
    return jsonText({{"name", "KV36 " + portLabel + " volts"},
                     {"unique_id", id + "_volts"},
                     {"state_topic", topicPrefix + "/reading"},
                     {"value_template", "{{ value_json.volts }}"},
                     {"unit_of_measurement", "V"},
                     {"device_class", "voltage"},
                     {"state_class", "measurement"},
                     {"availability_topic", topicPrefix + "/status"},
                     {"payload_available", MQTT_STATUS_ONLINE},
                     {"payload_not_available", MQTT_STATUS_OFFLINE},
                     {"device",
                      {{"identifiers", nlohmann::ordered_json::array({id})},
                       {"name", "KV36 " + portLabel},
                       {"model", "KV36"},
                       {"sw_version", KV_VERSION}}}});
}

std::string newRunId() {
    unsigned char bits[16] = {};
    std::size_t filled = 0;
    while (filled < sizeof bits) {
        const ssize_t got = ::getrandom(bits + filled, sizeof bits - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        // The kernel's generator does not fail once it is seeded; should it,
        // the time and the process still tell this run from others here.
        if (got <= 0) {
            const auto now = std::chrono::system_clock::now().time_since_epoch().count();
            const auto pid = static_cast<std::uint64_t>(::getpid());
            for (std::size_t i = 0; i < 8; ++i) {
                bits[i] ^= static_cast<unsigned char>(static_cast<std::uint64_t>(now) >> (8 * i));
                bits[8 + i] ^= static_cast<unsigned char>(pid >> (8 * i));
            }
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char byte : bits) {
        id += DIGITS[byte >> 4];
        id += DIGITS[byte & 0x0F];
    }
    return id;
}

std::string_view mqttTopicOf(const LogRow& row) {
    if (row.source == LOG_SOURCE_LIVE) return "reading";
    if (row.source == LOG_SOURCE_SCAN) return "scan";
    return "event";
}

// The broker's side of the worker: the library's handle and the connection's
// state, which the library's callbacks update; only the worker's thread
// touches them.
class MqttPublisher::Connection final : public PublishPeer {
  public:
    explicit Connection(MqttPublisher& publisher) : owner(publisher) {}

    bool open() override {
        const MqttSettings& settings = owner.settings_;
        handle = mosquitto_new(nullptr, true, this);
        if (handle == nullptr) {
            owner.notice_(std::string("MQTT: cannot start the client: ") + std::strerror(errno));
            return false;
        }
        mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(handle, IN_FLIGHT_WINDOW);
        const std::string status = statusTopic();
        const std::string offline(MQTT_STATUS_OFFLINE);
        mosquitto_will_set(handle, status.c_str(), static_cast<int>(offline.size()), offline.data(),
                           QOS, true);
        if (!settings.broker.user.empty()) {
            mosquitto_username_pw_set(handle, settings.broker.user.c_str(),
                                      settings.password ? settings.password->c_str() : nullptr);
        }
        if (settings.broker.tls) {
            const int code = settings.caFile.empty()
                                 ? mosquitto_tls_set(handle, nullptr, "/etc/ssl/certs", nullptr,
                                                     nullptr, nullptr)
                                 : mosquitto_tls_set(handle, settings.caFile.c_str(), nullptr,
                                                     nullptr, nullptr, nullptr);
            if (code != MOSQ_ERR_SUCCESS) {
                owner.notice_(
                    "MQTT: the CA certificates " +
                    (settings.caFile.empty() ? std::string("of /etc/ssl/certs") : settings.caFile) +
                    " cannot be used: " + mosquittoProblem(code, errno) + "; nothing is published");
                mosquitto_destroy(handle);
                handle = nullptr;
                return false;
            }
        }
        mosquitto_connect_callback_set(handle, [](mosquitto*, void* self, int code) {
            static_cast<Connection*>(self)->onConnect(code);
        });
        mosquitto_disconnect_callback_set(handle, [](mosquitto*, void* self, int) {
            static_cast<Connection*>(self)->onDisconnect();
        });
        mosquitto_publish_callback_set(handle, [](mosquitto*, void* self, int) {
            Connection& state = *static_cast<Connection*>(self);
            state.inFlight = std::max(0, state.inFlight - 1);
        });
        nextAttempt = SteadyClock::now();
        return true;
    }

    void advance(PublishTime now) override {
        if (!connected && !connecting && now >= nextAttempt) attempt();
        if (connecting && now - attemptStarted > CONNECT_TIMEOUT) {
            abandonAttempt(
                "no answer within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(CONNECT_TIMEOUT).count()) +
                " s");
        }
    }

    bool ready() const override { return connected; }
    std::size_t room() const override {
        return static_cast<std::size_t>(std::max(0, IN_FLIGHT_WINDOW - inFlight));
    }

    BatchOutcome send(const std::vector<QueuedMessage>& batch) override {
        BatchOutcome outcome;
        for (const QueuedMessage& message : batch) {
            int id = 0;
            const int code = mosquitto_publish(handle, &id, message.topic.c_str(),
                                               static_cast<int>(message.payload.size()),
                                               message.payload.data(), QOS, message.retain);
            if (code == MOSQ_ERR_SUCCESS) {
                ++inFlight;
            } else if (refusedForGood(code)) {
                // Sending it again cannot help, and it would hold up every
                // message behind it.
                const std::string problem = "a message to " + message.topic +
                                            " cannot be published (" + mosquitto_strerror(code) +
                                            ") and is left out";
                if (problem != lastRefusal) owner.notice_(where() + ": " + problem);
                lastRefusal = problem;
            } else {
                outcome.failed = true;
                return outcome;
            }
            ++outcome.consumed;
        }
        return outcome;
    }

    void watch(std::vector<pollfd>& descriptors) override {
        watchedSocket = mosquitto_socket(handle);
        // The socket of an attempt given up stays hung up until the next.
        if (watchedSocket >= 0 && (connected || connecting)) {
            descriptors.push_back(
                {watchedSocket,
                 static_cast<short>(POLLIN | (mosquitto_want_write(handle) ? POLLOUT : 0)), 0});
        }
    }

    void serve(const std::vector<pollfd>& ready) override {
        if (!ready.empty()) {
            const short events = ready.front().revents;
            int code = MOSQ_ERR_SUCCESS;
            errno = 0;
            if ((events & (POLLIN | POLLERR | POLLHUP)) != 0) code = mosquitto_loop_read(handle, 1);
            if (code == MOSQ_ERR_SUCCESS && (events & POLLOUT) != 0)
                code = mosquitto_loop_write(handle, 1);
            const int savedErrno = errno;
            if (code != MOSQ_ERR_SUCCESS && (connected || connecting)) {
                if (!connected && !refused) tell(mosquittoProblem(code, savedErrno));
                onDisconnect();
            } else if (connecting && (events & (POLLERR | POLLHUP)) != 0) {
                // A connection that never came about, which the library's TLS
                // layer takes for one still on its way.
                abandonAttempt(connectionProblem(watchedSocket, {savedErrno, attemptErrno}));
            }
        }
        mosquitto_loop_misc(handle);
    }

    PublishTime nextWake(PublishTime now) const override {
        // Keepalives and retries come in time.
        PublishTime wakeAt = now + std::chrono::milliseconds(MAX_POLL_MS);
        if (!connected && !connecting) wakeAt = std::min(wakeAt, nextAttempt);
        return wakeAt;
    }

    std::size_t unacknowledged() const override { return static_cast<std::size_t>(inFlight); }
    bool reachable() const override { return connected || connecting; }

    void close(const PublishEnd& end) override {
        if (connected) {
            // A clean end: the broker does not send the last will.
            connected = false;
            mosquitto_disconnect(handle);
            mosquitto_loop_write(handle, 1);
        }
        const std::uint64_t lost = end.lost;
        const std::uint64_t dropped = droppedUntold + end.dropped;
        if (lost > 0 || dropped > 0) {
            std::string told = where() + ": ";
            // A run shorter than the wait for an answer still says why.
            if (!everConnected && lastProblem.empty()) told += "no answer yet; ";
            if (lost > 0) told += std::to_string(lost) + " messages could not be delivered";
            if (lost > 0 && dropped > 0) told += " and ";
            if (dropped > 0) told += std::to_string(dropped) + " were dropped (the queue was full)";
            owner.notice_(told);
        }
        mosquitto_destroy(handle);
        handle = nullptr;
    }

  private:
    // What the library says of a message that no broker will take as it is.
    static bool refusedForGood(int code) {
        return code == MOSQ_ERR_INVAL || code == MOSQ_ERR_PAYLOAD_SIZE ||
               code == MOSQ_ERR_MALFORMED_UTF8 || code == MOSQ_ERR_OVERSIZE_PACKET ||
               code == MOSQ_ERR_QOS_NOT_SUPPORTED;
    }

    std::string where() const { return "MQTT broker " + owner.settings_.broker.text(); }
    std::string statusTopic() const { return owner.settings_.topicPrefix + "/status"; }

    void tell(const std::string& problem) {
        // The same problem at every retry is told once.
        if (problem == lastProblem) return;
        lastProblem = problem;
        owner.notice_(where() + ": " + problem + "; readings go on and up to " +
                      std::to_string(owner.queue_.capacity()) + " messages wait for it");
    }

    // Bypasses the queue for messages that belong to a new connection. It does not look at the
    // window, so inFlight can pass IN_FLIGHT_WINDOW here.
    void publishNow(const std::string& topic, const std::string& payload, bool retain) {
        int id = 0;
        if (mosquitto_publish(handle, &id, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), QOS, retain) == MOSQ_ERR_SUCCESS) {
            ++inFlight;
        }
    }

    void onConnect(int code) {
        connecting = false;
        if (code != 0) {
            refused = true;
            tell(std::string("the broker refused the connection: ") +
                 mosquitto_connack_string(code));
            return;
        }
        connected = true;
        refused = false;
        const MqttSettings& settings = owner.settings_;
        std::string told = (everConnected ? "connected again to " : "connected to ") +
                           settings.broker.text() + ", publishing to " + settings.topicPrefix +
                           "/... as run " + settings.runId;
        droppedUntold += owner.queue_.takeDropped();
        if (droppedUntold > 0) {
            told += "; " + std::to_string(droppedUntold) +
                    " messages were dropped while it was away (the queue was full)";
            publishNow(
                settings.topicPrefix + "/dropped",
                mqttDroppedPayload(std::chrono::system_clock::now(), settings.runId, droppedUntold),
                false);
            droppedUntold = 0;
        }
        owner.notice_(told);
        everConnected = true;
        lastProblem.clear();
        if (settings.discovery) {
            publishNow("homeassistant/sensor/kvtool36_" + discoveryId(settings.portLabel) +
                           "/volts/config",
                       mqttDiscoveryPayload(settings.portLabel, settings.topicPrefix), true);
        }
        // The status in force, which a restarted broker has forgotten or has
        // as the last will of the connection it lost.
        if (const int status = owner.status_; status != STATUS_NONE) {
            publishNow(
                statusTopic(),
                std::string(status == STATUS_ONLINE ? MQTT_STATUS_ONLINE : MQTT_STATUS_OFFLINE),
                true);
        }
    }

    void onDisconnect() {
        // Only an established connection is reported as lost; a failed attempt gets its reason
        // from run() or onConnect(). The test must come before the flag is cleared.
        if (connected) tell("connection lost");
        connected = false;
        connecting = false;
        nextAttempt = SteadyClock::now() + RETRY_INTERVAL;
    }

    void attempt() {
        const MqttSettings& settings = owner.settings_;
        attemptStarted = SteadyClock::now();
        refused = false;
        errno = 0;
        const int code = connectCalled
                             ? mosquitto_reconnect_async(handle)
                             : mosquitto_connect_async(handle, settings.broker.host.c_str(),
                                                       settings.broker.port, KEEPALIVE_SECONDS);
        connectCalled = true;
        if (code == MOSQ_ERR_SUCCESS) {
            // With TLS the library sends its first bytes at once and keeps
            // the error of a refused connection to itself.
            attemptErrno = errno;
            connecting = true;
        } else {
            tell(mosquittoProblem(code, errno));
            nextAttempt = SteadyClock::now() + RETRY_INTERVAL;
        }
    }

    // Ends an attempt that cannot succeed; the next one comes after the
    // retry interval.
    void abandonAttempt(const std::string& problem) {
        tell(problem);
        mosquitto_disconnect(handle);
        connecting = false;
        nextAttempt = SteadyClock::now() + RETRY_INTERVAL;
    }

    MqttPublisher& owner;
    mosquitto* handle = nullptr;
    bool connecting = false;
    bool connected = false;
    bool everConnected = false;
    bool refused = false;        // the broker answered and said no
    bool connectCalled = false;  // later attempts reconnect
    int inFlight = 0;
    int attemptErrno = 0;  // errno as the library left it after starting the attempt
    int watchedSocket = -1;
    std::string lastProblem;
    std::string lastRefusal;
    SteadyClock::time_point attemptStarted{};
    SteadyClock::time_point nextAttempt{};
    std::uint64_t droppedUntold = 0;
};

MqttPublisher::MqttPublisher(MqttSettings settings, PublishNotice notice)
    : settings_(std::move(settings)),
      notice_(std::move(notice)),
      queue_(settings_.queueSize),
      connection_(std::make_unique<Connection>(*this)) {
    initialiseLibrary();
    // The broker's acknowledgements pace the sending: a batch is what the
    // window has room for, at once.
    worker_ = std::make_unique<PublishWorker>(
        queue_, *connection_,
        PublishPacing{static_cast<std::size_t>(IN_FLIGHT_WINDOW), std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(RETRY_INTERVAL)});
}

MqttPublisher::~MqttPublisher() {
    finish(0.0);
}

void MqttPublisher::setStatus(int status) {
    if (status_.exchange(status) == status) return;
    queue_.push({settings_.topicPrefix + "/status",
                 std::string(status == STATUS_ONLINE ? MQTT_STATUS_ONLINE : MQTT_STATUS_OFFLINE),
                 true});
}

void MqttPublisher::record(const LogRow& row) {
    // A reconnect row tells that the line to the module was lost: the
    // module is away until it gives a row again.
    const bool lineLost = row.source == LOG_SOURCE_RECONNECT;
    if (!lineLost) setStatus(STATUS_ONLINE);
    const std::string_view topic = mqttTopicOf(row);
    std::uint64_t& sequence = topic == "reading" ? readingSequence_
                              : topic == "scan"  ? scanSequence_
                                                 : eventSequence_;
    queue_.push({settings_.topicPrefix + "/" + std::string(topic),
                 mqttPayload(row, ++sequence, settings_.runId, settings_.portLabel), false});
    if (lineLost) setStatus(STATUS_OFFLINE);
}

void MqttPublisher::finish(double seconds) {
    if (finished_) return;
    finished_ = true;
    status_ = STATUS_OFFLINE;
    queue_.push({settings_.topicPrefix + "/status", std::string(MQTT_STATUS_OFFLINE), true});
    worker_->stop(seconds);
}

}  // namespace kvtool
