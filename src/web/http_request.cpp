#include "web/http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kvtool {

namespace {

// A chunk's size line and the trailer are small; anything longer is not a
// client this server talks to.
constexpr std::size_t LONGEST_CHUNK_LINE = 1024;
constexpr std::size_t LONGEST_TRAILER = 8192;

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool isTokenCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits off one line ending in CRLF; nothing when none is complete.
std::optional<std::string_view> takeLine(std::string_view& text) {
    const auto end = text.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    return line;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return {};
}

std::size_t HttpRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& header) { return header.first == name; }));
}

std::optional<std::string> HttpRequest::parameter(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto end = std::min(rest.find('&'), rest.size());
        const std::string_view pair = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const auto equals = pair.find('=');
        if (percentDecoded(pair.substr(0, equals)) != name) continue;
        return equals == std::string_view::npos ? std::string()
                                                : percentDecoded(pair.substr(equals + 1));
    }
    return std::nullopt;
}

std::string percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
                   hexDigit(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::optional<std::string> parseRequestHead(std::string_view head, HttpRequest& request,
                                            BodyFraming& framing) {
    const auto requestLine = takeLine(head);
    if (!requestLine) return "the request has no request line";
    // METHOD SP TARGET SP HTTP/1.x, nothing more.
    const auto firstSpace = requestLine->find(' ');
    const auto secondSpace = requestLine->find(' ', firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos ||
        requestLine->find(' ', secondSpace + 1) != std::string_view::npos)
        return "malformed request line";
    const std::string_view method = requestLine->substr(0, firstSpace);
    const std::string_view target =
        requestLine->substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::string_view version = requestLine->substr(secondSpace + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenCharacter))
        return "malformed method";
    if (target.empty() || target.front() != '/') return "the target must be a path";
    if (std::any_of(target.begin(), target.end(),
                    [](unsigned char c) { return c <= 0x20 || c >= 0x7f; }))
        return "malformed target";
    if (version == "HTTP/1.1") {
        request.minorVersion = 1;
    } else if (version == "HTTP/1.0") {
        request.minorVersion = 0;
    } else {
        return "only HTTP/1.0 and HTTP/1.1 are spoken here";
    }
    request.method = std::string(method);
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    request.query =
        question == std::string_view::npos ? "" : std::string(target.substr(question + 1));

    while (const auto line = takeLine(head)) {
        if (line->empty()) break;
        if (line->front() == ' ' || line->front() == '\t') return "folded header lines are refused";
        const auto colon = line->find(':');
        if (colon == std::string_view::npos || colon == 0) return "malformed header line";
        const std::string_view name = line->substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), isTokenCharacter))
            return "malformed header name";
        const std::string_view value = trimmed(line->substr(colon + 1));
        if (std::any_of(value.begin(), value.end(),
                        [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; }))
            return "malformed header value";
        request.headers.emplace_back(lowerCase(name), std::string(value));
    }

    // One way to frame the body, said once: a request that a proxy in front
    // could read another way is refused.
    const std::size_t lengths = request.headerCount("content-length");
    const std::size_t codings = request.headerCount("transfer-encoding");
    if (lengths > 1) return "Content-Length is given more than once";
    if (codings > 1) return "Transfer-Encoding is given more than once";
    if (lengths == 1 && codings == 1) return "Content-Length and Transfer-Encoding together";
    framing = {};
    if (codings == 1) {
        if (lowerCase(request.header("transfer-encoding")) != "chunked")
            return "the only transfer coding taken is chunked";
        if (request.minorVersion == 0) return "chunked bodies need HTTP/1.1";
        framing.chunked = true;
    } else if (lengths == 1) {
        const std::string text = request.header("content-length");
        std::uint64_t length = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (text.empty() || error != std::errc{} || end != text.data() + text.size())
            return "Content-Length must be a number";
        framing.length = length;
    }
    return std::nullopt;
}

ChunkedBody::Step ChunkedBody::feed(std::string_view input, std::size_t& consumed,
                                    std::string& body, std::size_t limit) {
    const std::size_t given = input.size();
    const auto done = [&](Step step) {
        consumed = given - input.size();
        return step;
    };
    while (!input.empty()) {
        switch (state_) {
            case State::Size:
            case State::Trailer:
            case State::DataEnd: {
                const auto end = input.find('\n');
                const std::size_t take = end == std::string_view::npos ? input.size() : end + 1;
                line_.append(input.substr(0, take));
                input.remove_prefix(take);
                if (line_.size() > LONGEST_CHUNK_LINE) return done(Step::Malformed);
                if (end == std::string_view::npos) break;
                if (line_.size() < 2 || line_[line_.size() - 2] != '\r')
                    return done(Step::Malformed);
                const std::string line = line_.substr(0, line_.size() - 2);
                line_.clear();
                if (state_ == State::DataEnd) {
                    if (!line.empty()) return done(Step::Malformed);
                    state_ = State::Size;
                } else if (state_ == State::Trailer) {
                    trailerBytes_ += line.size() + 2;
                    if (trailerBytes_ > LONGEST_TRAILER) return done(Step::Malformed);
                    if (line.empty()) return done(Step::Done);
                } else {
                    // HEX [; extension]
                    const std::string_view digits =
                        std::string_view(line).substr(0, line.find(';'));
                    std::uint64_t size = 0;
                    if (digits.empty() || digits.size() > 15) return done(Step::Malformed);
                    for (const char c : digits) {
                        const int digit = hexDigit(c);
                        if (digit < 0) return done(Step::Malformed);
                        size = size * 16 + static_cast<std::uint64_t>(digit);
                    }
                    if (size > limit - std::min(limit, body.size())) return done(Step::TooLarge);
                    remaining_ = size;
                    state_ = size == 0 ? State::Trailer : State::Data;
                }
                break;
            }
            case State::Data: {
                const auto take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
                body.append(input.substr(0, take));
                input.remove_prefix(take);
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::DataEnd;
                break;
            }
        }
    }
    return done(Step::NeedMore);
}

}  // namespace kvtool
