#pragma once
// The commands a page sends through "tavmc://" links: "Function=SYSTEM_TAVCLIENT_CLOSE",
// "SYSTEM_TAVCLIENT_MAX", "SYSTEM_PLAY_SONG" (Musicid, MusicName) and
// "SYSTEM_TAVDOWNLOAD_DELETE" (Musicid).
#include <string>

#include "client/web/UrlParam.h"

class CVelaHtmlEx {
public:
    virtual ~CVelaHtmlEx() = default;
    virtual void OnClientIdle() = 0;
    virtual void OnClientMax(int a, int b) = 0;
    virtual void OnPlaySong(const std::string& musicId, const std::string& musicName) = 0;
    virtual void OnDeleteSong(const std::string& musicId) = 0;
    virtual void OnClientClose() = 0;

    // False unless the link begins with "tavmc://"; otherwise the command is dispatched.
    bool ParseClientUrl(const std::string& url) {
        if (url.rfind("tavmc://", 0) != 0) return false;
        return DispatchClientCommand(url.substr(8));
    }
    bool DispatchClientCommand(const std::string& text) {
        std::string function = GetUrlParam(text, "Function");
        if (function == "SYSTEM_TAVCLIENT_CLOSE") {
            OnClientClose();
        } else if (function == "SYSTEM_TAVCLIENT_MAX") {
            OnClientMax(0, 0);
        } else if (function == "SYSTEM_PLAY_SONG") {
            OnPlaySong(GetUrlParam(text, "Musicid"), GetUrlParam(text, "MusicName"));
        } else if (function == "SYSTEM_TAVDOWNLOAD_DELETE") {
            OnDeleteSong(GetUrlParam(text, "Musicid"));
        }
        return true;
    }
};
