#include "updater/Updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/Instance.h"
#include "platform/Process.h"
#include "tav/UpdaterFiles.h"

namespace tav::updater {

namespace {

constexpr char kTempSuffix[] = ".tavnew";
constexpr size_t kTempSuffixLength = sizeof kTempSuffix - 1;
constexpr char kJournalHeader[] = "tavupdate journal 1";
constexpr char kClientWindow[] = "TavMusic";
constexpr char kFailText[] = "系统升级失败, 文件正在被占用无法覆盖更新";
constexpr char kFailCaption[] = "Ravo系统提示";
// Deeper trees are not walked; each level holds a descriptor.
constexpr int kMaxDepth = 64;

// A descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool EndsWithTemp(const std::string& name) {
    return name.size() > kTempSuffixLength &&
           name.compare(name.size() - kTempSuffixLength, kTempSuffixLength, kTempSuffix) == 0;
}

// A name that could stand for another path in the manifest's backslash form, or that
// is one of our own temporary files, is never taken from the update tree.
bool UsableName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    return !EndsWithTemp(name);
}

// Files of the updater itself at the top of the installation folder are never targets.
bool ReservedTopName(const std::string& name) {
    for (const char* reserved :
         {kUpdateFolder, kBackupFolder, kManifestFile, kRetiredManifestFile, kJournalFile}) {
        if (name == reserved || name == std::string(reserved) + kTempSuffix) return true;
    }
    return false;
}

std::string Join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

struct DirEntry {
    std::string name;
    bool folder;
};

