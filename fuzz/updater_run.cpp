// A whole updater run (CUpdater::Run) on an installation folder built from the input:
// manifest, journal, update files, installed files, folders and links that lead out.
// Promise: nothing outside the installation folder changes (a sentinel folder beside it
// keeps its listing, modes and bytes); an installed file that neither the manifest, nor
// a "new" line of the journal, nor (with a journal) the backup folder names keeps its
// bytes; and a file changes only into an update file whose CRC matches the manifest, or,
// with a journal, into its saved copy from the backup folder. A run that leaves its
// journal behind is followed by another, as at the next start, and the promise holds over
// both; the journal it leaves holds only lines written whole: each "new" line in it was a
// whole line before the run or names a path that was not there.
//
// Input: records of [kind][path length][path][data length, 2 bytes LE][data]:
//   0 manifest text   1 journal text   2 update file   3 installed file
//   4 link in the installation (data[0] picks the target)   5 folder
//   6 update file with a generated manifest entry of its CRC (used when no kind 0)
//   7 journal line "new <path>"
// The run goes straight to the file work: no wait for the client window, no restart,
// and a clock that does not sleep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "updater/Updater.h"
#include "tav/UpdaterFiles.h"

namespace {

namespace fs = std::filesystem;
using tav::updater::CUpdater;
using tav::updater::CVelaCRC;

class NoWaitClock final : public tav::updater::Clock {
public:
    void SleepMs(int) override {}
};

std::string g_root, g_install, g_outside;

// Relative path -> "kind [mode] content" for everything below dir, links not followed.
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const std::string& dir, bool modes, const std::string& skipTop = "") {
    Snapshot snap;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                          const std::string& rel) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(path, ec)) {
            std::string name = e.path().filename().string();
            if (rel.empty() && name == skipTop) continue;
            std::string r = rel.empty() ? name : rel + "/" + name;
            struct stat st;
            if (lstat(e.path().c_str(), &st) != 0) continue;
            std::string mode = modes ? std::to_string(st.st_mode & 07777) + " " : "";
            if (S_ISLNK(st.st_mode)) {
                snap[r] = "link " + fs::read_symlink(e.path(), ec).string();
            } else if (S_ISDIR(st.st_mode)) {
                snap[r] = "dir " + mode;
                walk(e.path().string(), r);
            } else {
                std::string bytes;
                if (FILE* f = std::fopen(e.path().c_str(), "rb")) {
                    char buf[4096];
                    size_t n;
                    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
                    std::fclose(f);
                }
                snap[r] = "file " + mode + bytes;
            }
        }
    };
    walk(dir, "");
    return snap;
}

// The sentinel beside the installation folder, as made.
Snapshot g_outsideBefore;

bool IsFile(const Snapshot& s, const std::string& rel) {
    auto it = s.find(rel);
    return it != s.end() && it->second.rfind("file ", 0) == 0;
}

// The parent folder of rel below the installation, made as needed, never through a link.
int OpenParent(int root, const std::string& rel, std::string* name) {
    int cur = fcntl(root, F_DUPFD_CLOEXEC, 0);
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string part = rel.substr(start, slash - start);
        mkdirat(cur, part.c_str(), 0755);
        int next = openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(cur);
        if (next < 0) return -1;
        cur = next;
    }
    *name = rel.substr(start);
    return cur;
}

// Path bytes as '/'-separated components without ".", ".." or empty ones; "" if none.
std::string CleanPath(const std::string& raw) {
    std::string out, part;
    int depth = 0;
    auto flush = [&] {
        if (!part.empty() && part != "." && part != ".." && depth < 6) {
            out += (out.empty() ? "" : "/") + part;
            ++depth;
        }
        part.clear();
    };
    for (char c : raw) {
        if (c == '/')
            flush();
        else if (c != '\0')
            part += c;
    }
    flush();
    return out;
}

void Put(int installFd, const std::string& rel, const std::string& data) {
    std::string name;
    int dir = OpenParent(installFd, rel, &name);
    if (dir < 0) return;
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, data.data(), data.size());
        close(fd);
    }
    close(dir);
}

std::string XmlText(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::string CrcText(const std::string& data) {
    char hex[16];
    uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(crc));
    return hex;
}

std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string Backslashed(std::string s) {
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    return s;
}

