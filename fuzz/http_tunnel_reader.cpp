// The bytes an HTTP tunnel leg delivers: POST bodies of a fixed length with a header after
// each, or one response header and then the stream. The first byte picks the body length
// (0: a response header first) and the size of the pieces the bytes arrive in; read piece by
// piece, the stream data is what one read of the whole gives, and never more than was fed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "net/tunnel/HTTP_Tunnel_Connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t body = data[0] & 0x0F;  // 0, or a short body to cross its end often
    const size_t piece = 1 + (data[0] >> 4) * 7;
    ++data;
    --size;
    HTTP_Tunnel_Reader whole(body, body == 0);
    std::string all;
    bool ok_whole = whole.feed(data, size, all);
    HTTP_Tunnel_Reader pieces(body, body == 0);
    std::string parts;
    bool ok_pieces = true;
    for (size_t at = 0; at < size && ok_pieces; at += piece)
        ok_pieces = pieces.feed(data + at, size - at < piece ? size - at : piece, parts);
    FUZZ_CHECK(ok_whole == ok_pieces, "pieces fail where the whole fails");
    FUZZ_CHECK(all == parts, "pieces give the same stream data");
    FUZZ_CHECK(all.size() <= size, "no more data than bytes");
    if (body) FUZZ_CHECK(whole.body_received() <= body, "a body never passes its length");
    return 0;
}
