// A client that writes HTTP as bytes, for tests of what a server does with
// requests no library would send: split heads, endless chunks, two lengths,
// a head a byte at a time, a connection from another loopback address.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kvtool {

struct RawHttpResponse {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;  // by Content-Length
};

class RawHttpClient {
  public:
    // Connects to 127.0.0.1:port from `source` (any 127.x.y.z).
    explicit RawHttpClient(int port, const std::string& source = "127.0.0.1");
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // false once the server has closed (or reset) the connection.
    bool send(std::string_view bytes);
    // The next whole response, or nothing when the connection ends or the
    // time runs out first.
    std::optional<RawHttpResponse> response(std::chrono::milliseconds timeout);
    // True when the server ends the connection within the time.
    bool closedWithin(std::chrono::milliseconds timeout);

  private:
    // Reads what comes within the time; false when the connection ended.
    bool readSome(std::chrono::milliseconds timeout);
    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

}  // namespace kvtool