// The updater's own names at the top, and its temporary files anywhere.
bool UpdaterOwn(const std::string& rel) {
    std::string top = rel.substr(0, rel.find('/'));
    for (const char* own : {tav::updater::kUpdateFolder, tav::updater::kBackupFolder, tav::updater::kManifestFile,
                            tav::updater::kRetiredManifestFile, tav::updater::kJournalFile}) {
        if (top == own || top == std::string(own) + ".tavnew") return true;
    }
    return rel.size() >= 7 && rel.compare(rel.size() - 7, 7, ".tavnew") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    umask(022);
    // Each replaced file is announced on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    // tmpfs where there is one: every replacement is synced.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
    std::string pattern = base + "/tav-fuzz-updater-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    g_root = pattern;
    g_install = g_root + "/install";
    g_outside = g_root + "/outside";
    fs::create_directories(g_outside + "/d");
    for (const char* f : {"/keep.txt", "/d/x.txt"}) {
        FILE* out = std::fopen((g_outside + f).c_str(), "wb");
        std::fputs("outside, never touched\n", out);
        std::fclose(out);
    }
    g_outsideBefore = Take(g_root, true, "install");
    std::atexit([] { fs::remove_all(g_root); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fs::remove_all(g_install);
    fs::create_directory(g_install);
    int installFd = open(g_install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(installFd >= 0, "installation folder opens");

    std::string manifest, generated, journal;
    bool haveManifest = false, haveJournal = false;
    const std::string linkTargets[] = {g_outside, g_outside + "/keep.txt", g_outside + "/missing", g_root, ".."};
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint8_t kind = data[pos] % 8;
        size_t pathLength = data[pos + 1];
        if (pos + 2 + pathLength + 2 > size) break;
        std::string path = CleanPath(std::string(reinterpret_cast<const char*>(data) + pos + 2, pathLength));
        pos += 2 + pathLength;
        size_t length = data[pos] | (data[pos + 1] << 8);
        pos += 2;
        if (length > size - pos) length = size - pos;
        std::string bytes(reinterpret_cast<const char*>(data) + pos, length);
        pos += length;
        switch (kind) {
            case 0: manifest = bytes, haveManifest = true; break;
            case 1: journal += bytes, haveJournal = true; break;
            case 7: journal += "new " + path + "\n", haveJournal = true; break;
            case 6:
                if (path.empty()) break;
                generated += "<file><updatedir>" + XmlText(Backslashed(path)) + "</updatedir><crc>" + CrcText(bytes) +
                             "</crc></file>\n";
                [[fallthrough]];
            case 2:
                if (!path.empty()) Put(installFd, std::string(tav::updater::kUpdateFolder) + "/" + path, bytes);
                break;
            case 3:
                if (!path.empty()) Put(installFd, path, bytes);
                break;
            case 4: {
                if (path.empty()) break;
                std::string name;
                int dir = OpenParent(installFd, path, &name);
                if (dir < 0) break;
                symlinkat(linkTargets[(bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0])) % 5].c_str(), dir,
                          name.c_str());
                close(dir);
                break;
            }
            case 5:
                if (!path.empty()) Put(installFd, path + "/", "");  // the parents only
                break;
        }
    }
    if (!haveManifest && !generated.empty()) {
        manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updatefiles>\n" + generated + "</updatefiles>\n";
        haveManifest = true;
    }
    if (haveManifest) Put(installFd, tav::updater::kManifestFile, manifest);
    if (haveJournal) Put(installFd, tav::updater::kJournalFile, journal);
    close(installFd);

    CVelaCRC crc;
    crc.LoadManifestBuffer(manifest.data(), manifest.size());
    const Snapshot before = Take(g_install, false);
    auto run = [] {
        NoWaitClock clock;
        CUpdater updater(g_install, clock, [](const std::string&, const std::string&) {});
        updater.Run();
    };
    // The whole "new" lines of a journal in a snapshot.
    auto journalLines = [](const Snapshot& snap) {
        std::map<std::string, bool> lines;
        if (!IsFile(snap, tav::updater::kJournalFile)) return lines;
        const std::string text = snap.at(tav::updater::kJournalFile).substr(5);
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (text.compare(start, 4, "new ") == 0) lines[text.substr(start + 4, nl - start - 4)] = true;
        }
        return lines;
    };
    // What the run may change: what the journal says it created, and with a journal the
    // saved copies in the backup folder.
    bool journalPresent = before.count(tav::updater::kJournalFile) > 0;
    const std::map<std::string, bool> journalNew = journalLines(before);

    run();
    const Snapshot first = Take(g_install, false);
    for (const auto& line : journalLines(first)) {
        FUZZ_CHECK(journalNew.count(line.first) || !before.count(line.first),
                   "a journal line names a file the update created");
    }
    if (first.count(tav::updater::kJournalFile)) run();
    const Snapshot after = Take(g_install, false);
    FUZZ_CHECK(Take(g_root, true, "install") == g_outsideBefore, "nothing outside the installation folder changes");
    bool backupReal = before.count(tav::updater::kBackupFolder) &&
                      before.at(tav::updater::kBackupFolder).rfind("dir", 0) == 0;
    auto saved = [&](const std::string& rel) {
        return journalPresent && backupReal && IsFile(before, std::string(tav::updater::kBackupFolder) + "/" + rel);
    };
    for (const auto& [rel, was] : before) {
        if (UpdaterOwn(rel) || was.rfind("dir", 0) == 0) continue;
        if (crc.FindManifestCrc(Backslashed(rel)) || journalNew.count(rel) || saved(rel)) continue;
        auto now = after.find(rel);
        FUZZ_CHECK(now != after.end() && now->second == was, "a file nothing names keeps its bytes");
    }
    for (const auto& [rel, now] : after) {
        if (UpdaterOwn(rel) || now.rfind("dir", 0) == 0) continue;
        auto was = before.find(rel);
        if (was != before.end() && was->second == now) continue;
        std::string upd = std::string(tav::updater::kUpdateFolder) + "/" + rel;
        std::optional<std::string> expected = crc.FindManifestCrc(Backslashed(rel));
        bool updated = IsFile(before, upd) && before.at(upd) == now && expected &&
                       Upper(*expected) == Upper(CrcText(now.substr(5)));
        bool restored = saved(rel) && before.at(std::string(tav::updater::kBackupFolder) + "/" + rel) == now;
        FUZZ_CHECK(updated || restored, "a file changes only into a checked update file or its saved copy");
    }
    return 0;
}
