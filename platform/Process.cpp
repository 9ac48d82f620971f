/*
 * Wraps POSIX process calls. The program's path comes from the /proc/self/exe link, and the folder
 * helpers cut it at the last "/". Spawn and SpawnDetached both build a SpawnRequest holding the
 * argument vector and spawn attributes, then call posix_spawn; SpawnDetached makes that call in a
 * forked intermediate child that reports the result through a pipe. WaitProcess reaps a Spawn
 * child, either blocking or polling until a deadline.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace tav {

std::string ProgramPath() {
    char buf[PATH_MAX];
    // readlink writes no terminator and returns the length, which sizes the string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() {
    std::string p = ProgramPath();
    auto pos = p.rfind('/');
    if (pos == std::string::npos) return {};
    // Example: "/usr/bin/tav" gives "/usr/bin", and "/tav" gives "/" rather than an empty string.
    return pos == 0 ? "/" : p.substr(0, pos);
}

std::string ProgramFileName() {
    std::string p = ProgramPath();
    auto pos = p.rfind('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string InstallFolder() {
    const char* env = std::getenv("TAV_INSTALL_DIR");
    if (env && *env) {
        std::string s = env;
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    }
    return ProgramFolder();
}

std::string CurrentDirectory() {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return {};
    return buf;
}

bool SetCurrentDirectory(const std::string& path) { return chdir(path.c_str()) == 0; }

namespace {
// Everything posix_spawn needs, built before any fork so the child allocates nothing.
struct SpawnRequest {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};

    SpawnRequest(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir) {
        strings.push_back(program);
        strings.insert(strings.end(), args.begin(), args.end());
        // argv points into strings, so strings must be complete before this loop; a later
        // push_back could move its buffers.
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_init(&actions);
        // posix_spawn_file_actions_addchdir_np is a glibc extension; the child changes folder just
        // before the exec.
        if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
        posix_spawnattr_init(&attr);
        // The child starts with default signal handling and an empty mask.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnRequest() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnRequest(const SpawnRequest&) = delete;
    SpawnRequest& operator=(const SpawnRequest&) = delete;

    // Returns 0 or an error number.
    int Run(pid_t* pid) { return posix_spawn(pid, argv[0], &actions, &attr, argv.data(), environ); }
};
}  // namespace

pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir) {
    SpawnRequest req(program, args, workingDir);
    pid_t pid = -1;
    int rc = req.Run(&pid);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, so it is copied there for the
        // caller.
        errno = rc;
        return -1;
    }
    return pid;
}

bool SpawnDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir) {
    // An intermediate child spawns the program and exits, so the program is
    // re-parented and never left as a zombie of ours.
    SpawnRequest req(program, args, workingDir);
    int pipefd[2];
    // O_CLOEXEC closes the write end in the spawned program at exec, so only the intermediate
    // child writes to it.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
    pid_t mid = fork();
    if (mid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return false;
    }
    if (mid == 0) {
        close(pipefd[0]);
        // A new session separates the program from the caller's terminal and process group.
        setsid();
        pid_t pid = -1;
        int result = req.Run(&pid);
        (void)!write(pipefd[1], &result, sizeof result);
        // _exit skips the atexit handlers and the stdio flushing of state copied from the parent.
        _exit(0);
    }
    close(pipefd[1]);
    int result = -1;
    ssize_t n;
    do {
        n = read(pipefd[0], &result, sizeof result);
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    int status;
    // Reaps the intermediate child, which exits right after its write.
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != sizeof result) return false;
    if (result != 0) {
        errno = result;
        return false;
    }
    return true;
}

bool WaitProcess(pid_t pid, int timeoutMs, int* exitCode) {
    // A negative timeout blocks in waitpid, so the deadline is then unused.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid) {
            // Example: a child killed by SIGKILL (9) reports 137.
            if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        // With a timeout this polls every 5 ms; timeoutMs 0 checks once and returns false if the
        // child still runs.
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tav
