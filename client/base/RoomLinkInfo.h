#pragma once
// The parameters of one room link, as a hall page or the command line gives them.
#include <string>

struct RoomLinkInfo {
    std::string RoomID;
    std::string UserID;
    std::string AuthID;
    std::string AGIP;
    std::string AGPort;
    std::string RoomType;
    std::string SeedIP;
    std::string SeedPort;
    std::string PeerIP;
    std::string PeerPort;
    std::string RoomName = "房间";
};
