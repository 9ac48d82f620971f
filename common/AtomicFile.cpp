#include "common/AtomicFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tav {

namespace {

int WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// "<name>.tmp<suffix>", the name shortened as needed (never inside a UTF-8 character) so
// that the whole stays within the folder's name limit even for the longest legal name.
std::string TempName(int dir, const std::string& name, const std::string& suffix) {
    long limit = fpathconf(dir, _PC_NAME_MAX);
    if (limit <= 0 || limit > NAME_MAX) limit = NAME_MAX;
    size_t keep = name.size();
    const size_t room = static_cast<size_t>(limit) - suffix.size();
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    return name.substr(0, keep) + suffix;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

int WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t newMode, bool forceMode) {
    // Unique among threads and processes, so two writers never share a temporary file.
    static std::atomic<unsigned> counter{0};
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return EISDIR;
    // Names relative to the folder: a temporary beside a path near the length limit
    // would not fit as a whole path. Only searching the folder is needed.
    Fd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    struct stat st;
    bool keepMode = !forceMode && fstatat(dir.get(), name.c_str(), &st, 0) == 0;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = TempName(dir.get(), name, ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fd = openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newMode & 07777);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int rc = 0;
    if (keepMode || forceMode) {
        if (fchmod(fd, keepMode ? st.st_mode & 07777 : newMode & 07777) != 0) rc = errno;
    }
    if (rc == 0) rc = WriteAll(fd, bytes);
    if (rc == 0 && fsync(fd) != 0) rc = errno;
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) rc = errno;
    if (rc != 0) {
        unlinkat(dir.get(), temp.c_str(), 0);
        return rc;
    }
    // The rename itself lasts only once the folder is on disk. The new file is in place
    // by now, so a folder that cannot be synced (one that may be written but not read)
    // is reported, not a failure: a failure means the old file is untouched.
    Fd sync(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync.get() < 0 || (fsync(sync.get()) != 0 && errno != EINVAL)) {
        std::fprintf(stderr, "WriteFileAtomically: %s is written, but its folder was not synced: %s\n",
                     path.c_str(), std::strerror(errno));
    }
    return 0;
}

}  // namespace tav
