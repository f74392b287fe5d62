#include "publish/publish_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kvtool {

namespace {

struct Authority {
    std::string user;
    std::string host;
    std::optional<int> port;
};

// The URL with the password of its user ("//USER:PASSWORD@") left out, for
// a message that must not repeat it.
std::string withoutPassword(const std::string& url) {
    const auto start = url.find("//");
    if (start == std::string::npos) return url;
    const auto end = url.find_first_of("/?", start + 2);
    const auto at = url.rfind('@', end);
    const auto colon = url.find(':', start + 2);
    if (at == std::string::npos || at < start || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// [USER@]HOST[:PORT], HOST an IPv6 address in brackets or a name; a
// password beside the user is refused with `passwordAdvice`, where it goes.
std::optional<Authority> parseAuthority(const std::string& text, const std::string& url,
                                        const std::string& passwordAdvice, std::string& error) {
    Authority authority;
    std::string rest = text;
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        authority.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (authority.user.find(':') != std::string::npos) {
            error = "the password does not go on the command line (" + withoutPassword(url) +
                    "), where every user of the machine can read it: " + passwordAdvice;
            return std::nullopt;
        }
    }
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            error = "the address in " + url + " lacks its ']'";
            return std::nullopt;
        }
        authority.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            error = "unexpected text after the address in " + url;
            return std::nullopt;
        }
        if (!rest.empty()) portText = rest.substr(1);
    } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
        authority.host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
    } else {
        authority.host = rest;
    }
    if (authority.host.empty()) {
        error = url + " names no host";
        return std::nullopt;
    }
    if (!portText.empty() || rest.find(':') != std::string::npos) {
        char* end = nullptr;
        const long port = std::strtol(portText.c_str(), &end, 10);
        if (portText.empty() || *end != '\0' || port < 1 || port > 65535) {
            error = "the port in " + url + " must be a number from 1 to 65535";
            return std::nullopt;
        }
        authority.port = static_cast<int>(port);
    }
    return authority;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

// "--name VALUE" or "--name=VALUE" at arguments[index].
bool takeValue(const std::vector<std::string>& arguments, std::size_t& index,
               const std::string& name, std::optional<std::string>& value, std::string& error) {
    // Returns false only if the argument is another option. The name must match whole or up to
    // '=', so "--mqtt" does not swallow "--mqtt-topic". A missing or empty value still returns
    // true, with `error` set.
    const std::string& argument = arguments[index];
    if (startsWith(argument, name + "=")) {
        value = argument.substr(name.size() + 1);
    } else if (argument != name) {
        return false;
    } else if (index + 1 < arguments.size()) {
        // Moves the caller's index onto the value, so a caller that then steps on by one reaches
        // the next option.
        value = arguments[++index];
    }
    if (!value || value->empty()) error = name + " needs a value";
    return true;
}

// Calls `each` with every code point of `text`; false when it is not
// well-formed UTF-8 (a stray or missing continuation byte, an overlong form,
// a surrogate, past U+10FFFF).
template <typename Each>
bool eachCodePoint(std::string_view text, Each each) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80                   ? 1
                                   : lead >= 0xC2 && lead < 0xE0 ? 2
                                   : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4
                                                                 : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < SMALLEST[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        each(point);
        i += length;
    }
    return true;
}

// Not UTF-8, or with a control character (C0, DEL or C1): what a topic, a
// tag and a line of the line protocol cannot carry. Empty when neither.
std::string textProblem(std::string_view text) {
    bool control = false;
    if (!eachCodePoint(text, [&](std::uint32_t point) {
            control = control || point < 0x20 || (point >= 0x7F && point <= 0x9F);
        })) {
        return "is not UTF-8";
    }
    return control ? "holds a control character" : "";
}

// The names every point has of its own, as tags or fields.
bool isPointsOwnKey(std::string_view key) {
    static constexpr std::string_view OWN[] = {
        "channel", "control", "port",        "source",   "time",           "count",     "volts",
        "scan",    "gain",    "word_length", "polarity", "sample_rate_hz", "averaging", "message"};
    return std::find(std::begin(OWN), std::end(OWN), key) != std::end(OWN);
}

