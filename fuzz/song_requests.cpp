// Song requests as the song page (through the song-request window) and the room movie hand
// them to the running download manager. Each line of the input is one call: "D" and a
// music-list text for DownloadMusicFile, "X" for DeleteMusicFile, "S" for StopMusicFile; "R"
// ends the manager and starts a new one (the client restarts), "W" lets the worker run a few
// passes. Downloads go to a port of this machine where nothing listens.
// Promise: after every call the list reads, names each song once and holds every song that an
// accepted request asked for since the last accepted delete of it. A call refused (false) only
// for a text that does not parse, an id no song archive has, or a song the list cannot keep
// as it is (a text UTF-16 and XML cannot carry, a whitespace-only text beside other nodes;
// judged here apart from the list's code), and it leaves the songs as they were;
// an accepted call changes exactly the songs it names (a new song is stored as it was asked
// for, its status queued and its address completed). A new start reads back every song the
// last run had, exactly. Nothing outside "Music2/" changes, and "Music2/" holds only the
// list, its copy, "Play/" and the archive, partial and record files of valid ids.
// Each input starts the manager's worker and download threads (see download_resume.cpp on
// threads), so campaigns run in fork mode.
// Campaign: -fork=1
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/room/DownLoadFileManager.h"
#include "client/room/MusicList.h"
#include "fuzz/FolderSnapshot.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/SongListCheck.h"
#include "platform/Q507Zip.h"

namespace fs = std::filesystem;

