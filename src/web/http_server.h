// A small HTTP/1.1 server on one thread of its own that multiplexes every
// connection with poll(), so that no client, idle or slow, holds a thread
// that others need. Every stage of a request has a deadline of its own (the
// whole head, the whole body, each write), bodies are bounded however they
// are framed, and connections are limited per client address and in all,
// idle keep-alive connections giving way to new ones.
//
// Handlers run on the server's thread and must not block: an answer that
// has to wait (for the program's loop) is a deferred reply, polled whenever
// the server wakes; a stream is a producer asked for more whenever the
// connection can take it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "web/http_request.h"

namespace kvtool {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    HttpHeaders headers;
};

// An answer that comes later: `poll` is asked whenever the server wakes
// until it gives one, and sets by when it must be asked again even if
// nothing wakes the server; `abandoned` runs when the connection ends first.
struct HttpDeferred {
    std::function<std::optional<HttpResponse>(std::chrono::steady_clock::time_point& askAgainBy)>
        poll;
    std::function<void()> abandoned;
};

// A response of unknown length, sent in chunks. `next` appends what is to
// be sent now (nothing is fine) and says until when it may rest before it
// is asked again; it is also asked whenever the server is woken. false ends
// the stream. `closed` runs once when the stream ends, however it ends.
struct HttpStream {
    struct Turn {
        bool keepOpen = true;
        std::chrono::steady_clock::time_point askAgainBy =
            std::chrono::steady_clock::time_point::max();
    };
    HttpResponse head;  // status, type and headers; the body is ignored
    std::function<Turn(std::string& out)> next;
    std::function<void()> closed;
};

using HttpReply = std::variant<HttpResponse, HttpDeferred, HttpStream>;

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::size_t headLimit = 8192;
    std::size_t bodyLimit = 4096;
    // From the request's first byte to the end of its head, and from there
    // to the end of its body.
    std::chrono::milliseconds headDeadline{10000};
    std::chrono::milliseconds bodyDeadline{5000};
    // A connection with no request under way is closed after this, or at
    // once when a new connection needs its room.
    std::chrono::milliseconds idleTimeout{15000};
    // A response that makes no progress for this long is given up with its
    // connection (a client that stopped reading).
    std::chrono::milliseconds writeTimeout{5000};
    std::size_t maxConnections = 512;
    std::size_t maxPerAddress = 32;
    int sendBuffer = 0;  // SO_SNDBUF of each connection; 0: the system's
    HttpHeaders defaultHeaders;
    // Descriptors whose readability wakes the server (deferred replies and
    // streams are asked again); the server only reads them empty.
    std::vector<int> wakeDescriptors;
};

class HttpServer {
  public:
    // Refuses at once from the head (before any body is read), or lets the
    // request go on: nothing.
    using HeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
    using Handler = std::function<HttpReply(const HttpRequest&)>;
    // The JSON body of a refusal the server makes itself (413, 400, 503 ...).
    using RefusalBody = std::function<std::string(const std::string& why)>;

    HttpServer(HttpServerOptions options, HeadCheck check, Handler handler, RefusalBody refusal);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; returns the port. Throws SetupFailure with the
    // reason when it cannot.
    int listen();
    // Serves on its own thread from now on.
    void serve();
    // Ends every connection and the thread; safe to call more than once.
    void stop();
    // Makes the server ask its deferred replies and streams again.
    void wake();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvtool
