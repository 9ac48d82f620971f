#include "common/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

}  // namespace

int WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t newMode, bool forceMode) {
    // Unique among threads and processes, so two writers never share a temporary file.
    static std::atomic<unsigned> counter{0};
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    bool keepMode = !forceMode && stat(path.c_str(), &st) == 0;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newMode & 07777);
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
    if (rc == 0 && rename(temp.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) {
        unlink(temp.c_str());
        return rc;
    }
    // The rename itself lasts only once the folder is on disk.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    if (fsync(dir) != 0 && errno != EINVAL) rc = errno;
    close(dir);
    return rc;
}

}  // namespace tav
