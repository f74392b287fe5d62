#include "scpi/scpi_server.h"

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
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/setup_failure.h"
#include "scpi/scpi_session.h"

namespace kvtool {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr std::size_t READ_PIECE = 16384;
// A client whose messages the loop has not taken yet is not read further.
constexpr std::size_t INBOX_MESSAGES = 256;
constexpr int SEND_BUFFER = 64 * 1024;

std::string peerText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                    sizeof text);
        return text;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        return text;
    }
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return text;
}

struct Prefix {
    int family = 0;
    unsigned char bytes[16] = {};
    int bits = 0;
};

bool parsePrefix(const std::string& text, Prefix& prefix) {
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    if (::inet_pton(AF_INET, address.c_str(), prefix.bytes) == 1) {
        prefix.family = AF_INET;
        prefix.bits = 32;
    } else if (::inet_pton(AF_INET6, address.c_str(), prefix.bytes) == 1) {
        prefix.family = AF_INET6;
        prefix.bits = 128;
    } else {
        return false;
    }
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        const int value = std::stoi(bits);
        if (value > prefix.bits) return false;
        prefix.bits = value;
    }
    return true;
}

void wakeUp(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(fd, &count, sizeof count);
}

}  // namespace

bool validAddressPrefix(const std::string& prefix) {
    Prefix parsed;
    return parsePrefix(prefix, parsed);
}

bool addressAllowed(const std::string& address, const std::vector<std::string>& prefixes) {
    Prefix peer;
    if (!parsePrefix(address, peer)) return false;
    for (const std::string& text : prefixes) {
        Prefix prefix;
        if (!parsePrefix(text, prefix) || prefix.family != peer.family) continue;
        bool same = true;
        for (int bit = 0; bit < prefix.bits && same; ++bit) {
            const int mask = 0x80 >> (bit % 8);
            same = (prefix.bytes[bit / 8] & mask) == (peer.bytes[bit / 8] & mask);
        }
        if (same) return true;
    }
    return false;
}

struct ScpiServer::Impl {
    // What the server's thread and the loop share of one client.
    struct Client {
        explicit Client(ScpiInstrument& instrument) : session(instrument) {}
        std::mutex mutex;
        std::deque<std::string> inbox;   // messages for the loop
        std::string outbox;              // responses for the socket
        std::vector<std::string> notes;  // "unterminated:...", "long", "dropped"
        bool gone = false;
        std::size_t unsent = 0;  // of the responses handed to the socket
        ScpiSession session;     // the loop's alone
    };

    struct Connection {
        int fd = -1;
        std::string peer;
        std::shared_ptr<Client> client;
        std::string in;
        bool skippingLong = false;
        TimePoint partialSince;
        std::string out;
        std::size_t sent = 0;
        std::deque<std::size_t> responseEnds;  // offsets in out
        TimePoint lastProgress;
        bool closed = false;
    };

    ScpiServerOptions options;
    ScpiInstrument& instrument;
    int listener = -1;
    int serverWake = -1;  // the loop has responses; stop
    int loopWake = -1;    // messages wait
    int boundPort = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::list<Connection> connections;  // the server thread's
    mutable std::mutex clientsMutex;
    std::vector<std::shared_ptr<Client>> clients;  // for the loop

    Impl(ScpiServerOptions options, ScpiInstrument& instrument)
        : options(std::move(options)), instrument(instrument) {}

    ~Impl() {
        for (Connection& c : connections)
            if (c.fd >= 0) ::close(c.fd);
        if (listener >= 0) ::close(listener);
        if (serverWake >= 0) ::close(serverWake);
        if (loopWake >= 0) ::close(loopWake);
    }

    void report(const std::string& text) const {
        if (options.report) options.report(text);
    }

    std::string where() const {
        const bool v6 = options.host.find(':') != std::string::npos;
        return (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(boundPort);
    }

    int listen() {
        serverWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        loopWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (serverWake < 0 || loopWake < 0)
            throw SetupFailure{{std::string("cannot serve SCPI: ") + std::strerror(errno)}};
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(options.port);
        boundPort = options.port;
        if (const int error = ::getaddrinfo(options.host.c_str(), service.c_str(), &hints, &found);
            error != 0) {
            throw SetupFailure{
                {"cannot listen for SCPI on " + where() + ": " + ::gai_strerror(error)}};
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
            if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
                why = std::strerror(errno);
                ::close(fd);
                continue;
            }
            listener = fd;
        }
        ::freeaddrinfo(found);
        if (listener < 0) throw SetupFailure{{"cannot listen for SCPI on " + where() + ": " + why}};
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
        boundPort =
            ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
        return boundPort;
    }

