#include "web/dashboard_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "datalog/log_row.h"
#include "web/noise_api.h"
#include "web/page_files.h"
#include "web/web_json.h"
#include "web/web_token.h"

namespace kvtool {

namespace {

constexpr std::string_view TOKEN_COOKIE = "kvtool36_token";
constexpr std::string_view TOKEN_HEADER = "X-KV-Token";
constexpr std::string_view JSON_TYPE = "application/json";
// Stream events go out at most this often; the page draws less often still.
constexpr std::chrono::milliseconds STREAM_PACE{40};
// Longest a stream waits for a new reading before it looks again at the status and at whether to
// send a sign of life.
constexpr std::chrono::milliseconds STREAM_WAIT{1000};
// After this long without a write a stream sends a comment line, which also brings a broken
// connection to light.
constexpr std::chrono::seconds KEEP_ALIVE{15};
// Small enough that a client that stops reading fills it soon and is
// dropped, large enough for a burst of readings.
constexpr int STREAM_SEND_BUFFER = 256 * 1024;
// An open stream holds a pool thread for as long as it lasts. The pool is the stream limit plus
// these, so 4 streams would give 12 threads and leave 8 for short requests.
constexpr std::size_t SPARE_THREADS = 8;

// A missing and a malformed parameter both come back empty; a caller that must tell them apart
// asks has_param as well.
std::optional<std::uint64_t> sequenceParameter(const httplib::Request& request,
                                               const std::string& name) {
    if (!request.has_param(name.c_str())) return std::nullopt;
    const std::string text = request.get_param_value(name.c_str());
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be the number: "12x" stops early, while "", "-1" and a value past 64
    // bits give an error.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void answerJson(httplib::Response& response, int status, const std::string& body) {
    response.status = status;
    // data() can serve as a C string here because the view covers a whole literal, which ends in a
    // null.
    response.set_content(body, JSON_TYPE.data());
}

// The value of one cookie in a Cookie header.
std::string cookieValue(const std::string& header, std::string_view name) {
    std::size_t at = 0;
    while (at < header.size()) {
        // The last cookie has no semicolon after it; find then gives npos, and min turns that into
        // the end of the header.
        const std::size_t end = std::min(header.find(';', at), header.size());
        std::string_view part(header.data() + at, end - at);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The equals sign must follow the name directly, or a longer name with the same beginning
        // would match. The size test comes first so that the index stays inside the part.
        if (part.size() > name.size() && part.substr(0, name.size()) == name &&
            part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        // Steps over the semicolon. After the last cookie this is one past the size, which ends
        // the loop.
        at = end + 1;
    }
    return {};
}

// An IPv6 address is put in brackets so that its colons do not run into the port: "::1" with 8080
// gives "[::1]:8080". The Host check compares against this same form.
std::string hostWithPort(const std::string& host, int port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// These listen on every interface and so name no single host: address() has to find a name to
// show, and start() leaves the list of allowed hosts empty.
bool isWildcardHost(const std::string& host) {
    return host == "0.0.0.0" || host == "::" || host.empty();
}

LogRow csvRow(const WebReading& reading) {
    LogRow row;
    // The reading carries its time as fractional seconds, which must be cast to the system clock's
    // own unit before a time point can be made. The text below is formed from the same value, so
    // the two columns agree.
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

// The ring, board, queue and scan records are borrowed, so they must outlive the server. scans may
// be null, and the scan routes then answer 404.
struct DashboardServer::Impl {
    DashboardServerOptions options;
    ReadingRing& readings;
    StatusBoard& status;
    RequestQueue& requests;
    ScanRecords* scans;
    httplib::Server http;
    std::set<std::string> allowedHosts;  // empty: any (a wildcard address)

    Impl(DashboardServerOptions options, ReadingRing& readings, StatusBoard& status,
         RequestQueue& requests, ScanRecords* scans)
        : options(std::move(options)),
          readings(readings),
          status(status),
          requests(requests),
          scans(scans) {}
};

DashboardServer::DashboardServer(DashboardServerOptions options, ReadingRing& readings,
                                 StatusBoard& status, RequestQueue& requests, ScanRecords* scans)
    : impl_(std::make_unique<Impl>(std::move(options), readings, status, requests, scans)) {}

// The listening thread and its handlers use this object, so they have to be finished before any
// member goes. Destroying a thread that is still joinable would also end the program.
DashboardServer::~DashboardServer() {
    stop();
}

// Meaningful only after start(), which sets the port.
std::string DashboardServer::address() const {
    std::string host = impl_->options.host;
    // Any address of this machine: its name is what a browser elsewhere opens.
    if (isWildcardHost(host)) {
        char name[256] = {};
        // One byte is held back so that a name cut to fit still ends in a null. A failed or empty
        // answer falls back to localhost.
        host = ::gethostname(name, sizeof name - 1) == 0 && name[0] != 0 ? name : "localhost";
    }
    return "http://" + hostWithPort(host, boundPort_) + "/";
}

int DashboardServer::start() {
    Impl& impl = *impl_;
    httplib::Server& http = impl.http;
    const DashboardServerOptions& options = impl.options;
    const std::size_t threads = options.maxStreams + SPARE_THREADS;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http.set_payload_max_length(options.bodyLimit);
    http.set_write_timeout(
        std::chrono::duration_cast<std::chrono::microseconds>(options.writeTimeout));
    http.set_keep_alive_max_count(100);
    http.set_socket_options([](socket_t socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Accepted connections inherit it.
        ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &STREAM_SEND_BUFFER, sizeof STREAM_SEND_BUFFER);
    });
    http.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
         "connect-src 'self'; frame-ancestors 'none'"},
    });

