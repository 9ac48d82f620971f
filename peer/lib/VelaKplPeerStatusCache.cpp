/*
 * Saves and loads the peer's status record as raw bytes in one file. Each call opens its own
 * descriptor, takes a flock that does not wait, and closes on return through the File guard. A
 * save locks exclusively, empties the file and writes the whole record. A load locks shared, reads
 * up to the buffer size and reports the bytes read. A lock held elsewhere makes either call fail
 * at once with -1.
 */
#include "peer/lib/VelaKplPeerStatusCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// Closes the descriptor when it leaves scope, so every early return also drops the flock. Copying
// is deleted so that one descriptor is never closed twice.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

int CVelaKplPeerStatusCache::SaveStatus(const void* bytes, int length) {
    if (length < 0 || (length > 0 && !bytes)) return -1;
    // Not truncated at open: the old record stays whole until the lock is ours.
    File file(::open(kFileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (file.fd() < 0) return -1;
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return -1;
    // The file is emptied only once the lock is held. A 300-byte old file saved over with 128
    // bytes ends at 128.
    if (::ftruncate(file.fd(), 0) != 0) return -1;
    const auto* p = static_cast<const uint8_t*>(bytes);
    int done = 0;
    while (done < length) {
        const ssize_t n = ::write(file.fd(), p + done, size_t(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += int(n);
    }
    return 0;
}

int CVelaKplPeerStatusCache::LoadStatus(void* buffer, int size, int* count) {
    if (!count || size < 0 || (size > 0 && !buffer)) return -1;
    File file(::open(kFileName, O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) return -1;
    if (::flock(file.fd(), LOCK_SH | LOCK_NB) != 0) return -1;
    auto* p = static_cast<uint8_t*>(buffer);
    int done = 0;
    *count = 0;
    while (done < size) {
        const ssize_t n = ::read(file.fd(), p + done, size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += int(n);
        *count = done;
    }
    return 0;
}
