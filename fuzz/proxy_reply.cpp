// The HTTP proxy's reply to a CONNECT request, read up to the end of its header. The first
// byte sets the size of the pieces the reply arrives in; collected piece by piece, as the
// tunnel connector reads it into its 256-byte buffer, the end found is the one a single
// scan of the whole buffer finds, lies in bounds and ends the header.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzCheck.h"
#include "net/tunnel/HTTPS_Tunnel_Connector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int32_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    const int32_t cap = HTTPS_Tunnel_Connector::kReplyBufferSize;
    const int32_t total = size < size_t(cap) ? int32_t(size) : cap;

    HTTPS_Tunnel_Connector::Reply_Scan whole = HTTPS_Tunnel_Connector::scan_reply(data, total, 0);
    if (whole.end >= 0) {
        FUZZ_CHECK(whole.end >= 12 && whole.end + 4 <= total, "the end lies in the reply");
        FUZZ_CHECK(std::memcmp(data + whole.end, "\r\n\r\n", 4) == 0, "the end is an empty line");
        const bool ok = std::memcmp(data + 9, "200", 3) == 0;
        const bool auth = std::memcmp(data + 9, "407", 3) == 0;
        FUZZ_CHECK(whole.status == (ok ? 200 : auth ? 407 : 0), "the status is bytes 9 to 11");
    } else {
        FUZZ_CHECK(whole.status == 0, "no status without an end");
    }

    // Piece by piece, scanning only what may hold a new end.
    int32_t length = 0, scanned = 0, found = -1;
    while (length < total && found < 0) {
        length += piece < total - length ? piece : total - length;
        HTTPS_Tunnel_Connector::Reply_Scan scan = HTTPS_Tunnel_Connector::scan_reply(data, length, scanned);
        if (scan.end >= 0) {
            found = scan.end;
            break;
        }
        if (length > 3 && length - 3 > scanned) scanned = length - 3;
    }
    FUZZ_CHECK(found == whole.end, "pieces find the same end");
    return 0;
}
