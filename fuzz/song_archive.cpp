// A song archive as the music server delivers it, and the archive text the movie names it
// by, unpacked into a play folder that may hold links leading out of the installation.
// Promise: nothing outside the installation folder changes (a sentinel folder beside it keeps
// its listing, modes and bytes); an unpacked song is two regular files in the play folder,
// each within the cap; a refused archive adds nothing to the play folder; nothing but the
// archive and the play folder appears in the installation.
// Input: one byte of traps (bit 0: the play folder is a link to the sentinel; bits 1-3:
// "<id>-0.mp3", "<id>-1.mp3", "<id>.flv" are links to a sentinel file), one length byte,
// that many bytes of archive text, then the archive's bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FolderSnapshot.h"
#include "fuzz/FuzzCheck.h"
#include "platform/Q507Zip.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;

// The installation folder and the sentinel beside it, made once; removed at exit.
const tav_fuzz::Snapshot& Outside() {
    static const tav_fuzz::Snapshot before = [] {
        g_root = tav_fuzz::MakeProcessFolder("fuzzsong");
        fs::create_directories(g_root / "outside" / "Play");
        std::ofstream(g_root / "outside" / "victim") << "victim";
        std::ofstream(g_root / "outside" / "Play" / "victim") << "victim";
        return tav_fuzz::Take(g_root / "outside");
    }();
    return before;
}

bool IsRegular(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t traps = data[0];
    const size_t n = data[1];
    if (size < 2 + n) return 0;
    const std::string archive(reinterpret_cast<const char*>(data + 2), n);
    const auto& outsideBefore = Outside();
    const fs::path install = g_root / "install";
    const fs::path music = install / "Music2";
    const fs::path play = music / "Play";
    const fs::path victim = g_root / "outside" / "victim";
    std::error_code ec;
    fs::remove_all(install, ec);
    fs::create_directories(music, ec);

    const std::string id = tav::SongIdOf(archive);
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!id.empty()) {
        std::ofstream out(music / (id + ".zip"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data + 2 + n), static_cast<std::streamsize>(size - 2 - n));
    }
    if (traps & 1) {
        fs::create_directory_symlink(g_root / "outside" / "Play", play, ec);
    } else {
        fs::create_directories(play, ec);
        if (!lower.empty()) {
            const char* names[] = {"-0.mp3", "-1.mp3", ".flv"};
            for (int i = 0; i < 3; ++i)
                if (traps >> (i + 1) & 1) fs::create_symlink(victim, play / (lower + names[i]), ec);
        }
    }
    const auto playBefore = tav_fuzz::Take(play);
    tav::SongFiles files = tav::UnpackSongArchive(archive, install.string(), play.string() + "/", 1 << 16);

    FUZZ_CHECK(tav_fuzz::Take(g_root / "outside") == outsideBefore, "nothing outside the installation changes");
    if (files.ok) {
        FUZZ_CHECK(files.result == "<string><return value=\"true\"/></string>", "success reply");
        FUZZ_CHECK(IsRegular(files.track0) && IsRegular(files.track1), "both tracks are regular files");
        FUZZ_CHECK(fs::path(files.track0).parent_path() == play && fs::path(files.track1).parent_path() == play,
                   "the tracks are in the play folder");
        FUZZ_CHECK(fs::file_size(files.track0) <= (1 << 16) && fs::file_size(files.track1) <= (1 << 16),
                   "the cap holds");
    } else {
        FUZZ_CHECK(files.result.rfind("<string><return value=\"false\"><errormsg>", 0) == 0, "refusal reply");
        FUZZ_CHECK(files.track0.empty() && files.track1.empty() && files.mvFile.empty(), "empty outputs");
        FUZZ_CHECK(tav_fuzz::Take(play) == playBefore, "a refused archive adds nothing to the play folder");
    }
    for (const auto& e : fs::directory_iterator(install)) FUZZ_CHECK(e.path() == music, "only Music2 in the folder");
    for (const auto& e : fs::directory_iterator(music))
        FUZZ_CHECK(e.path() == play || e.path().extension() == ".zip", "only the archive and the play folder");
    return 0;
}
