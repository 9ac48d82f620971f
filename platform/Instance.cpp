/*
 * Keeps one process per user and runtime folder through an flock-held lock file, and announces
 * titled windows through abstract Unix sockets. BeaconAddress derives the socket name from the
 * user id, a hash of the runtime folder and the title. WindowBeacon::Open binds and listens on
 * that name and starts a thread that serves it. WindowExists and RequestWindowRestore connect to
 * the same name from other processes. Close wakes that thread through an eventfd and joins it
 * before closing the descriptors it polls.
 */
#include "platform/Instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tav {

namespace {

std::string RuntimeDir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    // Falls back to /tmp when the variable is unset, empty or not writable; the lock and the
    // beacon names both follow this choice.
    if (dir && *dir && access(dir, W_OK) == 0) return dir;
    return "/tmp";
}

uint64_t Fnv1a(const std::string& text) {
    // This is 64-bit FNV-1a, which gives the same hash in every process, so both ends of a beacon
    // derive the same name.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Abstract socket address "\0tav.<uid>.<runtime dir hash>.<title>"; long titles are hashed
// to fit. The runtime folder is part of the name, as it is of the instance lock, so that
// windows and the lock of one session (or one test) are seen together.
socklen_t BeaconAddress(const std::string& title, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    char session[17];
    // Only the low 32 bits of the folder's hash are used, printed as eight hex digits.
    snprintf(session, sizeof session, "%08llx", static_cast<unsigned long long>(Fnv1a(RuntimeDir()) & 0xFFFFFFFFu));
    std::string name = "tav." + std::to_string(getuid()) + "." + session + ".";
    // One byte of sun_path goes to the leading NUL that marks an abstract name.
    constexpr size_t kMax = sizeof(addr->sun_path) - 1;
    if (name.size() + title.size() <= kMax) {
        name += title;
    } else {
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(title)));
        name += "#";
        name += hex;
    }
    std::memcpy(addr->sun_path + 1, name.data(), name.size());
    // The length covers the leading NUL and the name but no terminator. Abstract names are
    // compared over this exact length, so bind and connect must build them the same way.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int ConnectBeacon(const std::string& title) {
    sockaddr_un addr;
    socklen_t len = BeaconAddress(title, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

bool InstanceLock::Acquire(const std::string& name) {
    // Acquiring again first drops a lock this object already holds.
    Release();
    // The lock file is named name.uid.lock and is left in place; only the flock marks ownership.
    std::string path = RuntimeDir() + "/" + name + "." + std::to_string(getuid()) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // LOCK_NB makes a lock held by another process fail at once instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void InstanceLock::Release() {
    if (fd_ >= 0) {
        close(fd_);  // releases the flock
        fd_ = -1;
    }
}

WindowBeacon::~WindowBeacon() { Close(); }

bool WindowBeacon::Open(const std::string& title, std::function<void()> onRestore) {
    Close();
    sockaddr_un addr;
    socklen_t len = BeaconAddress(title, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Binding fails while another process listens on the same abstract name, which is how an
    // already announced title is refused.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return false;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        close(fd);
        return false;
    }
    // The descriptors and callback are stored before the thread starts, since Serve reads them.
    fd_ = fd;
    wake_ = wake;
    onRestore_ = std::move(onRestore);
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void WindowBeacon::Close() {
    if (fd_ < 0) return;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    close(wake_);
    fd_ = wake_ = -1;
}

void WindowBeacon::Serve() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        // The listening socket is non-blocking, so a connection that vanished between poll and
        // accept fails here and the loop goes on.
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A request is one short line; a client that sends nothing is dropped after a second.
        char buf[64];
        size_t got = 0;
        while (got < sizeof buf) {
            pollfd p[2] = {{c, POLLIN, 0}, {wake_, POLLIN, 0}};
            // Each read waits at most one second and gives up at once when Close signals the
            // eventfd.
            if (poll(p, 2, 1000) <= 0 || p[1].revents) break;
            ssize_t n = recv(c, buf + got, sizeof buf - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (std::memchr(buf, '\n', got)) break;
        }
        // A request counts only when its first eight bytes are exactly "restore\n"; a connect
        // alone, as from WindowExists, does nothing.
        if (got >= 8 && std::memcmp(buf, "restore\n", 8) == 0 && onRestore_) onRestore_();
        close(c);
    }
}

bool WindowExists(const std::string& title) {
    int fd = ConnectBeacon(title);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool RequestWindowRestore(const std::string& title) {
    int fd = ConnectBeacon(title);
    if (fd < 0) return false;
    static const char kLine[] = "restore\n";
    // Sends the line without its terminating NUL; MSG_NOSIGNAL turns a closed peer into a failed
    // send instead of SIGPIPE.
    bool ok = send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kLine - 1);
    close(fd);
    return ok;
}

}  // namespace tav
