// The publishing options: broker and database URLs, refusals of a password on
// the command line, topic prefixes a broker cannot carry, database URLs the
// database would refuse, the points' tags, secrets and CA files that cannot be
// used, options that need each other; the MQTT payload of a row.
#include "publish/publish_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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
        BrokerCase{"mqtt://lab:secret@broker.lab",
                   "the password does not go on the command line (mqtt://lab:***@broker.lab), "
                   "where every user of the machine can read it: put it in a file for "
                   "--mqtt-password-file or in the environment as KVTOOL36_MQTT_PASSWORD",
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
        // Behind a proxy that puts the database under a path of its own.
        InfluxCase{"https://h/influx/write?db=lab&rp=week", "https://h:443",
                   "/influx/write?db=lab&rp=week&precision=ns"},
        InfluxCase{"http://h:1/write", "--influx needs the database in its URL", ""},
        InfluxCase{"http://h:1/write?xdb=lab", "--influx needs the database in its URL", ""},
        InfluxCase{"http://h:1/api/v2/write?org=o", "--influx needs the database in its URL", ""},
        InfluxCase{"http://h:1/write?db=", "--influx: db= in http://h:1/write?db= is empty", ""},
        InfluxCase{"http://h:1/write?db=&db=x", "--influx: db= in", ""},
        InfluxCase{"http://h:1/api/v2/write?bucket=b&org=", "--influx: org= in", ""},
        InfluxCase{"http://h:1/query?db=lab", "--influx takes the write endpoint", ""},
        InfluxCase{"http://h:1/?db=lab", "--influx takes the write endpoint", ""},
        InfluxCase{"http://h:1/write?db=lab&precision=s",
                   "--influx: the points' times are in nanoseconds: leave out precision= or give "
                   "precision=ns, not precision=s",
                   ""},
        InfluxCase{"http://h:1/api/v2/write?bucket=b&precision=ms", "--influx: the points' times",
                   ""},
        InfluxCase{"http://u@h:1/write?db=lab", "--influx takes no user", ""},
        InfluxCase{
            "http://lab:secret@h:1/write?db=lab",
            "the password does not go on the command line (http://lab:***@h:1/write?db=lab), "
            "where every user of the machine can read it: put USER:PASSWORD (or the token) "
            "in a file for --influx-token-file or in the environment as "
            "KVTOOL36_INFLUX_TOKEN",
            ""},
        InfluxCase{"http://h:1/write?db=lab&u=lab&p=secret",
                   "the user and password do not go on the command line (http://h:1/write?...)",
                   ""},
        InfluxCase{"influx://h", "--influx takes the write endpoint", ""}));