namespace {

// Nothing listens on port 1: a download's request fails at once, on this machine.
const char kServer[] = "http://127.0.0.1:1";
constexpr size_t kMostCalls = 32;
// The worker's pause: short, yet long enough that the calls do not wait long on its lock.
constexpr int kPassPauseMs = 5;

fs::path g_root;

// Everything under the installation folder but "Music2/".
tav_fuzz::Snapshot OutsideOf(const fs::path& root) {
    tav_fuzz::Snapshot all = tav_fuzz::Take(root);
    std::erase_if(all, [](const auto& entry) { return entry.first == "Music2" || entry.first.rfind("Music2/", 0) == 0; });
    return all;
}

const tav_fuzz::Snapshot& Outside() {
    static const tav_fuzz::Snapshot before = [] {
        g_root = tav_fuzz::MakeProcessFolder("fuzzsongs");
        ::setenv("TAV_INSTALL_DIR", g_root.c_str(), 1);
        ::setenv("no_proxy", "127.0.0.1", 1);  // a proxy of the environment is no part of this
        std::ofstream(g_root / "TavMusic.ini") << "[Client]\r\nMusicServer=" << kServer << "\r\n";
        std::ofstream(g_root / "evil.zip") << "not a song";
        std::ofstream(g_root / "evil.zip.info") << "not a record";
        fs::create_directories(g_root / "Play");
        return OutsideOf(g_root);
    }();
    return before;
}

std::unique_ptr<CDownLoadFileManager> StartManager() {
    auto manager = std::make_unique<CDownLoadFileManager>();
    manager->passPauseMs = kPassPauseMs;
    manager->Start();
    return manager;
}

// The list as the manager holds it: it reads and names each song once.
pugi::xml_node List(CDownLoadFileManager& manager, pugi::xml_document* doc) {
    FUZZ_CHECK(tav::ParseMusicXml(manager.GetLocalMusicList(), doc, nullptr, pugi::encoding_utf8), "the list reads");
    pugi::xml_node root = doc->document_element();
    FUZZ_CHECK(root.name() == std::string("musiclist"), "the list is a musiclist");
    std::set<std::string> ids;
    for (pugi::xml_node song : root.children("music"))
        FUZZ_CHECK(ids.insert(tav_fuzz::IdOf(song)).second, "the list names each song once");
    return root;
}

bool HasSong(pugi::xml_node root, const std::string& id) {
    for (pugi::xml_node song : root.children("music"))
        if (tav_fuzz::IdOf(song) == id) return true;
    return false;
}

// The songs of a request, and whether the manager may refuse it.
struct Request {
    pugi::xml_document doc;
    std::vector<pugi::xml_node> songs;
    bool refusable = false;
};

void ReadRequest(const std::string& text, bool adding, Request* request) {
    if (!tav::ParseMusicXml(text, &request->doc, nullptr, pugi::encoding_utf8)) {
        request->refusable = true;
        return;
    }
    for (pugi::xml_node song : request->doc.document_element().children("music")) {
        request->songs.push_back(song);
        if (tav::SongIdOf(tav_fuzz::IdOf(song)) != tav_fuzz::IdOf(song) || tav_fuzz::IdOf(song).empty() ||
            (adding && !tav_fuzz::Keepable(song)))
            request->refusable = true;
    }
}

// The songs expected after an accepted call, statuses aside.
std::vector<std::string> AfterDownload(pugi::xml_node before, const Request& request) {
    std::vector<std::string> songs = tav_fuzz::SongsBesideStatus(before);
    pugi::xml_document added;
    pugi::xml_node root = added.append_child("musiclist");
    std::set<std::string> ids;
    for (pugi::xml_node song : request.songs) {
        const std::string id = tav_fuzz::IdOf(song);
        if (HasSong(before, id) || !ids.insert(id).second) continue;
        pugi::xml_node copy = root.append_copy(song);
        if (pugi::xml_node url = copy.child("url"))
            url.text().set(CDownLoadFileManager::MusicAddress(kServer, song.child("url").text().as_string()).c_str());
    }
    for (const std::string& song : tav_fuzz::SongsBesideStatus(root)) songs.push_back(song);
    return songs;
}

std::vector<std::string> AfterDelete(pugi::xml_node before, const Request& request) {
    pugi::xml_document left;
    pugi::xml_node root = left.append_copy(before);
    for (pugi::xml_node song : request.songs) {
        for (pugi::xml_node kept = root.child("music"); kept; kept = kept.next_sibling("music")) {
            if (tav_fuzz::IdOf(kept) == tav_fuzz::IdOf(song)) {
                root.remove_child(kept);
                break;
            }
        }
    }
    return tav_fuzz::SongsBesideStatus(root);
}

// "Music2/" holds the list, its copy, an empty "Play/" and the files of songs by valid ids.
void CheckMusicFolder(const fs::path& music) {
    for (const auto& [name, entry] : tav_fuzz::Take(music)) {
        if (name == "musiclist.xml" || name == "musiclist.bak" || name == "Play") continue;
        std::string id = name;
        for (const char* suffix : {".download", ".info"}) {
            const std::string s = suffix;
            if (id.size() > s.size() && id.compare(id.size() - s.size(), s.size(), s) == 0) id.resize(id.size() - s.size());
        }
        FUZZ_CHECK(id.size() > 4 && id.compare(id.size() - 4, 4, ".zip") == 0, "only song files in Music2");
        id.resize(id.size() - 4);
        FUZZ_CHECK(CDownLoadFileManager::ValidId(id), "only files of valid ids in Music2");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tav_fuzz::Snapshot& outsideBefore = Outside();
    const fs::path music = g_root / "Music2";
    std::error_code ec;
    fs::remove_all(music, ec);

    std::unique_ptr<CDownLoadFileManager> manager = StartManager();
    std::set<std::string> asked;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t calls = 0;
    for (size_t at = 0; at < input.size() && calls < kMostCalls; ++calls) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const char op = input[at];
        const std::string text = input.substr(at + 1, end - at - 1);
        at = end + 1;

        pugi::xml_document beforeDoc;
        pugi::xml_node before = List(*manager, &beforeDoc);
        std::vector<std::string> expected = tav_fuzz::SongsBesideStatus(before);
        Request request;
        bool accepted = true;
        switch (op) {
            case 'D':
                ReadRequest(text, true, &request);
                accepted = manager->DownloadMusicFile(text);
                if (accepted) {
                    expected = AfterDownload(before, request);
                    for (pugi::xml_node song : request.songs) asked.insert(tav_fuzz::IdOf(song));
                }
                break;
            case 'X':
                ReadRequest(text, false, &request);
                accepted = manager->DeleteMusicFile(text);
                if (accepted) {
                    expected = AfterDelete(before, request);
                    for (pugi::xml_node song : request.songs) asked.erase(tav_fuzz::IdOf(song));
                }
                break;
            case 'S':
                ReadRequest(text, false, &request);
                accepted = manager->StopMusicFile(text);
                break;
            case 'R':
                manager.reset();
                manager = StartManager();
                break;
            case 'W':
                std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPassPauseMs));
                break;
            default:
                continue;
        }
        FUZZ_CHECK(accepted || request.refusable, "a request is refused only for a reason");
        pugi::xml_document afterDoc;
        pugi::xml_node after = List(*manager, &afterDoc);
        FUZZ_CHECK(tav_fuzz::SongsBesideStatus(after) == expected, "a call changes exactly the songs it names");
        for (const std::string& id : asked) FUZZ_CHECK(HasSong(after, id), "every song asked for is kept");
    }
    manager.reset();
    FUZZ_CHECK(OutsideOf(g_root) == outsideBefore, "nothing outside Music2 changes");
    CheckMusicFolder(music);
    return 0;
}
