// A song archive as the music server delivers it, and the archive text the movie names it
// by. Input: one length byte, that many bytes of archive text, then the archive's bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/Q507Zip.h"

namespace fs = std::filesystem;

namespace {

fs::path g_folder;

void RemoveFolder() {
    std::error_code ec;
    fs::remove_all(g_folder, ec);
}

// A folder of the process's own, removed at exit.
const fs::path& Install() {
    static const bool made = [] {
        char tmpl[] = "/tmp/fuzzsongXXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        g_folder = tmpl;
        std::atexit(RemoveFolder);
        return true;
    }();
    (void)made;
    return g_folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t n = data[0];
    if (size < 1 + n) return 0;
    const std::string archive(reinterpret_cast<const char*>(data + 1), n);
    const fs::path install = Install();
    const fs::path music = install / "Music2";
    const fs::path play = music / "Play";
    std::error_code ec;
    fs::remove_all(install, ec);
    fs::create_directories(music, ec);

    const std::string id = tav::SongIdOf(archive);
    if (!id.empty()) {
        std::ofstream out(music / (id + ".zip"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data + 1 + n), static_cast<std::streamsize>(size - 1 - n));
    }
    tav::SongFiles files = tav::UnpackSongArchive(archive, install.string(), play.string() + "/", 1 << 16);

    if (files.ok) {
        FUZZ_CHECK(files.result == "<string><return value=\"true\"/></string>", "success reply");
        FUZZ_CHECK(fs::is_regular_file(files.track0) && fs::is_regular_file(files.track1), "both tracks written");
        FUZZ_CHECK(fs::file_size(files.track0) <= (1 << 16), "the cap holds");
    } else {
        FUZZ_CHECK(files.result.rfind("<string><return value=\"false\"><errormsg>", 0) == 0, "refusal reply");
        FUZZ_CHECK(files.track0.empty() && files.track1.empty() && files.mvFile.empty(), "empty outputs");
        FUZZ_CHECK(!fs::exists(play) || fs::is_empty(play), "a refused archive leaves no files");
    }
    // Nothing beside the archive and the play folder.
    for (const auto& e : fs::directory_iterator(install)) FUZZ_CHECK(e.path() == music, "only Music2 in the folder");
    for (const auto& e : fs::directory_iterator(music))
        FUZZ_CHECK(e.path() == play || e.path().extension() == ".zip", "only the archive and the play folder");
    return 0;
}
