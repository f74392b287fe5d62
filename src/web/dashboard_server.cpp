#include "web/dashboard_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "datalog/log_row.h"
#include "web/http_server.h"
#include "web/noise_api.h"
#include "web/page_files.h"
#include "web/web_json.h"
#include "web/web_token.h"

namespace kvtool {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view TOKEN_COOKIE = "kvtool36_token";
constexpr std::string_view TOKEN_HEADER = "x-kv-token";
constexpr std::string_view TOKEN_HEADER_NAME = "X-KV-Token";
constexpr std::string_view JSON_TYPE = "application/json";
// Stream events go out at most this often; the page draws less often still.
constexpr std::chrono::milliseconds STREAM_PACE{40};
constexpr std::chrono::seconds KEEP_ALIVE{15};
// Small enough that a client that stops reading fills it soon and is
// dropped, large enough for a burst of readings.
constexpr int STREAM_SEND_BUFFER = 256 * 1024;

std::optional<std::uint64_t> sequenceParameter(const HttpRequest& request, std::string_view name) {
    const auto text = request.parameter(name);
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

HttpResponse json(int status, std::string body) {
    return {status, std::string(JSON_TYPE), std::move(body), {}};
}

HttpResponse csvFile(std::string body, const std::string& name) {
    return {200,
            "text/csv; charset=utf-8",
            std::move(body),
            {{"Content-Disposition", "attachment; filename=\"" + name + "\""}}};
}

// The value of one cookie in a Cookie header.
std::string cookieValue(const std::string& header, std::string_view name) {
    std::size_t at = 0;
    while (at < header.size()) {
        const std::size_t end = std::min(header.find(';', at), header.size());
        std::string_view part(header.data() + at, end - at);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name &&
            part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        at = end + 1;
    }
    return {};
}

std::string hostWithPort(const std::string& host, int port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool isWildcardHost(const std::string& host) {
    return host == "0.0.0.0" || host == "::" || host.empty();
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The name this machine answers to elsewhere, as the printed address says.
std::string machineName() {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 && name[0] != 0 ? name : "localhost";
}

LogRow csvRow(const WebReading& reading) {
    LogRow row;
    const auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(reading.unixSeconds)));
    row.when = when;
    row.time = isoLocalTime(when);
    row.source = std::string(LOG_SOURCE_LIVE);
    row.channel = reading.channel;
    row.control = reading.extCode;
    row.count = reading.count;
    row.volts = reading.voltsText;
    row.gain = reading.gain;
    row.wordLength = reading.wordBits;
    row.polarity = std::string(reading.unipolar ? LOG_POLARITY_UNIPOLAR : LOG_POLARITY_BIPOLAR);
    row.sampleRateHz = reading.sampleRateHz;
    row.averaging = reading.averaging;
    return row;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

std::set<std::string> dashboardHostNames(const std::string& listenHost, int port,
                                         const std::string& machineName) {
    // A name rebound to this address by a page elsewhere is none of these.
    std::set<std::string> names;
    const std::string withPort = ":" + std::to_string(port);
    names.insert(isWildcardHost(listenHost) ? lowerCase(machineName) + withPort
                                            : lowerCase(hostWithPort(listenHost, port)));
    for (const char* loopback : {"localhost", "127.0.0.1", "[::1]"})
        names.insert(loopback + withPort);
    return names;
}

struct DashboardServer::Site {
    DashboardServerOptions options;
    ReadingRing& readings;
    StatusBoard& status;
    RequestQueue& requests;
    ScanRecords* scans;
    std::unique_ptr<HttpServer> http;
    // The names a request may give in Host (lower case, with the port).
    std::set<std::string> ownNames;
    int port = 0;
    // Tells a browser that reconnects whether this is the program it knew.
    long long instance = 0;
    std::atomic<std::size_t> streams{0};
    std::atomic<bool> stopping{false};

    Site(DashboardServerOptions options, ReadingRing& readings, StatusBoard& status,
         RequestQueue& requests, ScanRecords* scans)
        : options(std::move(options)),
          readings(readings),
          status(status),
          requests(requests),
          scans(scans) {}

    std::string stateJson() const { return stateJson(status.json()); }

    // The state the loop published, with the server's own fields.
    std::string stateJson(const std::string& moduleState) const {
        nlohmann::json state = nlohmann::json::parse(moduleState, nullptr, false);
        if (!state.is_object()) state = nlohmann::json::object();
        state["latest"] = readings.latest();
        state["instance"] = instance;
        state["streams"] = streams.load();
        return state.dump();
    }

    // What the head alone decides, before any body is read.
    std::optional<HttpResponse> checkHead(const HttpRequest& request) const {
        // Host: this server's own name, so that a page elsewhere cannot reach
        // it through a name it rebinds to this address.
        const std::string host = lowerCase(request.header("host"));
        if (request.headerCount("host") != 1 ||
            (ownNames.count(host) == 0 && host != lowerCase(request.localAddress)))
            return json(421, errorJson("this server does not answer for that host"));
        if (!options.token.empty()) {
            // The first URL carries the token once; the cookie carries it on.
            if (request.method == "GET" && request.path == "/" && request.parameter("token")) {
                if (!tokensMatch(*request.parameter("token"), options.token))
                    return json(401, errorJson("wrong token"));
                HttpResponse redirect{303, {}, {}, {}};
                redirect.headers = {{"Set-Cookie", std::string(TOKEN_COOKIE) + "=" + options.token +
                                                       "; Path=/; HttpOnly; SameSite=Strict"},
                                    {"Location", "/"}};
                return redirect;
            }
            std::string given = request.header(TOKEN_HEADER);
            if (given.empty()) given = cookieValue(request.header("cookie"), TOKEN_COOKIE);
            if (!tokensMatch(given, options.token)) {
                return json(401, errorJson("a token is required: open the address the program "
                                           "printed, or send it in the " +
                                           std::string(TOKEN_HEADER_NAME) + " header"));
            }
        }
        if (request.method == "POST") {
            const std::string origin = request.header("origin");
            if (request.headerCount("origin") > 1 ||
                (!origin.empty() && lowerCase(origin) != "http://" + host))
                return json(403, errorJson("requests from another site are refused"));
            if (request.header("sec-fetch-site") == "cross-site")
                return json(403, errorJson("requests from another site are refused"));
            // A form can post across sites without asking; JSON cannot.
            const std::string type = request.header("content-type");
            const std::string length = request.header("content-length");
            const bool hasBody =
                (!length.empty() && length != "0") || !request.header("transfer-encoding").empty();
            if ((hasBody || !type.empty()) && type.rfind(JSON_TYPE, 0) != 0)
                return json(415, errorJson("the body must be application/json"));
        }
        return std::nullopt;
    }

    HttpReply handle(const HttpRequest& request);
    HttpReply serveAction(const HttpRequest& request);
    HttpReply serveStream(const HttpRequest& request);
};

namespace {

using Site = DashboardServer::Site;

struct GetRoute {
    std::string_view path;
    std::function<HttpReply(Site&, const HttpRequest&)> serve;
};

// The API's GET routes, one line each; the actions are POST /api/NAME.
const std::vector<GetRoute>& getRoutes() {
    static const std::vector<GetRoute> ROUTES = {
        {"/api/state", [](Site& site, const HttpRequest&) { return json(200, site.stateJson()); }},
        {"/api/readings",
         [](Site& site, const HttpRequest& request) -> HttpReply {
             const auto since = sequenceParameter(request, "since");
             if (request.parameter("since") && !since)
                 return json(400, errorJson("since must be a sequence number", "since"));
             std::size_t limit = site.options.batchLimit;
             if (const auto asked = sequenceParameter(request, "limit"))
                 limit = std::min<std::size_t>(limit, static_cast<std::size_t>(*asked));
             return json(200, batchJson(site.readings.since(since.value_or(0), limit)));
         }},
        {"/api/readings.csv",
         [](Site& site, const HttpRequest& request) {
             const auto from = sequenceParameter(request, "from").value_or(1);
             const auto to = sequenceParameter(request, "to").value_or(site.readings.latest());
             std::string csv = csvHeaderLine();
             if (from >= 1 && to >= from) {
                 const ReadingBatch batch =
                     site.readings.since(from - 1, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                       to - from + 1, site.readings.capacity())));
                 for (const WebReading& reading : batch.readings) csv += csvLine(csvRow(reading));
             }
             return csvFile(std::move(csv), "kvtool36-readings.csv");
         }},
        {"/api/noise",
         [](Site& site, const HttpRequest& request) {
             std::multimap<std::string, std::string> parameters;
             for (const char* name : {"from", "to", "band", "channel"}) {
                 if (auto value = request.parameter(name)) parameters.emplace(name, *value);
             }
             NoiseAnswer answer = noiseAnswer(site.readings, parameters);
             return json(answer.status, std::move(answer.body));
         }},
        {"/api/scan",
         [](Site& site, const HttpRequest& request) {
             if (site.scans == nullptr) return json(404, errorJson("not found"));
             const auto from = sequenceParameter(request, "since").value_or(0);
             unsigned run = 0;
             const std::vector<LogRow> rows =
                 site.scans->since(static_cast<std::size_t>(from), run);
             nlohmann::json list = nlohmann::json::array();
             for (const LogRow& row : rows) list.push_back(nlohmann::json::parse(jsonLine(row)));
             return json(200,
                         nlohmann::json{
                             {"run", run}, {"rows", std::move(list)}, {"next", from + rows.size()}}
                             .dump());
         }},
        {"/api/scan.csv",
         [](Site& site, const HttpRequest&) {
             if (site.scans == nullptr) return json(404, errorJson("not found"));
             unsigned run = 0;
             std::string csv = csvHeaderLine();
             for (const LogRow& row : site.scans->since(0, run)) csv += csvLine(row);
             return csvFile(std::move(csv), "kvtool36-scan.csv");
         }},
        {"/api/stream",
         [](Site& site, const HttpRequest& request) { return site.serveStream(request); }},
    };
    return ROUTES;
}

constexpr std::string_view ACTION_PREFIX = "/api/";

}  // namespace

HttpReply DashboardServer::Site::handle(const HttpRequest& request) {
    if (request.method == "POST") return serveAction(request);
    if (request.method != "GET") {
        HttpResponse refusal = json(405, errorJson("only GET and POST are served"));
        refusal.headers.emplace_back("Allow", "GET, POST");
        return refusal;
    }
    for (const GetRoute& route : getRoutes()) {
        if (route.path == request.path) return route.serve(*this, request);
    }
    const PageFile* file = findPageFile(request.path);
    if (file == nullptr) return json(404, errorJson("not found"));
    return HttpResponse{200, std::string(file->contentType), std::string(file->content), {}};
}

HttpReply DashboardServer::Site::serveAction(const HttpRequest& request) {
    if (request.path.rfind(ACTION_PREFIX, 0) != 0) return json(404, errorJson("not found"));
    const ParsedAction parsed = parseDashboardAction(
        std::string_view(request.path).substr(ACTION_PREFIX.size()), request.body);
    if (!parsed.action) {
        const int status = parsed.error == "no such action" ? 404 : 400;
        return json(status, errorJson(parsed.error, parsed.field));
    }
    if (!status.signedOn())
        return json(503, errorJson("the module is not signed on; nothing was changed"));
    const auto ticket = requests.enqueue(*parsed.action);
    const auto withdrawBy = SteadyClock::now() + options.requestPatience;
    HttpDeferred deferred;
    deferred.poll = [this, ticket, withdrawBy](
                        SteadyClock::time_point& askAgainBy) -> std::optional<HttpResponse> {
        const std::optional<WebReply> reply = requests.collect(*ticket, withdrawBy);
        if (!reply) {
            // Until it is taken the patience runs; then only its answer wakes us.
            if (SteadyClock::now() < withdrawBy) askAgainBy = withdrawBy;
            return std::nullopt;
        }
        // Done: the module's state right after it (not after a request
        // applied since), as GET /api/state gives it.
        return json(reply->status, reply->status == 200 ? stateJson(reply->body) : reply->body);
    };
    return deferred;
}

HttpReply DashboardServer::Site::serveStream(const HttpRequest& request) {
    if (streams >= options.maxStreams) return json(503, errorJson("too many live streams open"));
    struct Cursor {
        std::uint64_t sequence = 0;
        std::uint64_t statusVersion = ~std::uint64_t{0};
        SteadyClock::time_point lastWrite = SteadyClock::now();
        SteadyClock::time_point nextAllowed{};
    };
    auto cursor = std::make_shared<Cursor>();
    // A browser that reconnects says where it was; a new one starts now.
    std::optional<std::uint64_t> start = sequenceParameter(request, "since");
    if (const std::string last = request.header("last-event-id"); !last.empty()) {
        std::uint64_t value = 0;
        if (std::from_chars(last.data(), last.data() + last.size(), value).ec == std::errc{})
            start = value;
    }
    cursor->sequence = start.value_or(readings.latest());
    ++streams;
    HttpStream stream;
    stream.head = {200, "text/event-stream", {}, {}};
    stream.next = [this, cursor](std::string& out) -> HttpStream::Turn {
        if (stopping) return {false};
        const auto now = SteadyClock::now();
        if (now < cursor->nextAllowed) return {true, cursor->nextAllowed};
        // Armed before looking: what comes after the look wakes the server.
        readings.arrivals().arm();
        status.changes().arm();
        // A cursor from before a restart of the program starts again.
        if (cursor->sequence > readings.latest()) cursor->sequence = 0;
        if (const auto version = status.version(); version != cursor->statusVersion) {
            cursor->statusVersion = version;
            out += "event: state\ndata: " + stateJson() + "\n\n";
        }
        const ReadingBatch batch = readings.since(cursor->sequence, options.batchLimit);
        if (!batch.readings.empty()) {
            cursor->sequence = batch.readings.back().sequence;
            out += "id: " + std::to_string(cursor->sequence) +
                   "\nevent: readings\ndata: " + batchJson(batch) + "\n\n";
        }
        if (out.empty() && now - cursor->lastWrite >= KEEP_ALIVE) out = ": still here\n\n";
        if (out.empty()) return {true, cursor->lastWrite + KEEP_ALIVE};
        cursor->lastWrite = now;
        cursor->nextAllowed = now + STREAM_PACE;
        return {true, cursor->nextAllowed};
    };
    stream.closed = [this] { --streams; };
    return stream;
}

DashboardServer::DashboardServer(DashboardServerOptions options, ReadingRing& readings,
                                 StatusBoard& status, RequestQueue& requests, ScanRecords* scans)
    : site_(std::make_unique<Site>(std::move(options), readings, status, requests, scans)) {}

DashboardServer::~DashboardServer() {
    stop();
}

std::size_t DashboardServer::streamCount() const {
    return site_->streams;
}

std::string DashboardServer::address() const {
    std::string host = site_->options.host;
    // Any address of this machine: its name is what a browser elsewhere opens.
    if (isWildcardHost(host)) host = machineName();
    return "http://" + hostWithPort(host, site_->port) + "/";
}

std::vector<DashboardRouteName> DashboardServer::routes() {
    std::vector<DashboardRouteName> names;
    for (const GetRoute& route : getRoutes()) names.push_back({"GET", std::string(route.path)});
    for (const std::string_view action : dashboardActionNames())
        names.push_back({"POST", std::string(ACTION_PREFIX) + std::string(action)});
    return names;
}

int DashboardServer::start() {
    Site& site = *site_;
    const DashboardServerOptions& options = site.options;
    HttpServerOptions http;
    http.host = options.host;
    http.port = options.port;
    http.bodyLimit = options.bodyLimit;
    http.headDeadline = options.headDeadline;
    http.bodyDeadline = options.bodyDeadline;
    http.writeTimeout = options.writeTimeout;
    http.maxPerAddress = options.maxPerAddress;
    http.maxConnections = options.maxConnections;
    http.sendBuffer = STREAM_SEND_BUFFER;
    http.defaultHeaders = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
         "connect-src 'self'; frame-ancestors 'none'"},
    };
    http.wakeDescriptors = {site.requests.answerDescriptor(), site.readings.arrivals().descriptor(),
                            site.status.changes().descriptor()};
    http.wakeDescriptors.erase(
        std::remove(http.wakeDescriptors.begin(), http.wakeDescriptors.end(), -1),
        http.wakeDescriptors.end());
    site.http = std::make_unique<HttpServer>(
        http, [&site](const HttpRequest& request) { return site.checkHead(request); },
        [&site](const HttpRequest& request) { return site.handle(request); },
        [](const std::string& why) { return errorJson(why); });
    site.port = site.http->listen();
    site.instance = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    site.ownNames = dashboardHostNames(options.host, site.port, machineName());
    site.http->serve();
    return site.port;
}

void DashboardServer::stop() {
    if (!site_->http) return;
    site_->stopping = true;
    site_->http->stop();
}

}  // namespace kvtool
