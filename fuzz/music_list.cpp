// The song list "Music2/musiclist.xml" as the download manager reads it at its start and
// saves it: arbitrary bytes as the list on disk, a manager started on them and ended, then a
// manager started again on what the first saved.
// Promise: a list that reads is read whole (no fewer nodes than a plain parse of its bytes
// finds, never only the part before a fault); the saved list reads; its songs are songs of the list on disk, in their order, each
// exactly as it was (every element, attribute and text; the status as a start leaves it, "-2"
// and "100" kept, anything else "-3"); a song is left out only when no song archive has its
// id, an earlier song kept has its id, or it holds a name or text that UTF-16 and XML cannot
// carry or a whitespace-only text beside other nodes, which reads back as indentation (judged
// here apart from the list's code); bytes that are no list leave no song (there
// is no copy "musiclist.bak" here). Started again, the manager saves the same songs.
// Each input starts the manager's worker thread twice (see download_resume.cpp on threads),
// so campaigns run in fork mode.
// Campaign: -fork=1
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "client/room/DownLoadFileManager.h"
#include "client/room/MusicList.h"
#include "fuzz/FolderSnapshot.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/SongListCheck.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Install() {
    static const fs::path root = [] {
        fs::path folder = tav_fuzz::MakeProcessFolder("fuzzmusiclist");
        ::setenv("TAV_INSTALL_DIR", folder.c_str(), 1);
        return folder;
    }();
    return root;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts a manager on the list in Music2, ends it, and returns the list it saved.
std::string StartAndEnd() {
    {
        CDownLoadFileManager manager;
        manager.passPauseMs = 1;
        manager.Start();
    }
    return ReadFile(Install() / "Music2" / "musiclist.xml");
}

// The song as a start leaves it.
std::string Started(pugi::xml_node song) {
    pugi::xml_document copy;
    pugi::xml_node c = copy.append_copy(song);
    const std::string status = c.child("status").text().as_string();
    if (c.child("status") && status != "-2" && status != "100") c.child("status").text().set("-3");
    return tav_fuzz::Print(c);
}

size_t Nodes(pugi::xml_node node) {
    size_t n = 1 + static_cast<size_t>(std::distance(node.attributes_begin(), node.attributes_end()));
    for (pugi::xml_node child : node.children()) n += Nodes(child);
    return n;
}

std::vector<std::string> SavedSongs(const std::string& bytes) {
    pugi::xml_document saved;
    FUZZ_CHECK(tav::ParseMusicXml(bytes, &saved, nullptr), "the saved list reads");
    FUZZ_CHECK(saved.document_element().name() == std::string("musiclist"), "the saved list is a musiclist");
    std::vector<std::string> songs;
    for (pugi::xml_node song : saved.document_element().children("music")) songs.push_back(tav_fuzz::Print(song));
    return songs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path music = Install() / "Music2";
    std::error_code ec;
    fs::remove_all(music, ec);
    fs::create_directories(music, ec);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::ofstream(music / "musiclist.xml", std::ios::binary) << bytes;

    const std::vector<std::string> saved = SavedSongs(StartAndEnd());

    pugi::xml_document disk;
    size_t kept = 0;
    if (tav::ReadMusicList(bytes, &disk, nullptr)) {
        // The list's own parse options: whitespace-only texts alone in an element and carriage
        // returns are kept.
        pugi::xml_document plain;
        const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_eol;
        if (plain.load_buffer(bytes.data(), bytes.size(), options))
            FUZZ_CHECK(Nodes(disk) >= Nodes(plain), "a list that reads is read whole");
        std::set<std::string> ids;
        for (pugi::xml_node song : disk.child("musiclist").children("music")) {
            const std::string id = tav_fuzz::IdOf(song);
            if (kept < saved.size() && saved[kept] == Started(song)) {
                FUZZ_CHECK(ids.insert(id).second, "no two songs kept have one id");
                ++kept;
                continue;
            }
            const bool refusable = !CDownLoadFileManager::ValidId(id) || ids.count(id) || !tav_fuzz::Keepable(song);
            FUZZ_CHECK(refusable, "a song the list can keep is kept as it was");
        }
    }
    FUZZ_CHECK(kept == saved.size(), "every song saved is a song of the list on disk, in its order");
    FUZZ_CHECK(SavedSongs(StartAndEnd()) == saved, "started again, the manager saves the same songs");
    return 0;
}