// Regular files and real folders of a folder, sorted by name; other kinds are left out.
// With all set, every name but "." and ".." is listed, folders marked.
std::vector<DirEntry> ListFolder(int dirFd, bool all) {
    std::vector<DirEntry> entries;
    int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return entries;
    DIR* dir = fdopendir(dup);
    if (!dir) {
        close(dup);
        return entries;
    }
    rewinddir(dir);
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool folder = S_ISDIR(st.st_mode);
        if (!all && (!UsableName(name) || !(folder || S_ISREG(st.st_mode)))) continue;
        entries.push_back({std::move(name), folder});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

int OpenSubFolder(int dirFd, const std::string& name) {
    return openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// An open regular file, never reached through a symbolic link.
int OpenRegular(int dirFd, const std::string& name, struct stat* st) {
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces name in dirFd with a copy of the open file src: written to "<name>.tavnew"
// beside it, synced, given mode and renamed over the target, so a program still running
// from the old file keeps its pages and a crash never leaves half a file under name.
bool CopyReplace(int src, int dirFd, const std::string& name, mode_t mode) {
    std::string temp = name + kTempSuffix;
    if (unlinkat(dirFd, temp.c_str(), 0) != 0 && errno != ENOENT) return false;
    Fd out(openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return false;
    bool ok = true;
    char buf[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(src, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out.get(), buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        offset += n;
    }
    ok = ok && fchmod(out.get(), mode & 07777) == 0 && fsync(out.get()) == 0;
    ok = close(out.release()) == 0 && ok;
    ok = ok && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0;
    if (!ok) unlinkat(dirFd, temp.c_str(), 0);
    return ok;
}

std::vector<std::string> SplitPath(const std::string& rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        parts.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A journal path is ours, but a torn write can fill it with zero bytes, and the system
// calls end a path at the first one: the whole text is checked, control characters
// included, and it must stay below the installation folder.
bool SafeRelPath(const std::string& rel) {
    if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
    for (unsigned char c : rel) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    for (const std::string& part : SplitPath(rel)) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

// A journal line for the log, control characters and backslashes written as \xNN.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Print(const char* format, const std::string& text) {
    std::printf(format, text.c_str());
    std::fflush(stdout);
}

}  // namespace

void SystemClock::SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

CUpdater::CUpdater(std::string installFolder, Clock& clock, MessageBoxFn messageBox)
    : install_(std::move(installFolder)), clock_(clock), messageBox_(std::move(messageBox)) {
    installFd_ = open(install_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

CUpdater::~CUpdater() {
    if (journalFd_ >= 0) close(journalFd_);
    if (installFd_ >= 0) close(installFd_);
}

int CUpdater::OpenFolder(int root, const std::string& rel, bool create, bool journal) {
    Fd cur(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!cur.ok()) return -1;
    std::string path;
    for (const std::string& part : SplitPath(rel)) {
        path = Join(path, part);
        int next = OpenSubFolder(cur.get(), part);
        if (next < 0 && errno == ENOENT && create) {
            if (journal && !createdSet_.count(path)) {
                if (!AppendJournal("new " + path)) return -1;
                created_.push_back(path);
                createdSet_.insert(path);
            }
            if (mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
            next = OpenSubFolder(cur.get(), part);
        }
        if (next < 0) return -1;
        cur.Reset(next);
    }
    return cur.release();
}

// ---- journal ----

bool CUpdater::ReadJournal() {
    journalPresent_ = false;
    journalRestore_ = false;
    journalTorn_ = false;
    journalWhole_ = 0;
    created_.clear();
    createdSet_.clear();
    struct stat st;
    if (fstatat(installFd_, kJournalFile, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    journalPresent_ = true;
    Fd fd(OpenRegular(installFd_, kJournalFile, &st));
    if (!fd.ok()) return true;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    // Only whole lines count: a line is written before the change it announces. A
    // torn last line is cut off before anything is added.
    size_t lastNewline = text.rfind('\n');
    journalWhole_ = lastNewline == std::string::npos ? 0 : lastNewline + 1;
    journalTorn_ = journalWhole_ != text.size();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        if (line == "restore") {
            journalRestore_ = true;
        } else if (line.rfind("new ", 0) == 0 && SafeRelPath(line.substr(4))) {
            std::string rel = line.substr(4);
            if (createdSet_.insert(rel).second) created_.push_back(rel);
        } else if (line != kJournalHeader) {
            std::fprintf(stderr, "%s: skipped the line \"%s\"\n", kJournalFile, Printable(line).c_str());
        }
    }
    return true;
}

bool CUpdater::CreateJournal() {
    std::string temp = std::string(kJournalFile) + kTempSuffix;
    unlinkat(installFd_, temp.c_str(), 0);
    Fd fd(openat(installFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.ok()) return false;
    std::string header = std::string(kJournalHeader) + "\n";
    if (!WriteAll(fd.get(), header.data(), header.size()) || fsync(fd.get()) != 0) return false;
    fd.Reset();
    if (renameat(installFd_, temp.c_str(), installFd_, kJournalFile) != 0) return false;
    fsync(installFd_);
    journalPresent_ = true;
    journalTorn_ = false;
    journalWhole_ = header.size();
    return true;
}

bool CUpdater::AppendJournal(const std::string& line) {
    if (journalFd_ < 0) {
        journalFd_ = openat(installFd_, kJournalFile, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (journalFd_ < 0) return false;
    }
    if (journalTorn_) {
        // Ending the fragment instead would turn it into a line nobody wrote: a path cut
        // short could name a file this update never created.
        if (ftruncate(journalFd_, static_cast<off_t>(journalWhole_)) != 0 || fdatasync(journalFd_) != 0)
            return false;
        journalTorn_ = false;
    }
    std::string text = line + "\n";
    if (!WriteAll(journalFd_, text.data(), text.size()) || fdatasync(journalFd_) != 0) {
        journalTorn_ = true;  // a part of the line may be on disk
        return false;
    }
    journalWhole_ += text.size();
    return true;
}

void CUpdater::RemoveJournal() {
    if (journalFd_ >= 0) {
        close(journalFd_);
        journalFd_ = -1;
    }
    unlinkat(installFd_, kJournalFile, 0);
    journalPresent_ = false;
}

// ---- the run ----

bool CUpdater::LoadManifestIfPresent() {
    struct stat st;
    if (fstatat(installFd_, kManifestFile, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    crc_.LoadManifest(installFd_, kManifestFile);
    return true;
}

CUpdater::Outcome CUpdater::Run() {
    if (installFd_ < 0) return Outcome::Nothing;
    ReadJournal();
    struct stat st;
    bool manifest = fstatat(installFd_, kManifestFile, &st, AT_SYMLINK_NOFOLLOW) == 0;

    if (journalPresent_ && journalRestore_) {
        // A restore that failed or was cut short goes first.
        RemoveLeftovers();
        bool restored = RestoreBackup();
        if (manifest) Retire();
        ClearDirectory(kUpdateFolder);
        if (!restored) return Outcome::RestoreFailed;
        ClearDirectory(kBackupFolder);
        RemoveJournal();
        return Outcome::Restored;
    }
    if (!manifest) {
        // Nothing to apply, or a finished run that was cut short while cleaning up.
        ClearDirectory(kUpdateFolder);
        ClearDirectory(kBackupFolder);
        if (journalPresent_) RemoveJournal();
        return Outcome::Nothing;
    }
    if (journalPresent_) {
        // A run killed while applying: start again from the top. Saved files and
        // files this update created are known and kept as they are.
        RemoveLeftovers();
    } else {
        ClearDirectory(kBackupFolder);
    }
    LoadManifestIfPresent();
    bool applied;
    bool restored = true;
    if (!journalPresent_ && !CreateJournal()) {
        // Without a journal no change may be made: the installation stays as it is.
        std::fprintf(stderr, "%s: cannot write the journal: %s\n", kJournalFile, std::strerror(errno));
        if (messageBox_) messageBox_(kFailText, kFailCaption);
        applied = false;
    } else {
        applied = ApplyUpdate();
        if (!applied) restored = FailUpdate();
    }
    Retire();
    ClearDirectory(kUpdateFolder);
    if (!restored) return Outcome::RestoreFailed;
    ClearDirectory(kBackupFolder);
    RemoveJournal();
    return applied ? Outcome::Applied : Outcome::Restored;
}

bool CUpdater::FailUpdate() {
    // From here on a new run restores instead of applying again.
    AppendJournal("restore");
    journalRestore_ = true;
    if (messageBox_) messageBox_(kFailText, kFailCaption);
    return RestoreBackup();
}

void CUpdater::Retire() {
    struct stat st;
    Fd fd(OpenRegular(installFd_, kManifestFile, &st));
    if (fd.ok()) CopyReplace(fd.get(), installFd_, kRetiredManifestFile, st.st_mode);
    fd.Reset();
    unlinkat(installFd_, kManifestFile, 0);
}

// ---- apply ----

bool CUpdater::ApplyUpdate() {
    Fd src(OpenSubFolder(installFd_, kUpdateFolder));
    if (!src.ok()) return true;
    return ApplyFolder(src.get(), "", 0);
}

bool CUpdater::ApplyFolder(int src, const std::string& rel, int depth) {
    if (depth > kMaxDepth) return true;
    // The target and backup folders exist from the start, as when the folder is listed.
    { Fd target(OpenFolder(installFd_, rel, true, true)); }
    { Fd backup(OpenFolder(installFd_, Join(kBackupFolder, rel), true, false)); }
    for (const DirEntry& e : ListFolder(src, false)) {
        if (rel.empty() && ReservedTopName(e.name)) continue;
        std::string path = Join(rel, e.name);
        if (e.folder) {
            Fd sub(OpenSubFolder(src, e.name));
            if (sub.ok() && !ApplyFolder(sub.get(), path, depth + 1)) return false;
        } else if (!ApplyFile(src, e.name, path)) {
            return false;
        }
    }
    return true;
}

bool CUpdater::ApplyFile(int src, const std::string& name, const std::string& rel) {
    struct stat st;
    // The bytes checked are the bytes copied: one descriptor serves both.
    Fd file(OpenRegular(src, name, &st));
    if (!file.ok() || !crc_.CheckFileCrc(file.get(), rel)) return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) clock_.SleepMs(500);
        bool saved = false;
        Step step = ReplaceFile(file.get(), rel, &saved);
        if (step == Step::Ok) {
            if (saved) Print("pushback=[%s]\n", install_ + "/" + rel);
            return true;
        }
        // A target that could not be saved is never overwritten.
        if (step == Step::BackupFailed) return false;
    }
    clock_.SleepMs(500);
    return false;
}

CUpdater::Step CUpdater::ReplaceFile(int srcFile, const std::string& rel, bool* saved) {
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    Fd dir(OpenFolder(installFd_, folder, true, true));
    if (!dir.ok()) return Step::CopyFailed;
    struct stat target;
    mode_t mode;
    if (fstatat(dir.get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(target.st_mode)) return Step::CopyFailed;
        mode = target.st_mode;
        if (!createdSet_.count(rel)) {
            // Saved once: a saved file is the old version even when a killed run
            // already replaced the target.
            Fd backup(OpenFolder(installFd_, Join(kBackupFolder, folder), true, false));
            if (!backup.ok()) return Step::BackupFailed;
            struct stat copy;
            if (fstatat(backup.get(), name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(copy.st_mode)) {
                struct stat st;
                Fd old(OpenRegular(dir.get(), name, &st));
                if (!old.ok() || !CopyReplace(old.get(), backup.get(), name, st.st_mode)) return Step::BackupFailed;
            }
            *saved = true;
        }
    } else if (errno == ENOENT) {
        struct stat st;
        if (fstat(srcFile, &st) != 0) return Step::CopyFailed;
        mode = st.st_mode;
        if (!createdSet_.count(rel)) {
            if (!AppendJournal("new " + rel)) return Step::CopyFailed;
            created_.push_back(rel);
            createdSet_.insert(rel);
        }
    } else {
        return Step::CopyFailed;
    }
    return CopyReplace(srcFile, dir.get(), name, mode) ? Step::Ok : Step::CopyFailed;
}

// ---- restore ----

bool CUpdater::RestoreBackup() {
    bool ok = true;
    Fd src(OpenSubFolder(installFd_, kBackupFolder));
    if (src.ok()) ok = RestoreFolder(src.get(), "", 0);
    return RemoveCreated() && ok;
}

bool CUpdater::RestoreFolder(int src, const std::string& rel, int depth) {
    if (depth > kMaxDepth) return false;
    bool ok = true;
    for (const DirEntry& e : ListFolder(src, false)) {
        std::string path = Join(rel, e.name);
        if (e.folder) {
            Fd sub(OpenSubFolder(src, e.name));
            ok = sub.ok() && RestoreFolder(sub.get(), path, depth + 1) && ok;
        } else {
            ok = RestoreFile(src, e.name, path) && ok;
        }
    }
    return ok;
}

bool CUpdater::RestoreFile(int src, const std::string& name, const std::string& rel) {
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0) clock_.SleepMs(500);
        struct stat st;
        Fd file(OpenRegular(src, name, &st));
        Fd dir(OpenFolder(installFd_, folder, true, false));
        if (file.ok() && dir.ok() && CopyReplace(file.get(), dir.get(), name, st.st_mode)) return true;
    }
    return false;
}

bool CUpdater::RemoveCreated() {
    bool ok = true;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        const std::string& rel = *it;
        size_t slash = rel.rfind('/');
        std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
        std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        Fd dir(OpenFolder(installFd_, folder, false, false));
        if (!dir.ok()) {
            // A folder that is gone took the file with it.
            if (errno != ENOENT) ok = false;
            continue;
        }
        struct stat st;
        if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A created folder that holds something else than this update's files stays.
            if (unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST)
                ok = false;
        } else if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    return ok;
}

// ---- leftovers and clearing ----

void CUpdater::RemoveLeftovers() {
    for (const char* name : {kJournalFile, kRetiredManifestFile}) {
        unlinkat(installFd_, (std::string(name) + kTempSuffix).c_str(), 0);
    }
    // Temporary files lie beside targets, which mirror the update tree ...
    Fd update(OpenSubFolder(installFd_, kUpdateFolder));
    if (update.ok()) RemoveLeftoversBelow(update.get(), "", 0);
    // ... or the backup tree when a restore was cut short, and lie anywhere in the
    // backup tree itself.
    Fd backup(OpenSubFolder(installFd_, kBackupFolder));
    if (!backup.ok()) return;
    RemoveLeftoversBelow(backup.get(), "", 0);
    std::function<void(int, int)> walk = [&](int dirFd, int depth) {
        if (depth > kMaxDepth) return;
        for (const DirEntry& e : ListFolder(dirFd, true)) {
            if (e.folder) {
                Fd sub(OpenSubFolder(dirFd, e.name));
                if (sub.ok()) walk(sub.get(), depth + 1);
            } else if (EndsWithTemp(e.name)) {
                unlinkat(dirFd, e.name.c_str(), 0);
            }
        }
    };
    walk(backup.get(), 0);
}

void CUpdater::RemoveLeftoversBelow(int src, const std::string& rel, int depth) {
    if (depth > kMaxDepth) return;
    Fd target(OpenFolder(installFd_, rel, false, false));
    if (!target.ok()) return;
    for (const DirEntry& e : ListFolder(src, false)) {
        std::string temp = e.name + kTempSuffix;
        struct stat st;
        if (fstatat(target.get(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            unlinkat(target.get(), temp.c_str(), 0);
        if (e.folder) {
            Fd sub(OpenSubFolder(src, e.name));
            if (sub.ok()) RemoveLeftoversBelow(sub.get(), Join(rel, e.name), depth + 1);
        }
    }
}

namespace {

void ClearFolder(int dirFd, int depth) {
    if (depth > kMaxDepth) return;
    for (const DirEntry& e : ListFolder(dirFd, true)) {
        if (e.folder) {
            Fd sub(OpenSubFolder(dirFd, e.name));
            if (!sub.ok()) continue;
            // The counterpart of a read-only attribute: a folder we may not write in.
            struct stat st;
            if (fstat(sub.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
                fchmod(sub.get(), (st.st_mode | S_IRWXU) & 07777);
            ClearFolder(sub.get(), depth + 1);
            unlinkat(dirFd, e.name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirFd, e.name.c_str(), 0);
        }
    }
}

}  // namespace

void CUpdater::ClearDirectory(const std::string& name) {
    struct stat st;
    if (fstatat(installFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        // Never cleared through a link: the link itself goes.
        unlinkat(installFd_, name.c_str(), 0);
        return;
    }
    Fd dir(OpenSubFolder(installFd_, name));
    if (dir.ok()) ClearFolder(dir.get(), 0);
}

// ---- the program ----

int RunUpdater(int argc, char** argv, const UpdaterHooks& hooks) {
    if (argc < 1 || !hooks.clock) return -1;
    Clock& clock = *hooks.clock;
    std::function<bool(const std::string&)> windowExists = hooks.windowExists;
    if (!windowExists) windowExists = [](const std::string& title) { return WindowExists(title); };

    // The client closes its login window before it exits.
    for (int waits = 0; windowExists(kClientWindow); ++waits) {
        if (waits == 100) {
            if (hooks.messageBox) hooks.messageBox("TavMusic", "test");
            return 0;
        }
        clock.SleepMs(100);
    }
    clock.SleepMs(1000);

    std::string install = InstallFolder();
    std::string program = install + "/" + (argc > 1 && argv[1] ? argv[1] : "");
    CUpdater::Outcome outcome;
    {
        CUpdater updater(install, clock, hooks.messageBox);
        outcome = updater.Run();
    }
    // A client started on a half-restored installation would hand straight back to us.
    if (outcome == CUpdater::Outcome::RestoreFailed) return 1;

    std::printf("run ={%s}\r\n", program.c_str());
    std::fflush(stdout);
    if (hooks.startProgram)
        hooks.startProgram(program);
    else
        SpawnDetached(program, {});
    return 0;
}

}  // namespace tav::updater