TEST(InfluxUrl, RefusalsNeverRepeatThePassword) {
    for (const char* url : {"http://lab:secret@h:1/write?db=lab", "http://h:1/write?db=x&p=secret",
                            "mqtt://lab:secret@b"}) {
        std::string error;
        if (std::string(url).rfind("mqtt", 0) == 0) {
            EXPECT_FALSE(parseBrokerUrl(url, error));
        } else {
            EXPECT_FALSE(parseInfluxUrl(url, error));
        }
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

// The prefix a broker cannot carry, or "" for one it can.
struct TopicCase {
    std::string prefix;
    const char* problem;  // the start of it
};

TEST(MqttTopicPrefix, WhatABrokerCannotCarryIsRefused) {
    const TopicCase cases[] = {
        {"lab/bench1", ""},
        {"lab/b\xC3\xA4nk/\xE2\x82\xAC", ""},  // UTF-8: ä and €
        {std::string(65527, 'a'), ""},         // /reading makes 65535 bytes
        {std::string(65528, 'a'),
         "the prefix has 65528 bytes; with /reading a topic takes at most"},
        {"lab/+/x", "a topic prefix takes no '+' or '#'"},
        {"lab/#", "a topic prefix takes no '+' or '#'"},
        {"/lab", "a topic prefix takes no '+' or '#' (wildcards for subscribers) and no leading"},
        {"lab/", "a topic prefix takes no '+' or '#'"},
        {"$SYS/lab", "topics that begin with '$' are the broker's own"},
        {"$lab", "topics that begin with '$' are the broker's own"},
        {"lab/\xFF", "the prefix is not UTF-8"},
        {"lab/\xC0\xAF", "the prefix is not UTF-8"},          // an overlong '/'
        {"lab/\xED\xA0\x80", "the prefix is not UTF-8"},      // a surrogate
        {"lab/\xE2\x82", "the prefix is not UTF-8"},          // cut short
        {"lab/\xF4\x90\x80\x80", "the prefix is not UTF-8"},  // past U+10FFFF
        {std::string("lab/a\0b", 7), "the prefix holds a control character"},
        {"lab/a\x1B", "the prefix holds a control character"},
        {"lab/a\xC2\x85", "the prefix holds a control character"},  // NEL
    };
    for (const TopicCase& topic : cases) {
        const std::string problem = mqttTopicPrefixProblem(topic.prefix);
        EXPECT_EQ(problem.rfind(topic.problem, 0), 0u)
            << topic.prefix.substr(0, 20) << ": " << problem;
        EXPECT_EQ(problem.empty(), *topic.problem == '\0') << problem;
    }
}

TEST(InfluxTag, TakenInOrderOrRefusedWithTheReason) {
    std::string error;
    PublishOptions options;
    std::vector<std::string> arguments{"--influx-tag", "room=lab 2", "--influx-tag=host=bench1",
                                       "--influx-tag", "a=b=c"};
    for (std::size_t index = 0; index < arguments.size(); ++index)
        ASSERT_TRUE(takePublishOption(arguments, index, options, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(options.influxTags,
              (InfluxTags{{"room", "lab 2"}, {"host", "bench1"}, {"a", "b=c"}}));

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--influx-tag", "room"}, "--influx-tag takes KEY=VALUE, both not empty, not 'room'"},
        {{"--influx-tag", "=lab"}, "--influx-tag takes KEY=VALUE"},
        {{"--influx-tag", "room="}, "--influx-tag takes KEY=VALUE"},
        {{"--influx-tag"}, "--influx-tag needs a value"},
        {{"--influx-tag", "port=x"}, "--influx-tag 'port=x': every point has its own port"},
        {{"--influx-tag", "source=x"}, "--influx-tag 'source=x': every point has its own source"},
        {{"--influx-tag", "volts=x"}, "--influx-tag 'volts=x': every point has its own volts"},
        {{"--influx-tag", "time=x"}, "--influx-tag 'time=x': every point has its own time"},
        {{"--influx-tag", "_measurement=x"}, "--influx-tag '_measurement=x': keys that begin"},
        {{"--influx-tag", "room=lab\\"}, "--influx-tag 'room=lab\\': a key or value cannot end"},
        {{"--influx-tag", "room=\xFF"}, "--influx-tag: the value is not UTF-8"},
        {{"--influx-tag", "ro\nom=x"}, "--influx-tag: the key holds a control character"},
        {{"--influx-tag", "room=a", "--influx-tag", "room=b"}, "--influx-tag room is given twice"},
    };
    for (const auto& [given, expected] : refused) {
        std::string why;
        PublishOptions refusedOptions;
        for (std::size_t index = 0; index < given.size() && why.empty(); ++index)
            takePublishOption(given, index, refusedOptions, why);
        EXPECT_EQ(why.rfind(expected, 0), 0u) << why;
    }
}

TEST(InfluxTag, NeedsAPointToGoOn) {
    PublishOptions options;
    options.influxTags = {{"room", "lab"}};
    EXPECT_EQ(checkInfluxTagsUsed(options, {"--count", "2"}),
              "--influx-tag needs --influx URL (or a subcommand's --format influx)");
    EXPECT_EQ(checkInfluxTagsUsed(options, {"--format", "influx"}), "");
    EXPECT_EQ(checkInfluxTagsUsed(options, {"--format=influx"}), "");
    EXPECT_EQ(checkInfluxTagsUsed(options, {"--format", "csv"}).empty(), false);
    options.influx = InfluxEndpoint{};
    EXPECT_EQ(checkInfluxTagsUsed(options, {}), "");
}

TEST(InfluxTag, TheHostIsThisMachineUnlessNamed) {
    PublishOptions options;
    EXPECT_FALSE(machineName().empty());
    EXPECT_EQ(runInfluxTags(options, "ttyUSB0"),
              (InfluxTags{{"port", "ttyUSB0"}, {"host", machineName()}}));
    options.influxTags = {{"room", "lab"}, {"host", "bench1"}};
    EXPECT_EQ(runInfluxTags(options, "ttyUSB0"),
              (InfluxTags{{"port", "ttyUSB0"}, {"room", "lab"}, {"host", "bench1"}}));
}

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
        {{"--mqtt", "mqtt://b", "--mqtt-topic", "a/#"}, "--mqtt-topic: a topic prefix takes no"},
        {{"--mqtt", "mqtt://b", "--mqtt-topic", "$SYS/lab"}, "--mqtt-topic: topics that begin"},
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
}

TEST(PublishSecret, AFileThatGivesNoSecretIsToldWhy) {
    const std::string base = ::testing::TempDir() + "/kvtool36-secret-";
    std::ofstream(base + "empty");
    std::ofstream(base + "blank") << "\r\nsecond line\n";
    const std::pair<std::string, std::string> cases[] = {
        {base + "none", "can't read " + base + "none: No such file or directory"},
        {base + "empty", "can't use " + base + "empty: it is empty; its first line is the secret"},
        {base + "blank", "can't use " + base + "blank: its first line, the secret, is empty"},
        {::testing::TempDir(), "can't read " + ::testing::TempDir() + ": Is a directory"},
    };
    for (const auto& [file, expected] : cases) {
        std::string error;
        // errno left behind by an earlier failure must not become the reason.
        errno = ENOENT;
        EXPECT_EQ(readSecret(file, "KVTOOL36_TEST_SECRET", error), std::nullopt);
        EXPECT_EQ(error, expected);
    }
}

TEST(PublishCaFile, UsableOnlyWhenItHoldsACertificate) {
    const std::string base = ::testing::TempDir() + "/kvtool36-ca-";
    std::ofstream(base + "pem") << "# lab CA\n-----BEGIN CERTIFICATE-----\nMIIB\n"
                                   "-----END CERTIFICATE-----\n";
    std::ofstream(base + "der") << std::string("\x30\x82\x01\x0a", 4);
    EXPECT_EQ(caFileProblem(base + "pem"), "");
    EXPECT_EQ(caFileProblem(base + "none"),
              "can't read " + base + "none: No such file or directory");
    EXPECT_EQ(caFileProblem(base + "der"),
              base + "der holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)");
    EXPECT_EQ(caFileProblem(::testing::TempDir()),
              "can't read " + ::testing::TempDir() + ": Is a directory");
}

TEST(PublishPlan, RefusedBeforeTheRunWithTheOptionThatFailed) {
    const std::string base = ::testing::TempDir() + "/kvtool36-plan-";
    std::ofstream(base + "empty");
    std::string error;
    PublishOptions options;
    options.mqtt = BrokerAddress{true, "lab", "b", 8883};
    options.mqttCaFile = base + "none";
    EXPECT_FALSE(planPublishing(options, "ttyUSB0", error));
    EXPECT_EQ(error, "--mqtt-ca-file: can't read " + base + "none: No such file or directory");
    options.mqttCaFile.clear();
    options.mqttPasswordFile = base + "empty";
    EXPECT_FALSE(planPublishing(options, "ttyUSB0", error));
    EXPECT_EQ(error.rfind("can't use " + base + "empty: it is empty", 0), 0u) << error;
    options.mqttPasswordFile.clear();
    error.clear();
    const std::optional<PublishPlan> plan = planPublishing(options, "ttyUSB0", error);
    ASSERT_TRUE(plan && plan->mqtt);
    EXPECT_EQ(plan->mqtt->topicPrefix, "kvtool36/ttyUSB0");
    // Each run its own identifier.
    EXPECT_NE(plan->mqtt->runId, planPublishing(options, "ttyUSB0", error)->mqtt->runId);
}

TEST(MqttRunId, HexadecimalOf128BitsAndNewEachTime) {
    const std::string first = newRunId();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(newRunId(), first);
}

TEST(MqttPayload, SequenceRunAndPortFirstThenTheRowInUtc) {
    LogRow row;
    row.when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798099262345LL));
    row.time = "2026-12-24T09:01:02.345+01:00";
    row.source = std::string(LOG_SOURCE_SCAN);
    row.scan = 4;
    row.channel = 2;
    row.count = 77.0;
    row.volts = "0.000123";
    EXPECT_EQ(mqttPayload(row, 12, "0123456789abcdef0123456789abcdef", "ttyUSB0"),
              "{\"seq\":12,\"run\":\"0123456789abcdef0123456789abcdef\",\"port\":\"ttyUSB0\","
              "\"time\":\"2026-12-24T08:01:02.345Z\","
              "\"source\":\"scan\",\"scan\":4,\"channel\":2,\"control\":null,\"count\":77,"
              "\"volts\":0.000123,\"gain\":null,\"word_length\":null,\"polarity\":null,"
              "\"sample_rate_hz\":null,\"averaging\":null,\"message\":null}");
    EXPECT_EQ(mqttTopicOf(row), "scan");
    row.source = std::string(LOG_SOURCE_RECONNECT);
    EXPECT_EQ(mqttTopicOf(row), "event");
}

