#pragma once
// What the containment targets share: a folder of the process's own under /tmp, removed at
// exit, and a snapshot of a tree to compare before and after a run.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace tav_fuzz {

// Relative path -> mode, size, and a file's bytes or a link's target; links are not followed.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot Take(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    Snapshot snap;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string& entry = snap[fs::relative(it->path(), dir).string()];
        entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " ";
        if (S_ISLNK(st.st_mode)) {
            entry += fs::read_symlink(it->path(), ec).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            entry.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return snap;
}

// A new folder "<prefix>XXXXXX" in /dev/shm (else /tmp), removed with its contents when the
// process exits. One per process. In memory, a run's folder (sparse files of gigabytes
// included) is made and removed without waiting on a disk journal shared with builds.
inline std::filesystem::path MakeProcessFolder(const std::string& prefix) {
    static std::filesystem::path folder;
    std::error_code ec;
    const char* base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm/" : "/tmp/";
    std::string tmpl = base + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    folder = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return folder;
}

}  // namespace tav_fuzz
