#pragma once
// Values of a room link's parameter text: key="value" or key=value&...
#include <string>
#include <string_view>

// The value of key, or empty. The key is found by case-sensitive substring search, so it
// also matches the end of a longer name. start and end receive the value's byte offsets
// (-1 when absent).
std::string GetUrlParam(std::string_view text, std::string_view key, int* start = nullptr, int* end = nullptr);

struct RoomLinkInfo;

// Reads a room link ("...Function=NewWin&RoomID=..&...") into info. Unless Function is
// exactly "NewWin" the record is left as it was and false returned. Empty SeedIP and
// PeerIP become seedServer, empty SeedPort "26893", PeerPort "26880", RoomName "房间".
bool ParseRoomLink(std::string_view link, RoomLinkInfo& info, const std::string& seedServer);