    void accept() {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            const std::string address = peerText(peer);
            if (!options.allow.empty() && !addressAllowed(address, options.allow)) {
                report("SCPI connection from " + address + " refused: not in --scpi-allow");
                ::close(fd);
                continue;
            }
            if (connections.size() >= options.maxClients) {
                report("SCPI connection from " + address + " refused: " +
                       std::to_string(options.maxClients) + " clients are connected");
                ::close(fd);
                continue;
            }
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // A bounded send buffer: a client that stops reading shows as no
            // progress soon, not after megabytes.
            const int sendBuffer = SEND_BUFFER;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            Connection connection;
            connection.fd = fd;
            connection.peer = address;
            connection.client = std::make_shared<Client>(instrument);
            connection.lastProgress = Clock::now();
            {
                const std::lock_guard lock(clientsMutex);
                clients.push_back(connection.client);
            }
            connections.push_back(std::move(connection));
        }
    }

    void note(Connection& c, std::string text) {
        {
            const std::lock_guard lock(c.client->mutex);
            c.client->notes.push_back(std::move(text));
        }
        wakeUp(loopWake);
    }

    // The responses not yet begun are dropped for the new message.
    void dropUnread(Connection& c) {
        while (!c.responseEnds.empty() && c.responseEnds.front() <= c.sent)
            c.responseEnds.pop_front();
        if (c.responseEnds.size() < 2) return;
        c.out.resize(c.responseEnds.front());
        c.responseEnds.resize(1);
        note(c, "dropped");
    }

    void readFrom(Connection& c) {
        char piece[READ_PIECE];
        const ssize_t got = ::recv(c.fd, piece, sizeof piece, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            c.closed = true;
            return;
        }
        if (got < 0) return;
        bool queued = false;
        for (ssize_t i = 0; i < got; ++i) {
            const char byte = piece[i];
            if (byte == '\n') {
                if (c.skippingLong) {
                    c.skippingLong = false;
                    continue;
                }
                std::string message = std::move(c.in);
                c.in.clear();
                if (!message.empty() && message.back() == '\r') message.pop_back();
                if (c.out.size() - c.sent > options.unreadLimit) dropUnread(c);
                const std::lock_guard lock(c.client->mutex);
                c.client->inbox.push_back(std::move(message));
                queued = true;
                continue;
            }
            if (c.skippingLong) continue;
            if (c.in.empty()) c.partialSince = Clock::now();
            if (c.in.size() >= options.messageLimit) {
                c.in.clear();
                c.skippingLong = true;
                note(c, "long");
                continue;
            }
            c.in.push_back(byte);
        }
        if (queued) wakeUp(loopWake);
    }

    void writeTo(Connection& c) {
        while (c.sent < c.out.size()) {
            const ssize_t put =
                ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (put < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR) continue;
                c.closed = true;
                return;
            }
            c.sent += static_cast<std::size_t>(put);
            c.lastProgress = Clock::now();
        }
        c.out.clear();
        c.sent = 0;
        c.responseEnds.clear();
    }

    void collect(Connection& c) {
        std::string more;
        {
            const std::lock_guard lock(c.client->mutex);
            more.swap(c.client->outbox);
        }
        if (more.empty()) return;
        if (c.out.size() == c.sent) c.lastProgress = Clock::now();
        // Each response message ends in LF; the last one of the batch does.
        std::size_t at = 0;
        while (at < more.size()) {
            const std::size_t end = more.find('\n', at);
            if (end == std::string::npos) break;
            c.responseEnds.push_back(c.out.size() + end + 1);
            at = end + 1;
        }
        c.out += more;
    }

    void close(Connection& c) {
        ::close(c.fd);
        c.fd = -1;
        const std::lock_guard lock(c.client->mutex);
        c.client->gone = true;
    }

    void run() {
        std::vector<pollfd> polled;
        while (!stopping.load()) {
            polled.clear();
            polled.push_back({listener, POLLIN, 0});
            polled.push_back({serverWake, POLLIN, 0});
            const TimePoint now = Clock::now();
            TimePoint next = TimePoint::max();
            for (Connection& c : connections) {
                short events = 0;
                std::size_t waiting = 0;
                {
                    const std::lock_guard lock(c.client->mutex);
                    waiting = c.client->inbox.size();
                }
                if (waiting < INBOX_MESSAGES) events |= POLLIN;
                if (c.sent < c.out.size()) {
                    events |= POLLOUT;
                    next = std::min(next, c.lastProgress + options.writeTimeout);
                }
                if (!c.in.empty() && !c.skippingLong)
                    next = std::min(next, c.partialSince + options.unterminatedTimeout);
                polled.push_back({c.fd, events, 0});
            }
            int timeout = -1;
            if (next != TimePoint::max()) {
                timeout = static_cast<int>(std::clamp<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1,
                    0, 60000));
            }
            if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
            if (polled[1].revents != 0) drain(serverWake);
            if (polled[0].revents != 0) accept();
            std::size_t index = 2;
            const TimePoint after = Clock::now();
            for (auto it = connections.begin(); it != connections.end();) {
                Connection& c = *it;
                const short revents =
                    index < polled.size() && polled[index].fd == c.fd ? polled[index++].revents : 0;
                if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) readFrom(c);
                collect(c);
                if (!c.closed) writeTo(c);
                {
                    const std::lock_guard lock(c.client->mutex);
                    c.client->unsent = c.out.size() - c.sent;
                }
                if (!c.closed && c.sent < c.out.size() &&
                    after - c.lastProgress >= options.writeTimeout) {
                    report("SCPI client " + c.peer + " dropped: it stopped reading its responses");
                    c.closed = true;
                }
                if (!c.closed && !c.in.empty() && !c.skippingLong &&
                    after - c.partialSince >= options.unterminatedTimeout) {
                    note(c, "unterminated:" + c.in);
                    c.in.clear();
                }
                if (c.closed) {
                    close(c);
                    it = connections.erase(it);
                    continue;
                }
                ++it;
            }
        }
    }

    void work() {
        std::vector<std::shared_ptr<Client>> now;
        {
            const std::lock_guard lock(clientsMutex);
            clients.erase(std::remove_if(clients.begin(), clients.end(),
                                         [](const std::shared_ptr<Client>& c) {
                                             const std::lock_guard inner(c->mutex);
                                             return c->gone;
                                         }),
                          clients.end());
            now = clients;
        }
        // One message a client a pass, so that a client with much to do (or
        // one that floods) takes its turn with the others.
        bool answered = false;
        bool more = false;
        for (const std::shared_ptr<Client>& client : now) {
            std::deque<std::string> messages;
            std::vector<std::string> notes;
            {
                const std::lock_guard lock(client->mutex);
                if (client->gone) continue;
                // A client that does not read its responses gets no more of
                // the line's time until it does (or is dropped).
                const bool reading = client->unsent + client->outbox.size() <= options.unreadLimit;
                if (reading && !client->session.waiting() && !client->inbox.empty()) {
                    messages.push_back(std::move(client->inbox.front()));
                    client->inbox.pop_front();
                }
                more = more || (reading && !client->inbox.empty());
                notes.swap(client->notes);
            }
            for (const std::string& text : notes) {
                if (text == "long")
                    client->session.tooLong(options.messageLimit);
                else if (text == "dropped")
                    client->session.responsesDropped();
                else
                    client->session.unterminated(std::string_view(text).substr(13));
            }
            for (std::string& message : messages) client->session.receive(std::move(message));
            std::string replies;
            client->session.work(replies);
            if (!replies.empty()) {
                const std::lock_guard lock(client->mutex);
                client->outbox += replies;
                answered = true;
            }
        }
        if (answered) wakeUp(serverWake);
        if (more) wakeUp(loopWake);
    }

    bool hasWaiting() const {
        const std::lock_guard lock(clientsMutex);
        for (const auto& client : clients) {
            const std::lock_guard inner(client->mutex);
            if (!client->inbox.empty()) return true;
        }
        return false;
    }

    void readingTaken(double volts) {
        const std::lock_guard lock(clientsMutex);
        for (const auto& client : clients) client->session.readingTaken(volts);
    }
};

ScpiServer::ScpiServer(ScpiServerOptions options, ScpiInstrument& instrument)
    : impl_(std::make_unique<Impl>(std::move(options), instrument)) {}

ScpiServer::~ScpiServer() {
    stop();
}

int ScpiServer::listen() {
    return impl_->listen();
}

void ScpiServer::serve() {
    impl_->thread = std::thread([this] { impl_->run(); });
}

void ScpiServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    wakeUp(impl_->serverWake);
    impl_->thread.join();
}

std::string ScpiServer::address() const {
    return impl_->where();
}

int ScpiServer::wakeDescriptor() const {
    return impl_->loopWake;
}

void ScpiServer::clearWake() {
    drain(impl_->loopWake);
}

bool ScpiServer::hasWaiting() const {
    return impl_->hasWaiting();
}

void ScpiServer::work() {
    impl_->work();
}

void ScpiServer::readingTaken(double volts) {
    impl_->readingTaken(volts);
}

}  // namespace kvtool