// --influx-tag KEY=VALUE.
std::optional<InfluxTag> parseInfluxTag(const std::string& text, const InfluxTags& earlier,
                                        std::string& error) {
    const auto equals = text.find('=');
    const std::string quoted = "--influx-tag '" + text + "'";
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
        error = "--influx-tag takes KEY=VALUE, both not empty, not '" + text + "'";
        return std::nullopt;
    }
    InfluxTag tag{text.substr(0, equals), text.substr(equals + 1)};
    for (const std::string* part : {&tag.key, &tag.value}) {
        if (const std::string problem = textProblem(*part); !problem.empty()) {
            error = "--influx-tag: the " + std::string(part == &tag.key ? "key" : "value") + " " +
                    problem;
            return std::nullopt;
        }
        // The line protocol has no escape for a backslash before the comma
        // or blank that ends a tag.
        if (part->back() == '\\') {
            error = quoted + ": a key or value cannot end with a backslash";
            return std::nullopt;
        }
    }
    if (isPointsOwnKey(tag.key)) {
        error = quoted + ": every point has its own " + tag.key + "; take another key";
        return std::nullopt;
    }
    if (tag.key.front() == '_') {
        error = quoted + ": keys that begin with '_' are the database's own";
        return std::nullopt;
    }
    if (std::any_of(earlier.begin(), earlier.end(),
                    [&](const InfluxTag& other) { return other.key == tag.key; })) {
        error = "--influx-tag " + tag.key + " is given twice";
        return std::nullopt;
    }
    return tag;
}

// The query's NAME=VALUE parameters, in their order.
std::vector<std::pair<std::string, std::string>> queryParameters(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string parameter = query.substr(start, end - start);
        if (!parameter.empty()) {
            const auto equals = parameter.find('=');
            parameters.emplace_back(
                parameter.substr(0, equals),
                equals == std::string::npos ? "" : parameter.substr(equals + 1));
        }
        start = end + 1;
    }
    return parameters;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string hostText(const std::string& host) {
    // A colon in the host means an IPv6 address, which needs its brackets back before a port is
    // added: "::1" and 1883 give "[::1]:1883".
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// At most `most` bytes of `file`; false with `error` set when it cannot be
// read (a directory, say).
bool readStart(const std::string& file, std::size_t most, std::string& text, std::string& error) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        error = std::strerror(EISDIR);
        return false;
    }
    text.assign(most, '\0');
    std::size_t filled = 0;
    while (filled < most) {
        const ssize_t got = ::read(descriptor, text.data() + filled, most - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::strerror(errno);
            ::close(descriptor);
            return false;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(descriptor);
    text.resize(filled);
    return true;
}

}  // namespace

// Leaves the user out; this is the text that the notices to the operator show.
std::string BrokerAddress::text() const {
    return std::string(tls ? "mqtts://" : "mqtt://") + hostText(host) + ":" + std::to_string(port);
}

std::string InfluxEndpoint::origin() const {
    return std::string(tls ? "https://" : "http://") + hostText(host) + ":" + std::to_string(port);
}

std::optional<BrokerAddress> parseBrokerUrl(const std::string& url, std::string& error) {
    BrokerAddress address;
    std::string rest;
    if (startsWith(url, "mqtt://")) {
        rest = url.substr(7);
    } else if (startsWith(url, "mqtts://")) {
        address.tls = true;
        address.port = 8883;
        rest = url.substr(8);
    } else {
        error = "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + url + "'";
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('/') != std::string::npos) {
        error = "--mqtt takes no path (" + url + "); the topic goes in --mqtt-topic";
        return std::nullopt;
    }
    const std::optional<Authority> authority =
        parseAuthority(rest, url,
                       "put it in a file for --mqtt-password-file or in the environment as "
                       "KVTOOL36_MQTT_PASSWORD",
                       error);
    if (!authority) return std::nullopt;
    address.user = authority->user;
    address.host = authority->host;
    if (authority->port) address.port = *authority->port;
    return address;
}

