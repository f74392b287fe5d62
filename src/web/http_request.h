// One HTTP/1.1 request as the dashboard's server reads it: the head parsed
// strictly (anything ambiguous is refused, never guessed at) and a chunked
// body decoded piece by piece within a limit, so that no body is ever held
// beyond the limit, however it is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvtool {

struct HttpRequest {
    std::string method;
    std::string path;   // the target before '?', as sent
    std::string query;  // after '?', as sent
    int minorVersion = 1;
    // Names in lower case, in the order sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The client's address, and this server's address:port as it connected.
    std::string peerAddress;
    std::string localAddress;

    // The first value of a header (name in lower case), empty when absent.
    std::string header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
    // A query parameter, percent-decoded; nothing when absent.
    std::optional<std::string> parameter(std::string_view name) const;
};

// How the body of a parsed head is framed.
struct BodyFraming {
    bool chunked = false;
    std::uint64_t length = 0;  // when not chunked
};

// Parses a head up to its blank line (which `head` ends with). Returns why
// it is refused, or nothing. Two Content-Length headers, one that is not a
// number, Content-Length beside chunked, a transfer coding other than
// chunked, header lines folded or without a colon are refused.
std::optional<std::string> parseRequestHead(std::string_view head, HttpRequest& request,
                                            BodyFraming& framing);

// A chunked body, decoded from the bytes as they come.
class ChunkedBody {
  public:
    enum class Step { NeedMore, Done, Malformed, TooLarge };
    // Takes what it can of `input` (`consumed` says how much) and appends
    // the data to `body`; TooLarge as soon as a chunk's size would carry
    // the body beyond `limit`, before its data is read.
    Step feed(std::string_view input, std::size_t& consumed, std::string& body, std::size_t limit);

  private:
    enum class State { Size, Data, DataEnd, Trailer };
    State state_ = State::Size;
    std::string line_;
    std::uint64_t remaining_ = 0;
    std::size_t trailerBytes_ = 0;
};

// "%41b+c" -> "Ab c".
std::string percentDecoded(std::string_view text);

}  // namespace kvtool
