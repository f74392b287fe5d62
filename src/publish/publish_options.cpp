/*
 * Reads the publishing options from the command line and turns broker and InfluxDB URLs into their
 * parts. takePublishOption() is offered one argument at a time and stores what it recognises;
 * checkPublishOptions() then looks at combinations, which can only be judged once all arguments
 * are in. Both URL parsers share parseAuthority() for user, host and port. Problems come back as
 * text in `error` or as the returned string, never as exceptions of this code's own, so callers
 * have to look at that text.
 */
#include "publish/publish_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kvtool {

namespace {

struct Authority {
    std::string user;
    std::string host;
    std::optional<int> port;
};

// [USER@]HOST[:PORT], HOST an IPv6 address in brackets or a name.
std::optional<Authority> parseAuthority(const std::string& text, const std::string& url,
                                        std::string& error) {
    // Takes the part between the scheme and the path. "anna@[::1]:1884" gives user "anna", host
    // "::1" and port 1884. Without a port the field stays empty, and the caller keeps its scheme's
    // default.
    Authority authority;
    std::string rest = text;
    // The last '@' separates the user, so a user name may itself contain one.
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        authority.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (authority.user.find(':') != std::string::npos) {
            error = "the password does not go on the command line (" + url +
                    "): put it in a file for --mqtt-password-file or in the environment as "
                    "KVTOOL36_MQTT_PASSWORD";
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
        // From here `rest` holds only what follows the bracket, so the colons inside the address
        // are not taken for a port separator further down.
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
    // The second test catches "host:", where a colon is there but no number follows. An IPv6
    // address without brackets fails as well: "fe80::1" splits into host "fe80" and port ":1",
    // which is no number.
    if (!portText.empty() || rest.find(':') != std::string::npos) {
        char* end = nullptr;
        const long port = std::strtol(portText.c_str(), &end, 10);
        // A number too large for long comes back from strtol as the largest long, which the range
        // test refuses like any other.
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

std::string hostText(const std::string& host) {
    // A colon in the host means an IPv6 address, which needs its brackets back before a port is
    // added: "::1" and 1883 give "[::1]:1883".
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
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
        // Set before the authority is read, so that a port in the URL still replaces it.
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
    const std::optional<Authority> authority = parseAuthority(rest, url, error);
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
    const std::optional<Authority> authority = parseAuthority(rest.substr(0, slash), url, error);
    if (!authority) return std::nullopt;
    if (!authority->user.empty()) {
        error = "--influx takes no user (" + url +
                "): the token goes in --influx-token-file or KVTOOL36_INFLUX_TOKEN";
        return std::nullopt;
    }
    endpoint.host = authority->host;
    if (authority->port) endpoint.port = *authority->port;
    const auto query = target.find('?');
    const std::string parameters = query == std::string::npos ? "" : target.substr(query + 1);
    // A name counts only at the start of the query or right after '&', so "mydb=x" does not pass
    // for "db".
    const auto has = [&](const std::string& name) {
        return startsWith(parameters, name + "=") ||
               parameters.find("&" + name + "=") != std::string::npos;
    };
    if (!has("db") && !has("bucket")) {
        error = "--influx needs the database in its URL (" + url +
                "): ...?db=NAME, or ...?bucket=B&org=O";
        return std::nullopt;
    }
    // Joining with '&' is right because the check above has made sure that a query exists.
    // "/write?db=kv" becomes "/write?db=kv&precision=ns", while a precision given in the URL stays
    // as it is.
    if (!has("precision")) target += "&precision=ns";
    endpoint.target = target;
    return endpoint;
}

// False means that the argument is not a publishing option and the caller may try it elsewhere;
// true means that it was consumed, even if it was wrong. `error` must be empty on entry, since
// several branches store nothing when it is not.
bool takePublishOption(const std::vector<std::string>& arguments, std::size_t& index,
                       PublishOptions& options, std::string& error) {
    std::optional<std::string> value;
    if (takeValue(arguments, index, "--mqtt", value, error)) {
        if (value && error.empty()) options.mqtt = parseBrokerUrl(*value, error);
    } else if (takeValue(arguments, index, "--mqtt-topic", value, error)) {
        if (value && error.empty()) {
            // '+' and '#' are MQTT wildcards, which are not allowed in a topic that is published
            // to. A slash at either end would make an empty topic level once "/reading" is
            // appended. value->front() needs a value that is not empty, which the error test
            // before it ensures.
            if (value->find_first_of("+#") != std::string::npos || value->front() == '/' ||
                value->back() == '/') {
                error =
                    "--mqtt-topic takes a topic prefix without '+', '#' or a leading or "
                    "trailing '/', not '" +
                    *value + "'";
            }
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
    } else if (takeValue(arguments, index, "--publish-queue", value, error)) {
        if (value && error.empty()) {
            char* end = nullptr;
            errno = 0;
            const long long size = std::strtoll(value->c_str(), &end, 10);
            // *end catches trailing text such as "100k"; the limits refuse zero and negative
            // sizes.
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

// The file wins over the environment variable: once a file is named, a failure to read it does not
// fall back to the variable. An empty result with `error` untouched means that no secret was
// given, which is not a failure.
std::optional<std::string> readSecret(const std::string& file, const char* variable,
                                      std::string& error) {
    if (!file.empty()) {
        std::ifstream in(file);
        std::string line;
        if (!in || !std::getline(in, line)) {
            const int reason = errno;
            error = "can't read " + file +
                    (in ? std::string(": it is empty")
                        : std::string(": ") + std::strerror(reason != 0 ? reason : EIO));
            return std::nullopt;
        }
        // getline removes only the LF, so a file with CRLF line ends would otherwise leave a '\r'
        // at the end of the secret. Only the first line is used.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
        return std::string(value);
    }
    return std::nullopt;
}

// The default queue size is written out here as text; a change to DEFAULT_PUBLISH_QUEUE does not
// reach it.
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
           "  --publish-queue N     messages kept while a peer is away (default 10000;\n"
           "                beyond it the oldest are dropped and counted)\n";
}

}  // namespace kvtool