std::optional<InfluxEndpoint> parseInfluxUrl(const std::string& url, std::string& error) {
    InfluxEndpoint endpoint;
    std::string rest;
    if (startsWith(url, "http://")) {
        rest = url.substr(7);
    } else if (startsWith(url, "https://")) {
        endpoint.tls = true;
        endpoint.port = 443;
        rest = url.substr(8);
    } else {
        error =
            "--influx takes the write endpoint, http://HOST:PORT/write?db=NAME (or "
            "/api/v2/write?bucket=B&org=O), not '" +
            url + "'";
        return std::nullopt;
    }
    const auto slash = rest.find_first_of("/?");
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (target.front() == '?') target = "/" + target;
    const std::string tokenAdvice =
        "put USER:PASSWORD (or the token) in a file for --influx-token-file or in the "
        "environment as KVTOOL36_INFLUX_TOKEN";
    const std::optional<Authority> authority =
        parseAuthority(rest.substr(0, slash), url, tokenAdvice, error);
    if (!authority) return std::nullopt;
    if (!authority->user.empty()) {
        error = "--influx takes no user (" + url + "): " + tokenAdvice;
        return std::nullopt;
    }
    endpoint.host = authority->host;
    if (authority->port) endpoint.port = *authority->port;
    const auto query = target.find('?');
    const std::string path = target.substr(0, query);
    const bool version2 = endsWith(path, "/api/v2/write");
    if (!version2 && !endsWith(path, "/write")) {
        error =
            "--influx takes the write endpoint, .../write?db=NAME or "
            ".../api/v2/write?bucket=B&org=O, not the path " +
            path + " (" + url + ")";
        return std::nullopt;
    }
    bool named = false;
    bool precisionGiven = false;
    for (const auto& [name, value] :
         queryParameters(query == std::string::npos ? "" : target.substr(query + 1))) {
        if (name == "p" || name == "u") {
            error = "the user and password do not go on the command line (" +
                    url.substr(0, url.find('?')) +
                    "?...), where every user of the machine can read them: " + tokenAdvice;
            return std::nullopt;
        }
        if (value.empty()) {
            error = "--influx: " + name + "= in " + url + " is empty";
            return std::nullopt;
        }
        // The points' times are written in nanoseconds.
        if (name == "precision" && value != "ns") {
            error =
                "--influx: the points' times are in nanoseconds: leave out precision= or "
                "give precision=ns, not precision=" +
                value;
            return std::nullopt;
        }
        named = named || name == (version2 ? "bucket" : "db");
        precisionGiven = precisionGiven || name == "precision";
    }
    if (!named) {
        error = "--influx needs the database in its URL (" + url +
                "): " + (version2 ? "...?bucket=B&org=O" : "...?db=NAME");
        return std::nullopt;
    }
    if (!precisionGiven) target += query == std::string::npos ? "?precision=ns" : "&precision=ns";
    endpoint.target = target;
    return endpoint;
}

bool takePublishOption(const std::vector<std::string>& arguments, std::size_t& index,
                       PublishOptions& options, std::string& error) {
    std::optional<std::string> value;
    if (takeValue(arguments, index, "--mqtt", value, error)) {
        if (value && error.empty()) options.mqtt = parseBrokerUrl(*value, error);
    } else if (takeValue(arguments, index, "--mqtt-topic", value, error)) {
        if (value && error.empty()) {
            if (const std::string problem = mqttTopicPrefixProblem(*value); !problem.empty())
                error = "--mqtt-topic: " + problem;
            options.mqttTopic = *value;
        }
    } else if (takeValue(arguments, index, "--mqtt-password-file", value, error)) {
        if (value) options.mqttPasswordFile = *value;
    } else if (takeValue(arguments, index, "--mqtt-ca-file", value, error)) {
        if (value) options.mqttCaFile = *value;
    } else if (arguments[index] == "--mqtt-discovery") {
        options.mqttDiscovery = true;
    } else if (takeValue(arguments, index, "--influx", value, error)) {
        if (value && error.empty()) options.influx = parseInfluxUrl(*value, error);
    } else if (takeValue(arguments, index, "--influx-token-file", value, error)) {
        if (value) options.influxTokenFile = *value;
    } else if (takeValue(arguments, index, "--influx-tag", value, error)) {
        if (value && error.empty()) {
            if (auto tag = parseInfluxTag(*value, options.influxTags, error))
                options.influxTags.push_back(std::move(*tag));
        }
    } else if (takeValue(arguments, index, "--publish-queue", value, error)) {
        if (value && error.empty()) {
            char* end = nullptr;
            errno = 0;
            const long long size = std::strtoll(value->c_str(), &end, 10);
            if (*end != '\0' || errno == ERANGE || size < 1 || size > 10000000) {
                error = "--publish-queue must be a whole number from 1 to 10000000, not '" +
                        *value + "'";
            } else {
                options.queueSize = static_cast<std::size_t>(size);
            }
        }
    } else {
        return false;
    }
    return true;
}