    http.set_pre_routing_handler([this](const httplib::Request& request,
                                        httplib::Response& response) {
        Impl& impl = *impl_;
        using httplib::Server;
        // Host: this server's own name, so that a page elsewhere cannot reach
        // it through a name it rebinds to this address.
        const std::string host = request.get_header_value("Host");
        if (host.empty() || (!impl.allowedHosts.empty() && impl.allowedHosts.count(host) == 0)) {
            answerJson(response, 421, errorJson("this server does not answer for that host"));
            return Server::HandlerResponse::Handled;
        }
        if (!impl.options.token.empty()) {
            // The first URL carries the token once; the cookie carries it on.
            if (request.method == "GET" && request.path == "/" && request.has_param("token")) {
                if (!tokensMatch(request.get_param_value("token"), impl.options.token)) {
                    answerJson(response, 401, errorJson("wrong token"));
                    return Server::HandlerResponse::Handled;
                }
                response.set_header("Set-Cookie", std::string(TOKEN_COOKIE) + "=" +
                                                      impl.options.token +
                                                      "; Path=/; HttpOnly; SameSite=Strict");
                response.set_redirect("/", 303);
                return Server::HandlerResponse::Handled;
            }
            std::string given = request.get_header_value(TOKEN_HEADER.data());
            if (given.empty())
                given = cookieValue(request.get_header_value("Cookie"), TOKEN_COOKIE);
            if (!tokensMatch(given, impl.options.token)) {
                answerJson(response, 401,
                           errorJson("a token is required: open the address the program printed, "
                                     "or send it in the " +
                                     std::string(TOKEN_HEADER) + " header"));
                return Server::HandlerResponse::Handled;
            }
        }
        if (request.method == "POST") {
            const std::string origin = request.get_header_value("Origin");
            if (!origin.empty() && origin != "http://" + host) {
                answerJson(response, 403, errorJson("requests from another site are refused"));
                return Server::HandlerResponse::Handled;
            }
            if (request.get_header_value("Sec-Fetch-Site") == "cross-site") {
                answerJson(response, 403, errorJson("requests from another site are refused"));
                return Server::HandlerResponse::Handled;
            }
            // The body is not read yet: its headers tell. A form can post
            // across sites without asking; JSON cannot.
            const std::string type = request.get_header_value("Content-Type");
            const std::string length = request.get_header_value("Content-Length");
            const bool hasBody = !length.empty() && length != "0";
            if ((hasBody || !type.empty()) && type.rfind(JSON_TYPE, 0) != 0) {
                answerJson(response, 415, errorJson("the body must be application/json"));
                return Server::HandlerResponse::Handled;
            }
        }
        return Server::HandlerResponse::Unhandled;
    });

