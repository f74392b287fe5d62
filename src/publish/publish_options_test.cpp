// The publishing options: broker and database URLs, refusals of a password on
// the command line, options that need each other; the MQTT payload of a row.
#include "publish/publish_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "publish/mqtt_publisher.h"
#include "publish/publish_notice.h"
#include "publish/publishers.h"

namespace kvtool {
namespace {

struct BrokerCase {
    const char* url;
    const char* text;  // BrokerAddress::text(), or the start of the error
    const char* user;
};

class BrokerUrl : public ::testing::TestWithParam<BrokerCase> {};

TEST_P(BrokerUrl, ParsedOrRefused) {
    std::string error;
    const std::optional<BrokerAddress> address = parseBrokerUrl(GetParam().url, error);
    if (address) {
        EXPECT_EQ(address->text(), GetParam().text);
        EXPECT_EQ(address->user, GetParam().user);
        EXPECT_EQ(error, "");
    } else {
        EXPECT_EQ(error.rfind(GetParam().text, 0), 0u) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, BrokerUrl,
    ::testing::Values(
        BrokerCase{"mqtt://broker.lab", "mqtt://broker.lab:1883", ""},
        BrokerCase{"mqtt://lab@127.0.0.1:18830/", "mqtt://127.0.0.1:18830", "lab"},
        BrokerCase{"mqtts://broker.lab", "mqtts://broker.lab:8883", ""},
        BrokerCase{"mqtt://[::1]:1884", "mqtt://[::1]:1884", ""},
        BrokerCase{"mqtt://lab:secret@broker.lab", "the password does not go on the command line",
                   ""},
        BrokerCase{"tcp://broker.lab", "--mqtt takes mqtt://HOST[:PORT]", ""},
        BrokerCase{"mqtt://broker.lab:0", "the port in mqtt://broker.lab:0 must be", ""},
        BrokerCase{"mqtt://broker.lab:", "the port in mqtt://broker.lab: must be", ""},
        BrokerCase{"mqtt://broker.lab/topic", "--mqtt takes no path", ""},
        BrokerCase{"mqtt://", "mqtt:// names no host", ""}));

struct InfluxCase {
    const char* url;
    const char* origin;  // or the start of the error
    const char* target;
};

class InfluxUrl : public ::testing::TestWithParam<InfluxCase> {};

TEST_P(InfluxUrl, ParsedOrRefused) {
    std::string error;
    const std::optional<InfluxEndpoint> endpoint = parseInfluxUrl(GetParam().url, error);
    if (endpoint) {
        EXPECT_EQ(endpoint->origin(), GetParam().origin);
        EXPECT_EQ(endpoint->target, GetParam().target);
    } else {
        EXPECT_EQ(error.rfind(GetParam().origin, 0), 0u) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, InfluxUrl,
    ::testing::Values(
        InfluxCase{"http://127.0.0.1:8086/write?db=lab", "http://127.0.0.1:8086",
                   "/write?db=lab&precision=ns"},
        InfluxCase{"https://influx.lab/api/v2/write?org=o&bucket=b", "https://influx.lab:443",
                   "/api/v2/write?org=o&bucket=b&precision=ns"},
        InfluxCase{"http://h:1/write?db=lab&precision=ns", "http://h:1",
                   "/write?db=lab&precision=ns"},
        InfluxCase{"http://h:1/write", "--influx needs the database in its URL", ""},
        InfluxCase{"http://h:1/write?xdb=lab", "--influx needs the database in its URL", ""},
        InfluxCase{"http://u@h:1/write?db=lab", "--influx takes no user", ""},
        InfluxCase{"influx://h", "--influx takes the write endpoint", ""}));

PublishOptions parsed(std::vector<std::string> arguments, std::string& error) {
    PublishOptions options;
    for (std::size_t index = 0; index < arguments.size() && error.empty(); ++index) {
        EXPECT_TRUE(takePublishOption(arguments, index, options, error)) << arguments[index];
    }
    if (error.empty()) error = checkPublishOptions(options);
    return options;
}

TEST(PublishOptions, TakenWithTheirValues) {
    std::string error;
    const PublishOptions options =
        parsed({"--mqtt", "mqtts://lab@b", "--mqtt-topic=lab/one", "--mqtt-ca-file", "ca.pem",
                "--mqtt-discovery", "--influx", "http://h:1/write?db=x", "--publish-queue", "50"},
               error);
    EXPECT_EQ(error, "");
    ASSERT_TRUE(options.mqtt && options.influx);
    EXPECT_EQ(options.mqttTopic, "lab/one");
    EXPECT_EQ(options.mqttCaFile, "ca.pem");
    EXPECT_TRUE(options.mqttDiscovery);
    EXPECT_EQ(options.queueSize, 50u);
    std::vector<std::string> other{"--log"};
    std::size_t index = 0;
    PublishOptions untouched;
    EXPECT_FALSE(takePublishOption(other, index, untouched, error));
}

TEST(PublishOptions, RefusedWhenTheyDoNotAgree) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--mqtt-topic", "a"}, "--mqtt-topic needs --mqtt URL"},
        {{"--mqtt-discovery"}, "--mqtt-discovery needs --mqtt URL"},
        {{"--mqtt", "mqtt://b", "--mqtt-ca-file", "ca"}, "--mqtt-ca-file needs an mqtts:// broker"},
        {{"--influx-token-file", "t"}, "--influx-token-file needs --influx URL"},
        {{"--mqtt", "mqtt://b", "--mqtt-topic", "a/#"}, "--mqtt-topic takes a topic prefix"},
        {{"--publish-queue", "0"}, "--publish-queue must be a whole number from 1"},
        {{"--mqtt"}, "--mqtt needs a value"},
    };
    for (const auto& [arguments, expected] : cases) {
        std::string error;
        parsed(arguments, error);
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
    }
}

TEST(PublishSecret, FromTheFileFirstThenTheEnvironment) {
    const std::string file = ::testing::TempDir() + "/kvtool36-secret";
    std::ofstream(file) << "from-file\r\nsecond line\n";
    setenv("KVTOOL36_TEST_SECRET", "from-env", 1);
    std::string error;
    EXPECT_EQ(readSecret(file, "KVTOOL36_TEST_SECRET", error), "from-file");
    EXPECT_EQ(readSecret("", "KVTOOL36_TEST_SECRET", error), "from-env");
    unsetenv("KVTOOL36_TEST_SECRET");
    EXPECT_EQ(readSecret("", "KVTOOL36_TEST_SECRET", error), std::nullopt);
    EXPECT_EQ(error, "");
    EXPECT_EQ(readSecret(file + ".none", "KVTOOL36_TEST_SECRET", error), std::nullopt);
    EXPECT_EQ(error, "can't read " + file + ".none: No such file or directory");
}

TEST(MqttPayload, SequenceAndPortFirstThenTheRowInUtc) {
    LogRow row;
    row.when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798099262345LL));
    row.time = "2026-12-24T09:01:02.345+01:00";
    row.source = std::string(LOG_SOURCE_SCAN);
    row.scan = 4;
    row.channel = 2;
    row.count = 77.0;
    row.volts = "0.000123";
    EXPECT_EQ(mqttPayload(row, 12, "ttyUSB0"),
              "{\"seq\":12,\"port\":\"ttyUSB0\",\"time\":\"2026-12-24T08:01:02.345Z\","
              "\"source\":\"scan\",\"scan\":4,\"channel\":2,\"control\":null,\"count\":77,"
              "\"volts\":0.000123,\"gain\":null,\"word_length\":null,\"polarity\":null,"
              "\"sample_rate_hz\":null,\"averaging\":null,\"message\":null}");
    EXPECT_EQ(mqttTopicOf(row), "scan");
    row.source = std::string(LOG_SOURCE_RECONNECT);
    EXPECT_EQ(mqttTopicOf(row), "event");
}

TEST(PortLabel, TheDevicesFileNameInTopicSafeLetters) {
    EXPECT_EQ(portLabelOf("/dev/ttyUSB0", false), "ttyUSB0");
    EXPECT_EQ(portLabelOf("/dev/serial/by-id/usb-X_Y+Z#1-if00", false), "usb-X_Y_Z_1-if00");
    EXPECT_EQ(portLabelOf("/dev/pts/7", true), "simulator");
}

TEST(PublishLines, HeldWhileTheScreenIsUpTheLastOnesKept) {
    PublishLines lines(true);
    const PublishNotice notice = lines.notice();
    for (std::size_t n = 1; n <= PublishLines::MAX_HELD + 50; ++n)
        notice("line " + std::to_string(n));
    std::ostringstream err;
    lines.release(err);
    const std::string text = err.str();
    EXPECT_EQ(
        text.rfind("kvtool36: (50 earlier lines of the publishers left out)\nkvtool36: line 51\n",
                   0),
        0u)
        << text.substr(0, 200);
    const std::string last = "kvtool36: line " + std::to_string(PublishLines::MAX_HELD + 50) + "\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              static_cast<std::ptrdiff_t>(PublishLines::MAX_HELD + 1));
}

}  // namespace
}  // namespace kvtool
