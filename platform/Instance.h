#pragma once
// One running instance per user, and top-level windows found by title across processes.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tav {

// A lock file in $XDG_RUNTIME_DIR (else /tmp) held with flock for the life of the object.
// The kernel releases it when the process dies.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False when another process holds the lock of this name.
    bool Acquire(const std::string& name);
    void Release();

private:
    int fd_ = -1;
};

// Announces a titled top-level window to other processes: an abstract Unix socket named
// from the user id, the runtime folder (as the lock) and the title. It exists while a connect succeeds; a "restore" line
// asks the owner to restore the window when it is minimised.
class WindowBeacon {
public:
    WindowBeacon() = default;
    ~WindowBeacon();
    WindowBeacon(const WindowBeacon&) = delete;
    WindowBeacon& operator=(const WindowBeacon&) = delete;

    // onRestore runs on the beacon's own thread. False when the title is already announced.
    bool Open(const std::string& title, std::function<void()> onRestore);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

private:
    void Serve();

    int fd_ = -1;
    int wake_ = -1;
    std::function<void()> onRestore_;
    std::thread thread_;
};

// True when a window with this title is announced by any process of this user.
bool WindowExists(const std::string& title);
// Asks the owner of the window to restore it if minimised. False when there is none.
bool RequestWindowRestore(const std::string& title);

}  // namespace tav
