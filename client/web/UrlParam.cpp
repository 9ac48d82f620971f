/*
 * Extracts parameter values from link text by plain substring search, first as key="value" and
 * then as key=value ended by &, and fills a room record from these values with defaults for
 * missing fields.
 */
#include "client/web/UrlParam.h"

#include "client/base/RoomLinkInfo.h"

std::string GetUrlParam(std::string_view text, std::string_view key, int* start, int* end) {
    // Reports the offsets and returns the text between them.
    auto result = [&](size_t b, size_t e) {
        if (start) *start = static_cast<int>(b);
        if (end) *end = static_cast<int>(e);
        return std::string(text.substr(b, e - b));
    };
    if (start) *start = -1;
    if (end) *end = -1;
    if (key.empty()) return {};

    // The quoted form wins when both forms appear: key="a b" yields a b, up to the next quote.
    std::string quoted = std::string(key) + "=\"";
    size_t at = text.find(quoted);
    if (at != std::string_view::npos) {
        size_t b = at + quoted.size();
        size_t e = text.find('"', b);
        return result(b, e == std::string_view::npos ? text.size() : e);  // no closing quote: the rest
    }
    std::string plain = std::string(key) + "=";
    at = text.find(plain);
    if (at == std::string_view::npos) return {};
    size_t b = at + plain.size();
    // Worked example: in "a=1&b=2/", key a yields "1" at offsets 2 to 3, and key b runs to the
    // end, drops the trailing slash and yields "2".
    size_t e = text.find('&', at);
    // An & inside the key itself would come before the value, so e is clamped to b and the value
    // is empty instead of a negative span.
    if (e != std::string_view::npos && e < b) e = b;
    if (e == std::string_view::npos) {
        e = text.size();
        if (e > b && text[e - 1] == '/') --e;
    }
    return result(b, e);
}

bool ParseRoomLink(std::string_view link, RoomLinkInfo& info, const std::string& seedServer) {
    // No field is touched unless Function matches; after that, missing fields are read as empty,
    // and the lines below fill some of them.
    if (GetUrlParam(link, "Function") != "NewWin") return false;
    info.UserID = GetUrlParam(link, "UserID");
    info.AuthID = GetUrlParam(link, "AuthID");
    info.RoomID = GetUrlParam(link, "RoomID");
    info.RoomType = GetUrlParam(link, "RoomType");
    info.AGIP = GetUrlParam(link, "AGIP");
    info.AGPort = GetUrlParam(link, "AGPort");
    info.SeedIP = GetUrlParam(link, "SeedIP");
    info.SeedPort = GetUrlParam(link, "SeedPort");
    info.PeerIP = GetUrlParam(link, "PeerIP");
    info.PeerPort = GetUrlParam(link, "PeerPort");
    info.RoomName = GetUrlParam(link, "RoomName");
    if (info.SeedIP.empty()) info.SeedIP = seedServer;
    if (info.SeedPort.empty()) info.SeedPort = "26893";
    if (info.PeerIP.empty()) info.PeerIP = seedServer;
    if (info.PeerPort.empty()) info.PeerPort = "26880";
    if (info.RoomName.empty()) info.RoomName = "房间";
    return true;
}
