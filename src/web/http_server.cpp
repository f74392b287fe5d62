#include "web/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <thread>

#include "core/setup_failure.h"

namespace kvtool {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr std::size_t READ_PIECE = 16384;
constexpr int LISTEN_BACKLOG = 512;
constexpr int MOST_REQUESTS_PER_CONNECTION = 100;
// After a refusal that leaves a body unread, what the client still sends is
// read and dropped for a moment, so that the refusal reaches it before the
// connection is reset; never more than this.
constexpr std::chrono::milliseconds LINGER_TIME{1000};
constexpr std::size_t LINGER_BYTES = 65536;
// Out of descriptors and nothing idle to close: accept again after this.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Server Error";
    }
}

// "127.0.0.1", "::1"; an IPv4 client on an IPv6 socket as its IPv4 form.
std::string addressText(const sockaddr_storage& address, int* port = nullptr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        if (port) *port = ntohs(v4.sin_port);
        return text;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (port) *port = ntohs(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        return text;
    }
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return text;
}

std::string withPort(const std::string& address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string chunk(std::string_view data) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

}  // namespace

struct HttpServer::Impl {
    enum class Stage { Head, Body, Deferred, Writing, Streaming, Lingering };

    struct Connection {
        int fd = -1;
        std::string peer;
        std::string local;
        Stage stage = Stage::Head;
        std::string in;
        std::string out;
        std::size_t sent = 0;
        bool headStarted = false;
        TimePoint since;         // of the stage (idle, head, body, linger)
        TimePoint lastProgress;  // of the response being written
        HttpRequest request;
        BodyFraming framing;
        ChunkedBody chunked;
        bool closeAfter = false;
        int served = 0;
        std::optional<HttpDeferred> deferred;
        TimePoint deferredBy = TimePoint::max();
        std::optional<HttpStream> stream;
        TimePoint streamBy = TimePoint::max();
        bool streamEnding = false;
        std::size_t lingered = 0;
        bool closed = false;
    };

    HttpServerOptions options;
    HeadCheck check;
    Handler handler;
    RefusalBody refusal;
    int listener = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::list<Connection> connections;
    std::size_t open = 0;  // connections not yet closed
    std::map<std::string, std::size_t> perAddress;
    TimePoint acceptPausedUntil;

    Impl(HttpServerOptions options, HeadCheck check, Handler handler, RefusalBody refusal)
        : options(std::move(options)),
          check(std::move(check)),
          handler(std::move(handler)),
          refusal(std::move(refusal)) {}

