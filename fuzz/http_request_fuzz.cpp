// The dashboard's request reader on any bytes a client can send: the head
// parser and the chunked body decoder. The first byte picks the body limit
// and how the body's bytes are cut into reads; the head runs to the first
// blank line. It never crashes, never holds a body beyond the limit, and the
// body it decodes does not depend on how the bytes were cut into reads.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_console.h"
#include "web/http_request.h"

using kvtool::fuzz::require;

namespace {

struct Decoded {
    kvtool::ChunkedBody::Step step = kvtool::ChunkedBody::Step::NeedMore;
    std::string body;
    std::size_t consumed = 0;
};

// Feeds `input` in reads of at most `piece` bytes, as the server's reads
// would hand them over, until the decoder stops taking bytes.
Decoded decodeInPieces(std::string_view input, std::size_t piece, std::size_t limit) {
    kvtool::ChunkedBody decoder;
    Decoded result;
    std::string pending;
    std::size_t offered = 0;
    while (true) {
        const std::size_t more = std::min(piece, input.size() - offered);
        pending.append(input.substr(offered, more));
        offered += more;
        std::size_t consumed = 0;
        result.step = decoder.feed(pending, consumed, result.body, limit);
        require(consumed <= pending.size());
        require(result.body.size() <= limit);
        result.consumed += consumed;
        pending.erase(0, consumed);
        if (result.step != kvtool::ChunkedBody::Step::NeedMore) break;
        if (offered == input.size()) break;
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t limit = static_cast<std::size_t>(data[0] & 0x3f) * 16;
    const std::size_t piece = 1 + (data[0] >> 6) * 7;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd != std::string_view::npos) {
        kvtool::HttpRequest request;
        kvtool::BodyFraming framing;
        const auto refusal =
            kvtool::parseRequestHead(bytes.substr(0, headEnd + 4), request, framing);
        if (!refusal) {
            require(!request.method.empty());
            for (const auto& header : request.headers) {
                require(std::none_of(header.first.begin(), header.first.end(),
                                     [](unsigned char c) { return std::isupper(c) != 0; }));
            }
            require(request.headerCount("content-length") <= 1);
            if (framing.chunked) require(framing.length == 0);
            (void)request.parameter("band");
        }
    }
    (void)kvtool::percentDecoded(bytes);

    // The same body whole and in small reads gives the same outcome.
    const std::string_view body =
        headEnd == std::string_view::npos ? bytes : bytes.substr(headEnd + 4);
    const Decoded whole = decodeInPieces(body, body.size() + 1, limit);
    const Decoded cut = decodeInPieces(body, piece, limit);
    require(whole.step == cut.step);
    if (whole.step == kvtool::ChunkedBody::Step::Done) {
        require(whole.body == cut.body);
        require(whole.consumed == cut.consumed);
    }
    return 0;
}