// Returns an empty string when the options fit together, otherwise the first problem found.
// Options may come in any order, so this has to wait until the last one has been taken.
std::string checkPublishOptions(const PublishOptions& options) {
    if (!options.mqtt) {
        for (const auto& [set, name] :
             {std::pair{!options.mqttTopic.empty(), "--mqtt-topic"},
              std::pair{!options.mqttPasswordFile.empty(), "--mqtt-password-file"},
              std::pair{!options.mqttCaFile.empty(), "--mqtt-ca-file"},
              std::pair{options.mqttDiscovery, "--mqtt-discovery"}}) {
            if (set) return std::string(name) + " needs --mqtt URL";
        }
    } else if (!options.mqttCaFile.empty() && !options.mqtt->tls) {
        return "--mqtt-ca-file needs an mqtts:// broker";
    }
    if (!options.influx && !options.influxTokenFile.empty()) {
        return "--influx-token-file needs --influx URL";
    }
    return {};
}

std::string checkInfluxTagsUsed(const PublishOptions& options,
                                const std::vector<std::string>& subcommandArguments) {
    if (options.influxTags.empty() || options.influx) return {};
    for (std::size_t i = 0; i < subcommandArguments.size(); ++i) {
        if (subcommandArguments[i] == "--format=influx" ||
            (subcommandArguments[i] == "--format" && i + 1 < subcommandArguments.size() &&
             subcommandArguments[i + 1] == "influx")) {
            return {};
        }
    }
    return "--influx-tag needs --influx URL (or a subcommand's --format influx)";
}

std::string mqttTopicPrefixProblem(const std::string& prefix) {
    // The longest topic under the prefix: PREFIX/reading or PREFIX/dropped.
    constexpr std::size_t LONGEST_SUFFIX = 8;
    constexpr std::size_t LONGEST_TOPIC = 65535;
    if (prefix.empty()) return "the prefix is empty";
    if (prefix.find_first_of("+#") != std::string::npos || prefix.front() == '/' ||
        prefix.back() == '/') {
        return "a topic prefix takes no '+' or '#' (wildcards for subscribers) and no leading or "
               "trailing '/', not '" +
               prefix + "'";
    }
    if (prefix.front() == '$') {
        return "topics that begin with '$' are the broker's own (such as $SYS/...) and are not "
               "passed on to subscribers; take another prefix than '" +
               prefix + "'";
    }
    if (const std::string problem = textProblem(prefix); !problem.empty())
        return "the prefix " + problem + ", as MQTT's topics must be";
    if (prefix.size() + LONGEST_SUFFIX > LONGEST_TOPIC) {
        return "the prefix has " + std::to_string(prefix.size()) +
               " bytes; with /reading a topic "
               "takes at most " +
               std::to_string(LONGEST_TOPIC) + " bytes";
    }
    return {};
}

std::string caFileProblem(const std::string& file) {
    std::string text;
    std::string why;
    // A bundle of every CA fits in well under this.
    if (!readStart(file, 4 << 20, text, why)) return "can't read " + file + ": " + why;
    if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return file + " holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)";
    return {};
}

std::optional<std::string> readSecret(const std::string& file, const char* variable,
                                      std::string& error) {
    if (!file.empty()) {
        std::string text;
        std::string why;
        if (!readStart(file, 64 * 1024, text, why)) {
            error = "can't read " + file + ": " + why;
            return std::nullopt;
        }
        if (text.empty()) {
            error = "can't use " + file + ": it is empty; its first line is the secret";
            return std::nullopt;
        }
        std::string line = text.substr(0, text.find('\n'));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            error = "can't use " + file + ": its first line, the secret, is empty";
            return std::nullopt;
        }
        return line;
    }
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
        return std::string(value);
    }
    return std::nullopt;
}

std::string publishUsageText() {
    return "Publishing (any run; readings go on while a peer is away):\n"
           "  --mqtt URL    publish every row to an MQTT broker: mqtt://[USER@]HOST[:PORT]\n"
           "                or mqtts://...; password from --mqtt-password-file FILE or\n"
           "                KVTOOL36_MQTT_PASSWORD, never on the command line\n"
           "  --mqtt-topic PREFIX   topics PREFIX/reading, /scan, /event, /status\n"
           "                (default kvtool36/PORT)\n"
           "  --mqtt-ca-file FILE   the CA certificate of an mqtts:// broker\n"
           "  --mqtt-discovery      announce the volts as a Home Assistant sensor\n"
           "  --influx URL  write every row as line protocol to an InfluxDB write endpoint,\n"
           "                http://HOST:PORT/write?db=NAME; token from\n"
           "                --influx-token-file FILE or KVTOOL36_INFLUX_TOKEN\n"
           "  --influx-tag KEY=VALUE   a tag of every point besides host (this machine's\n"
           "                name) and port; repeatable\n"
           "  --publish-queue N     messages kept while a peer is away (default 10000;\n"
           "                beyond it the oldest are dropped and counted)\n";
}

}  // namespace kvtool