    http.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
        answerJson(response, 200, stateJson());
    });
    http.Get("/api/readings", [this](const httplib::Request& request, httplib::Response& response) {
        const auto since = sequenceParameter(request, "since");
        if (request.has_param("since") && !since) {
            answerJson(response, 400, errorJson("since must be a sequence number", "since"));
            return;
        }
        std::size_t limit = impl_->options.batchLimit;
        if (const auto asked = sequenceParameter(request, "limit")) {
            limit = std::min<std::size_t>(limit, static_cast<std::size_t>(*asked));
        }
        answerJson(response, 200, batchJson(impl_->readings.since(since.value_or(0), limit)));
    });
    http.Get(
        "/api/readings.csv", [this](const httplib::Request& request, httplib::Response& response) {
            const auto from = sequenceParameter(request, "from").value_or(1);
            const auto to = sequenceParameter(request, "to").value_or(impl_->readings.latest());
            std::string csv = csvHeaderLine();
            if (from >= 1 && to >= from) {
                const ReadingBatch batch = impl_->readings.since(
                    from - 1, static_cast<std::size_t>(std::min<std::uint64_t>(
                                  to - from + 1, impl_->readings.capacity())));
                for (const WebReading& reading : batch.readings) csv += csvLine(csvRow(reading));
            }
            response.set_header("Content-Disposition",
                                "attachment; filename=\"kvtool36-readings.csv\"");
            response.set_content(csv, "text/csv; charset=utf-8");
        });
    http.Get("/api/noise", [this](const httplib::Request& request, httplib::Response& response) {
        const NoiseAnswer answer = noiseAnswer(impl_->readings, request.params);
        answerJson(response, answer.status, answer.body);
    });
    http.Get("/api/scan", [this](const httplib::Request& request, httplib::Response& response) {
        if (impl_->scans == nullptr) {
            answerJson(response, 404, errorJson("not found"));
            return;
        }
        const auto from = sequenceParameter(request, "since").value_or(0);
        unsigned run = 0;
        const std::vector<LogRow> rows = impl_->scans->since(static_cast<std::size_t>(from), run);
        nlohmann::json list = nlohmann::json::array();
        for (const LogRow& row : rows) list.push_back(nlohmann::json::parse(jsonLine(row)));
        answerJson(
            response, 200,
            nlohmann::json{{"run", run}, {"rows", std::move(list)}, {"next", from + rows.size()}}
                .dump());
    });
    http.Get("/api/scan.csv", [this](const httplib::Request&, httplib::Response& response) {
        if (impl_->scans == nullptr) {
            answerJson(response, 404, errorJson("not found"));
            return;
        }
        unsigned run = 0;
        std::string csv = csvHeaderLine();
        for (const LogRow& row : impl_->scans->since(0, run)) csv += csvLine(row);
        response.set_header("Content-Disposition", "attachment; filename=\"kvtool36-scan.csv\"");
        response.set_content(csv, "text/csv; charset=utf-8");
    });
    http.Get("/api/stream", [this](const httplib::Request& request, httplib::Response& response) {
        serveStream(request, response);
    });
    http.Post(R"(/api/([a-z]+))", [this](const httplib::Request& request,
                                         httplib::Response& response) {
        const ParsedAction parsed = parseDashboardAction(request.matches[1].str(), request.body);
        if (!parsed.action) {
            const int status = parsed.error == "no such action" ? 404 : 400;
            answerJson(response, status, errorJson(parsed.error, parsed.field));
            return;
        }
        if (!impl_->status.signedOn()) {
            answerJson(response, 503,
                       errorJson("the module is not signed on; nothing was changed"));
            return;
        }
        const WebReply reply =
            impl_->requests.submit(*parsed.action, impl_->options.requestPatience);
        // Done: the module's state right after it (not after a request
        // applied since), as GET /api/state gives it.
        answerJson(response, reply.status,
                   reply.status == 200 ? stateJson(reply.body) : reply.body);
    });
    http.Get(R"(/[a-z./]*)", [](const httplib::Request& request, httplib::Response& response) {
        const PageFile* file = findPageFile(request.path);
        if (file == nullptr) {
            answerJson(response, 404, errorJson("not found"));
            return;
        }
        response.set_content(file->content.data(), file->content.size(), file->contentType.data());
    });

    const int port = options.port == 0 ? http.bind_to_any_port(options.host) : options.port;
    if (options.port != 0 && !http.bind_to_port(options.host, options.port)) {
        throw std::runtime_error("cannot listen on " + hostWithPort(options.host, options.port) +
                                 ": the address is in use or not this machine's");
    }
    if (port < 0) throw std::runtime_error("cannot listen on " + options.host);
    boundPort_ = port;
    instance_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    if (!isWildcardHost(options.host)) {
        impl.allowedHosts.insert(hostWithPort(options.host, port));
        if (isLoopbackHost(options.host)) {
            impl.allowedHosts.insert("localhost:" + std::to_string(port));
        }
    }
    thread_ = std::thread([this] { impl_->http.listen_after_bind(); });
    return port;
}

