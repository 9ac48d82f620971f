/*
 * Installs handlers for fatal signals that write a text report into "<folder>/crash" and can start
 * a restart program. Everything the handler needs (report path pieces, header text, file list and
 * the exec argument array) is built beforehand into a Prepared block published through an atomic
 * pointer, so the handler itself only reads memory and makes low-level system calls.
 * CrashReportInstall must run first; CrashReportSetFiles does nothing before it and afterwards
 * publishes a fresh block, keeping every old one reachable. Each thread that should still report a
 * stack overflow needs its own alternate stack from CrashReportInstallThread.
 */
#include "platform/CrashReport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tav {

namespace {

// Only these signals get the handler; other signals keep their existing disposition.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Prepared state read by the handler. Replaced blocks are never freed, so a handler that
// races a replacement still reads valid memory.
struct Prepared {
    std::string dir;       // ".../crash"
    std::string header;    // application name and version lines
    std::string fileList;  // "file: <path>\n" lines
    std::vector<std::string> restart;
    // The pointers refer into restart's strings, so restart must not change after they are taken;
    // a trailing null ends the array as execv requires.
    std::vector<char*> restartArgv;
};

// The release store in the installers pairs with the acquire load in the handler, so a handler
// sees a fully built block.
std::atomic<Prepared*> g_prepared{nullptr};
std::mutex g_mutex;
std::string g_error;
// The first fatal signal in the process claims the report; any later one, on any thread, goes
// straight to the default action.
std::atomic<bool> g_inHandler{false};
thread_local void* t_altStack = nullptr;

// 64 KiB on top of SIGSTKSZ leaves room for the handler's 4 KiB path buffer, its frame array and
// the backtrace calls.
size_t AltStackSize() { return 64 * 1024 + static_cast<size_t>(SIGSTKSZ); }

void WriteAll(int fd, const char* p, size_t n) {
    // Retries after EINTR and gives up silently on an error or a zero-byte write, since the
    // handler has nowhere to report failure.
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}
void WriteStr(int fd, const char* s) { WriteAll(fd, s, strlen(s)); }

// Decimal text of v into buf (at least 24 bytes); returns buf.
char* FormatUnsigned(unsigned long long v, char* buf) {
    char tmp[24];
    int i = 0;
    // Digits are produced least significant first and then copied back reversed, e.g. 407 gives
    // tmp "704" and buf "407"; the do-while makes zero yield "0", and 64-bit values need at most
    // 20 digits, under the 23 limit.
    do {
        tmp[i++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i < 23);
    int j = 0;
    while (i > 0) buf[j++] = tmp[--i];
    buf[j] = 0;
    return buf;
}

void Handler(int sig, siginfo_t* info, void*) {
    Prepared* p = g_prepared.load(std::memory_order_acquire);
    if (p && !g_inHandler.exchange(true)) {
        char path[4096];
        char num[24];
        size_t len = 0;
        // A piece is dropped when it would not leave room for the terminator, so the path never
        // overflows; e.g. a folder of 4090 characters loses the time suffix.
        auto append = [&](const char* s) {
            size_t n = strlen(s);
            if (len + n < sizeof path) {
                memcpy(path + len, s, n);
                len += n;
            }
        };
        append(p->dir.c_str());
        append("/crash-");
        append(FormatUnsigned(static_cast<unsigned long long>(time(nullptr)), num));
        append("-");
        append(FormatUnsigned(static_cast<unsigned long long>(getpid()), num));
        append(".txt");
        path[len] = 0;
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            WriteAll(fd, p->header.data(), p->header.size());
            WriteStr(fd, "signal: ");
            WriteStr(fd, FormatUnsigned(static_cast<unsigned>(sig), num));
            WriteStr(fd, "\naddress: 0x");
            char hex[17];
            auto addr = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
            // The address is always written as 16 lower-case digits, most significant first, so
            // 0x1f becomes "000000000000001f".
            for (int i = 15; i >= 0; --i) {
                hex[15 - i] = "0123456789abcdef"[(addr >> (i * 4)) & 0xF];
            }
            hex[16] = 0;
            WriteStr(fd, hex);
            WriteStr(fd, "\nthread: ");
            WriteStr(fd, FormatUnsigned(static_cast<unsigned long long>(gettid()), num));
            WriteStr(fd, "\nbacktrace:\n");
            void* frames[64];
            int n = backtrace(frames, 64);
            backtrace_symbols_fd(frames, n, fd);
            WriteAll(fd, p->fileList.data(), p->fileList.size());
            close(fd);
        }
        // The child execs the restart program and uses _exit if that fails, so it never returns
        // into the crashed process; the parent does not wait and goes on to raise the signal.
        if (!p->restartArgv.empty() && p->restartArgv[0]) {
            pid_t child = fork();
            if (child == 0) {
                execv(p->restartArgv[0], p->restartArgv.data());
                _exit(127);
            }
        }
    }
    // Let the default action end the process (with a core when enabled).
    signal(sig, SIG_DFL);
    raise(sig);
}

// Every block ever prepared, so that the replaced ones stay reachable (they are never
// freed, see above). Guarded by g_mutex.
std::vector<Prepared*>* g_allPrepared = new std::vector<Prepared*>;

// Both callers hold g_mutex, which guards the push onto g_allPrepared.
Prepared* MakePrepared(const CrashReportInfo& info, const std::vector<std::string>& files) {
    auto* p = new Prepared;
    g_allPrepared->push_back(p);
    p->dir = info.folder + "/crash";
    p->header = "application: " + info.appName + "\nversion: " + info.appVersion + "\n";
    for (const auto& f : files) p->fileList += "file: " + f + "\n";
    p->restart = info.restartArgv;
    for (auto& s : p->restart) p->restartArgv.push_back(s.data());
    // The terminating null is added only when there are arguments, so an empty restart list leaves
    // restartArgv empty, which the handler treats as no restart.
    if (!p->restartArgv.empty()) p->restartArgv.push_back(nullptr);
    return p;
}

CrashReportInfo g_info;

}  // namespace