TEST(MqttPayload, TheDroppedCountAndTheDiscoverySensorInTheirDocumentedForm) {
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1798099262345LL));
    EXPECT_EQ(mqttDroppedPayload(when, "0123456789abcdef0123456789abcdef", 7),
              "{\"time\":\"2026-12-24T08:01:02.345Z\",\"run\":\"0123456789abcdef0123456789abcdef\","
              "\"dropped\":7}");
    EXPECT_EQ(
        mqttDiscoveryPayload("ttyUSB0", "lab/bench1"),
        "{\"name\":\"KV36 ttyUSB0 volts\",\"unique_id\":\"kvtool36_ttyUSB0_volts\","
        "\"state_topic\":\"lab/bench1/reading\",\"value_template\":\"{{ value_json.volts }}\","
        "\"unit_of_measurement\":\"V\",\"device_class\":\"voltage\","
        "\"state_class\":\"measurement\",\"availability_topic\":\"lab/bench1/status\","
        "\"payload_available\":\"online\",\"payload_not_available\":\"offline\","
        "\"device\":{\"identifiers\":[\"kvtool36_ttyUSB0\"],\"name\":\"KV36 ttyUSB0\","
        "\"model\":\"KV36\",\"sw_version\":\"" KV_VERSION "\"}}");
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