// May be called again, or without a start: there is then no thread to join and it returns at once.
void DashboardServer::stop() {
    if (!thread_.joinable()) return;
    // Set before the wake-up, so that a stream roused from its wait sees it and ends; the other
    // way round it could go back to waiting and hold up the join.
    stopping_ = true;
    impl_->readings.wakeAll();
    impl_->http.stop();
    thread_.join();
}

std::string DashboardServer::stateJson() const {
    return stateJson(impl_->status.json());
}

std::string DashboardServer::stateJson(const std::string& moduleState) const {
    nlohmann::json state = nlohmann::json::parse(moduleState, nullptr, false);
    if (!state.is_object()) state = nlohmann::json::object();
    state["latest"] = impl_->readings.latest();
    state["instance"] = instance_;
    state["streams"] = streams_.load();
    return state.dump();
}

// Only prepares the stream and returns. httplib then calls the content provider over and over on
// the same pool thread until it returns false or the client is gone.
void DashboardServer::serveStream(const httplib::Request& request, httplib::Response& response) {
    Impl& impl = *impl_;
    if (streams_ >= impl.options.maxStreams) {
        answerJson(response, 503, errorJson("too many live streams open"));
        return;
    }
    struct Cursor {
        std::uint64_t sequence = 0;
        // Starts at the highest value so that the first pass sees a different version and sends
        // the state straight away.
        std::uint64_t statusVersion = ~std::uint64_t{0};
        std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
    };
    // Shared because the provider is a copyable function object that is still in use after this
    // method has returned.
    auto cursor = std::make_shared<Cursor>();
    // A browser that reconnects says where it was; a new one starts now.
    std::optional<std::uint64_t> start = sequenceParameter(request, "since");
    // This is the id sent with the last readings event the browser received. It overrides since,
    // because a reconnecting browser repeats the old address with its old parameter.
    if (const std::string last = request.get_header_value("Last-Event-ID"); !last.empty()) {
        std::uint64_t value = 0;
        if (std::from_chars(last.data(), last.data() + last.size(), value).ec == std::errc{})
            start = value;
    }
    cursor->sequence = start.value_or(impl.readings.latest());
    // Counted down again in the release callback at the end, which runs whether the stream ended
    // well or not.
    ++streams_;
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](std::size_t, httplib::DataSink& sink) {
            Impl& impl = *impl_;
            if (stopping_) return false;
            // A cursor from before a restart of the program starts again.
            if (cursor->sequence > impl.readings.latest()) cursor->sequence = 0;
            std::string out;
            // The version is taken before the state is built. A change in between is then sent
            // once more on the next pass, where the reverse order could miss it.
            if (const auto version = impl.status.version(); version != cursor->statusVersion) {
                cursor->statusVersion = version;
                out += "event: state\ndata: " + stateJson() + "\n\n";
            }
            // Skipped when a state event is ready, so that it is not held back until the next
            // reading.
            if (out.empty()) impl.readings.waitBeyond(cursor->sequence, STREAM_WAIT);
            // Looked at again because stop() may be what ended the wait.
            if (stopping_) return false;
            // A long backlog goes out over several passes: with a limit of 100, 250 readings take
            // three.
            const ReadingBatch batch =
                impl.readings.since(cursor->sequence, impl.options.batchLimit);
            if (!batch.readings.empty()) {
                // Moved on before the write. Should the write fail, this cursor is dropped with
                // the stream, and a browser resumes from the last id it did receive.
                cursor->sequence = batch.readings.back().sequence;
                out += "id: " + std::to_string(cursor->sequence) +
                       "\nevent: readings\ndata: " + batchJson(batch) + "\n\n";
            }
            const auto now = std::chrono::steady_clock::now();
            // A line that starts with a colon is a comment in an event stream, so the page sees no
            // event.
            if (out.empty() && now - cursor->lastWrite >= KEEP_ALIVE) out = ": still here\n\n";
            if (!out.empty()) {
                // A client that has stopped reading fails this once the write
                // time-out has passed, and is dropped.
                if (!sink.write(out.data(), out.size())) return false;
                cursor->lastWrite = now;
                // Readings gather during the pause and leave together in the next event, which
                // holds a stream to 25 writes a second.
                std::this_thread::sleep_for(STREAM_PACE);
            }
            // Also returned when nothing was written, which simply brings on the next pass.
            return true;
        },
        [this](bool) { --streams_; });
}

}  // namespace kvtool