bool CrashReportInstall(const CrashReportInfo& info) {
    std::lock_guard lock(g_mutex);
    std::string dir = info.folder + "/crash";
    // An existing directory is accepted, so installing again after a restart works.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        g_error = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    // backtrace() loads libgcc on its first call; do that now, outside any handler.
    void* warm[2];
    backtrace(warm, 2);
    // The info is kept so CrashReportSetFiles can rebuild a block with the same name, version and
    // restart arguments.
    g_info = info;
    g_prepared.store(MakePrepared(info, info.files), std::memory_order_release);

    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    // SA_ONSTACK runs the handler on the thread's alternate stack when one is set, which a stack
    // overflow needs; without SA_NODEFER the signal being handled stays blocked inside the
    // handler.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) {
        // On a failure the signals handled so far keep the new handler.
        if (sigaction(sig, &sa, nullptr) != 0) {
            g_error = std::string("sigaction failed: ") + strerror(errno);
            return false;
        }
    }
    if (!CrashReportInstallThread()) {
        g_error = "cannot install the alternate signal stack";
        return false;
    }
    return true;
}

void CrashReportSetFiles(const std::vector<std::string>& files) {
    std::lock_guard lock(g_mutex);
    if (!g_prepared.load()) return;
    g_info.files = files;
    g_prepared.store(MakePrepared(g_info, files), std::memory_order_release);  // the old block stays valid
}

std::string CrashReportError() {
    std::lock_guard lock(g_mutex);
    return g_error;
}

bool CrashReportInstallThread() {
    // Repeated calls on one thread keep the existing stack.
    if (t_altStack) return true;
    size_t size = AltStackSize();
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    // The mapping is released when the kernel refuses it, so a failed call leaves nothing behind.
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, size);
        return false;
    }
    t_altStack = mem;
    return true;
}

void CrashReportUninstallThread() {
    if (!t_altStack) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    // The stack is disabled before it is unmapped, so a signal arriving in between never runs on
    // released memory.
    sigaltstack(&ss, nullptr);
    munmap(t_altStack, AltStackSize());
    t_altStack = nullptr;
}

}  // namespace tav