    ~Impl() {
        if (listener >= 0) ::close(listener);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    int listen() {
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) throw SetupFailure{{std::string("cannot serve: ") + std::strerror(errno)}};
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(options.port);
        const std::string where = withPort(options.host, options.port);
        if (const int error = ::getaddrinfo(options.host.empty() ? nullptr : options.host.c_str(),
                                            service.c_str(), &hints, &found);
            error != 0) {
            throw SetupFailure{{"cannot listen on " + where + ": " + ::gai_strerror(error)}};
        }
        std::string why = "no address to listen on";
        for (addrinfo* at = found; at != nullptr && listener < 0; at = at->ai_next) {
            const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                    at->ai_protocol);
            if (fd < 0) {
                why = std::strerror(errno);
                continue;
            }
            const int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
                why = std::strerror(errno);
                ::close(fd);
                continue;
            }
            listener = fd;
        }
        ::freeaddrinfo(found);
        if (listener < 0) throw SetupFailure{{"cannot listen on " + where + ": " + why}};
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
        int port = 0;
        addressText(bound, &port);
        return port;
    }

    // ---- the thread ----

    void run() {
        std::vector<pollfd> polled;
        std::vector<Connection*> polledConnections;
        while (!stopping) {
            polled.clear();
            polledConnections.clear();
            polled.push_back({wakeFd, POLLIN, 0});
            for (const int fd : options.wakeDescriptors) polled.push_back({fd, POLLIN, 0});
            const std::size_t firstConnection = polled.size() + 1;
            const TimePoint now = Clock::now();
            polled.push_back({now >= acceptPausedUntil ? listener : -1, POLLIN, 0});
            TimePoint wakeBy = now >= acceptPausedUntil ? TimePoint::max() : acceptPausedUntil;
            for (Connection& connection : connections) {
                polled.push_back({connection.fd, interest(connection), 0});
                polledConnections.push_back(&connection);
                wakeBy = std::min(wakeBy, deadline(connection));
            }
            int timeout = -1;
            if (wakeBy != TimePoint::max()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeBy - now);
                timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 60000));
            }
            if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
            if (stopping) break;
            for (std::size_t i = 0; i < firstConnection - 1; ++i) {
                if (polled[i].revents != 0) drainWake(polled[i].fd);
            }
            if (polled[firstConnection - 1].revents & POLLIN) acceptAll();
            for (std::size_t i = 0; i < polledConnections.size(); ++i) {
                Connection& connection = *polledConnections[i];
                const short revents = polled[firstConnection + i].revents;
                if (revents != 0 && !connection.closed) serviceSocket(connection, revents);
            }
            for (Connection& connection : connections) {
                if (!connection.closed) advance(connection);
                if (!connection.closed && Clock::now() >= deadline(connection) &&
                    !waitsForItself(connection))
                    close(connection);
            }
            connections.remove_if([](const Connection& connection) { return connection.closed; });
        }
        for (Connection& connection : connections) close(connection);
        connections.clear();
    }

    static void drainWake(int fd) {
        char bytes[64];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
    }

    static short interest(const Connection& connection) {
        switch (connection.stage) {
            case Stage::Head:
            case Stage::Body:
            case Stage::Lingering:
                return POLLIN;
            case Stage::Deferred:
                return 0;
            case Stage::Writing:
                return POLLOUT;
            case Stage::Streaming:
                return static_cast<short>(POLLIN |
                                          (connection.sent < connection.out.size() ? POLLOUT : 0));
        }
        return 0;
    }

    TimePoint deadline(const Connection& connection) const {
        switch (connection.stage) {
            case Stage::Head:
                return connection.since +
                       (connection.headStarted ? options.headDeadline : options.idleTimeout);
            case Stage::Body:
                return connection.since + options.bodyDeadline;
            case Stage::Deferred:
                return connection.deferredBy;
            case Stage::Writing:
                return connection.lastProgress + options.writeTimeout;
            case Stage::Streaming:
                return connection.sent < connection.out.size()
                           ? connection.lastProgress + options.writeTimeout
                           : connection.streamBy;
            case Stage::Lingering:
                return connection.since + LINGER_TIME;
        }
        return TimePoint::max();
    }

    // A deferred reply, or a stream with nothing left to send, is only asked
    // again when its time comes; everything else past its deadline is given up.
    static bool waitsForItself(const Connection& connection) {
        return connection.stage == Stage::Deferred ||
               (connection.stage == Stage::Streaming && connection.sent >= connection.out.size());
    }

    void acceptAll() {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if ((errno == EMFILE || errno == ENFILE) && closeIdle({})) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    acceptPausedUntil = Clock::now() + ACCEPT_PAUSE;
                return;
            }
            const std::string address = addressText(peer);
            if (perAddress[address] >= options.maxPerAddress && !closeIdle(address)) {
                refuseAtOnce(fd, "too many connections from your address");
                continue;
            }
            if (open >= options.maxConnections && !closeIdle({})) {
                refuseAtOnce(fd, "too many connections");
                continue;
            }
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            if (options.sendBuffer > 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.sendBuffer,
                             sizeof options.sendBuffer);
            }
            sockaddr_storage local{};
            socklen_t localLength = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
            int localPort = 0;
            const std::string localAddress = addressText(local, &localPort);
            Connection& connection = connections.emplace_back();
            connection.fd = fd;
            connection.peer = address;
            connection.local = withPort(localAddress, localPort);
            connection.since = Clock::now();
            ++perAddress[address];
            ++open;
        }
    }

    // Closes the connection that has waited longest for a request (of this
    // address, when one is given); false when none waits.
    bool closeIdle(const std::string& address) {
        Connection* oldest = nullptr;
        for (Connection& connection : connections) {
            if (connection.closed || connection.stage != Stage::Head || connection.headStarted)
                continue;
            if (!address.empty() && connection.peer != address) continue;
            if (oldest == nullptr || connection.since < oldest->since) oldest = &connection;
        }
        if (oldest == nullptr) return false;
        close(*oldest);
        return true;
    }

    void refuseAtOnce(int fd, const std::string& why) {
        HttpResponse response{503, "application/json", refusal(why), {}};
        const std::string text = serialized(response, true);
        [[maybe_unused]] const ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    void serviceSocket(Connection& connection, short revents) {
        if (revents & POLLIN) readSome(connection);
        if (connection.closed) return;
        if (revents & POLLOUT) flush(connection);
        if (connection.closed) return;
        if ((revents & (POLLERR | POLLNVAL)) || ((revents & POLLHUP) && !(revents & POLLIN)))
            close(connection);
    }

    void readSome(Connection& connection) {
        char piece[READ_PIECE];
        const ssize_t got = ::recv(connection.fd, piece, sizeof piece, 0);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close(connection);
            return;
        }
        if (got == 0) return close(connection);
        const auto bytes = static_cast<std::size_t>(got);
        switch (connection.stage) {
            case Stage::Lingering:
                connection.lingered += bytes;
                if (connection.lingered > LINGER_BYTES) close(connection);
                return;
            case Stage::Streaming:
                return;  // nothing more is expected of a stream's client
            case Stage::Head:
                if (!connection.headStarted) {
                    connection.headStarted = true;
                    connection.since = Clock::now();
                }
                [[fallthrough]];
            default:
                connection.in.append(piece, bytes);
                takeInput(connection);
        }
    }

    // What has been read, as far as it goes: the head, then the body, then
    // the handler.
    void takeInput(Connection& connection) {
        if (connection.stage == Stage::Head) {
            // Blank lines between requests are allowed.
            while (connection.in.rfind("\r\n", 0) == 0) connection.in.erase(0, 2);
            const auto end = connection.in.find("\r\n\r\n");
            if (end == std::string::npos || end + 4 > options.headLimit) {
                if (connection.in.size() > options.headLimit || end != std::string::npos)
                    refuse(connection, 431, "the request's head is too large");
                return;
            }
            connection.request = HttpRequest{};
            connection.request.peerAddress = connection.peer;
            connection.request.localAddress = connection.local;
            const auto error = parseRequestHead(std::string_view(connection.in).substr(0, end + 4),
                                                connection.request, connection.framing);
            connection.in.erase(0, end + 4);
            if (error) return refuse(connection, 400, *error);
            const bool hasBody = connection.framing.chunked || connection.framing.length > 0;
            if (auto refused = check(connection.request)) {
                return respond(connection, std::move(*refused), hasBody);
            }
            if (!connection.framing.chunked && connection.framing.length > options.bodyLimit) {
                return refuse(connection, 413,
                              "the body is over " + std::to_string(options.bodyLimit) + " bytes");
            }
            if (hasBody && connection.request.minorVersion == 1 &&
                connection.request.header("expect") == "100-continue") {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                [[maybe_unused]] const ssize_t written =
                    ::send(connection.fd, CONTINUE.data(), CONTINUE.size(), MSG_NOSIGNAL);
            }
            connection.chunked = ChunkedBody{};
            connection.stage = Stage::Body;
            connection.since = Clock::now();
        }
        if (connection.stage != Stage::Body) return;
        std::string& body = connection.request.body;
        if (connection.framing.chunked) {
            std::size_t consumed = 0;
            const auto step =
                connection.chunked.feed(connection.in, consumed, body, options.bodyLimit);
            connection.in.erase(0, consumed);
            if (step == ChunkedBody::Step::TooLarge)
                return refuse(connection, 413,
                              "the body is over " + std::to_string(options.bodyLimit) + " bytes");
            if (step == ChunkedBody::Step::Malformed)
                return refuse(connection, 400, "malformed chunked body");
            if (step == ChunkedBody::Step::NeedMore) return;
        } else {
            const auto missing = static_cast<std::size_t>(connection.framing.length) - body.size();
            const std::size_t take = std::min(missing, connection.in.size());
            body.append(connection.in, 0, take);
            connection.in.erase(0, take);
            if (body.size() < connection.framing.length) return;
        }
        dispatch(connection);
    }

    void dispatch(Connection& connection) {
        HttpReply reply = handler(connection.request);
        if (auto* response = std::get_if<HttpResponse>(&reply)) {
            return respond(connection, std::move(*response), false);
        }
        if (auto* deferred = std::get_if<HttpDeferred>(&reply)) {
            connection.deferred = std::move(*deferred);
            connection.stage = Stage::Deferred;
            advance(connection);
            return;
        }
        HttpStream& stream = std::get<HttpStream>(reply);
        connection.out = serialized(stream.head, false, true);
        connection.sent = 0;
        connection.lastProgress = Clock::now();
        connection.stream = std::move(stream);
        connection.streamBy = Clock::now();
        connection.stage = Stage::Streaming;
        flush(connection);
    }

    // Asks a deferred reply or a stream whether it has something now.
    void advance(Connection& connection) {
        if (connection.stage == Stage::Deferred) {
            connection.deferredBy = TimePoint::max();
            std::optional<HttpResponse> answer = connection.deferred->poll(connection.deferredBy);
            if (!answer) return;
            connection.deferred.reset();
            return respond(connection, std::move(*answer), false);
        }
        if (connection.stage != Stage::Streaming || connection.streamEnding ||
            connection.sent < connection.out.size())
            return;
        std::string data;
        const HttpStream::Turn turn = connection.stream->next(data);
        connection.streamBy = turn.askAgainBy;
        if (!data.empty() || !turn.keepOpen) {
            connection.out = data.empty() ? std::string() : chunk(data);
            connection.sent = 0;
            connection.lastProgress = Clock::now();
            if (!turn.keepOpen) {
                connection.out += "0\r\n\r\n";
                connection.streamEnding = true;
            }
            flush(connection);
        }
    }

    void refuse(Connection& connection, int status, const std::string& why) {
        respond(connection, HttpResponse{status, "application/json", refusal(why), {}}, true);
    }

    // `unreadBody`: the request's body is not read, so the connection cannot
    // carry another request.
    void respond(Connection& connection, HttpResponse response, bool unreadBody) {
        const HttpRequest& request = connection.request;
        const std::string connectionHeader = request.header("connection");
        const bool keepAlive = !unreadBody && request.minorVersion == 1 &&
                               connectionHeader.find("close") == std::string::npos &&
                               ++connection.served < MOST_REQUESTS_PER_CONNECTION;
        connection.closeAfter = !keepAlive;
        connection.out = serialized(response, !keepAlive);
        connection.sent = 0;
        connection.lastProgress = Clock::now();
        connection.stage = Stage::Writing;
        flush(connection);
    }

    std::string serialized(const HttpResponse& response, bool closing, bool chunked = false) const {
        std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           std::string(reasonPhrase(response.status)) + "\r\n";
        for (const auto& [name, value] : options.defaultHeaders)
            text += name + ": " + value + "\r\n";
        if (!response.contentType.empty()) text += "Content-Type: " + response.contentType + "\r\n";
        for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
        text += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                        : "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (closing) text += "Connection: close\r\n";
        text += "\r\n";
        if (!chunked) text += response.body;
        return text;
    }

    void flush(Connection& connection) {
        while (connection.sent < connection.out.size()) {
            const ssize_t written = ::send(connection.fd, connection.out.data() + connection.sent,
                                           connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (written < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return close(connection);
            }
            connection.sent += static_cast<std::size_t>(written);
            connection.lastProgress = Clock::now();
        }
        connection.out.clear();
        connection.sent = 0;
        if (connection.stage == Stage::Streaming) {
            if (connection.streamEnding) linger(connection);
            return;
        }
        if (connection.stage != Stage::Writing) return;
        if (connection.closeAfter) return linger(connection);
        // Ready for the next request, which may have come already.
        connection.stage = Stage::Head;
        connection.headStarted = !connection.in.empty();
        connection.since = Clock::now();
        if (connection.headStarted) takeInput(connection);
    }

    void linger(Connection& connection) {
        ::shutdown(connection.fd, SHUT_WR);
        connection.stage = Stage::Lingering;
        connection.since = Clock::now();
        connection.in.clear();
    }

    void close(Connection& connection) {
        if (connection.closed) return;
        connection.closed = true;
        ::close(connection.fd);
        --open;
        const auto count = perAddress.find(connection.peer);
        if (count != perAddress.end() && --count->second == 0) perAddress.erase(count);
        if (connection.deferred && connection.deferred->abandoned) connection.deferred->abandoned();
        connection.deferred.reset();
        if (connection.stream && connection.stream->closed) connection.stream->closed();
        connection.stream.reset();
    }
};

HttpServer::HttpServer(HttpServerOptions options, HeadCheck check, Handler handler,
                       RefusalBody refusal)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(check), std::move(handler),
                                   std::move(refusal))) {}

HttpServer::~HttpServer() {
    stop();
}

int HttpServer::listen() {
    return impl_->listen();
}

void HttpServer::serve() {
    impl_->thread = std::thread([this] { impl_->run(); });
}

void HttpServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    wake();
    impl_->thread.join();
}

void HttpServer::wake() {
    const std::uint64_t one = 1;
    if (impl_->wakeFd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(impl_->wakeFd, &one, sizeof one);
    }
}

}  // namespace kvtool
