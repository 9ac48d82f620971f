// Room links from the command line and the web hall, and the "tavmc://" commands a page
// sends, read as their callers read them.
// Promise: only a NewWin link is read, its room id is the link's and the defaults fill the
// empty fields; a refused link leaves the record alone; only "tavmc://" texts are page
// commands, and any text is at most one command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/RoomLinkInfo.h"
#include "client/web/UrlParam.h"
#include "client/web/VelaHtmlEx.h"
#include "fuzz/FuzzCheck.h"

namespace {

// Counts the commands dispatched; a page link is at most one command.
class Commands : public CVelaHtmlEx {
public:
    void OnClientIdle() override { ++calls; }
    void OnClientMax(int, int) override { ++calls; }
    void OnPlaySong(const std::string&, const std::string&) override { ++calls; }
    void OnDeleteSong(const std::string&) override { ++calls; }
    void OnClientClose() override { ++calls; }
    int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    RoomLinkInfo info;
    info.RoomID = "unchanged";
    const bool newWin = GetUrlParam(text, "Function") == "NewWin";
    const bool parsed = ParseRoomLink(text, info, "seed.example");
    FUZZ_CHECK(parsed == newWin, "only a NewWin link is read");
    if (parsed) {
        FUZZ_CHECK(!info.SeedIP.empty() && !info.SeedPort.empty() && !info.PeerIP.empty() &&
                       !info.PeerPort.empty() && !info.RoomName.empty(),
                   "the defaults fill the empty fields");
        FUZZ_CHECK(info.RoomID == GetUrlParam(text, "RoomID"), "the room id is the link's");
    } else {
        FUZZ_CHECK(info.RoomID == "unchanged", "a refused link leaves the record alone");
    }

    Commands page;
    const bool client = page.ParseClientUrl(text);
    FUZZ_CHECK(client == (text.rfind("tavmc://", 0) == 0), "only tavmc:// links are commands");
    FUZZ_CHECK(page.calls <= 1, "a link is at most one command");
    Commands direct;
    FUZZ_CHECK(direct.DispatchClientCommand(text), "a command text is always taken");
    FUZZ_CHECK(direct.calls <= 1, "a command text is at most one command");
    return 0;
}
