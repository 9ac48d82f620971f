#pragma once
// A Python helper program run by a test: its standard input and output are pipes.
// It prints one event per line, "<name> key=value key=value ...", and ends when its
// standard input is closed. Used by the feed server and seed client tests. Waits for an
// event end at once when the helper ends; tests wait kHelperWaitMs for events they expect.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/HelperWait.h"

extern char** environ;

namespace tavtest {

struct Event {
    std::string name;
    std::map<std::string, std::string> fields;

    bool Has(const std::string& key) const { return fields.count(key) != 0; }
    std::string Str(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    long long Int(const std::string& key) const { return std::strtoll(Str(key).c_str(), nullptr, 10); }

    static Event Parse(const std::string& line) {
        Event e;
        std::istringstream in(line);
        in >> e.name;
        std::string tok;
        while (in >> tok) {
            auto eq = tok.find('=');
            if (eq != std::string::npos) e.fields[tok.substr(0, eq)] = tok.substr(eq + 1);
        }
        return e;
    }
};

class PythonChild {
public:
    explicit PythonChild(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all{PYTHON3, "-u"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, PYTHON3, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~PythonChild() { Stop(); }
    PythonChild(const PythonChild&) = delete;
    PythonChild& operator=(const PythonChild&) = delete;

    bool Running() const { return pid_ > 0; }
    // True once the helper closed its output and every event was taken.
    bool Ended() const { return stdout_ < 0 && buffer_.find('\n') == std::string::npos; }

    // The next event line, or nothing when none came within the time.
    std::optional<Event> Next(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return Event::Parse(line);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || stdout_ < 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {
                close(stdout_);
                stdout_ = -1;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The next event with this name (others are skipped), within the time.
    std::optional<Event> Wait(const std::string& name, int timeoutMs,
                              const std::function<bool(const Event&)>& match = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto e = Next(static_cast<int>(left));
            if (!e) return std::nullopt;
            if (e->name == name && (!match || match(*e))) return e;
        }
    }

    // Writes one line to the helper's standard input (a command for helpers that take them).
    bool Send(const std::string& line) {
        if (stdin_ < 0) return false;
        std::string all = line + "\n";
        for (size_t done = 0; done < all.size();) {
            ssize_t n = write(stdin_, all.data() + done, all.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Every event that arrives within the time.
    std::vector<Event> Drain(int timeoutMs) {
        std::vector<Event> all;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return all;
            auto e = Next(static_cast<int>(left));
            if (!e) return all;
            all.push_back(*e);
        }
    }

    // Closing its input ends the helper; it is killed when it has not ended in 5 s.
    void Stop() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (stdout_ >= 0) close(stdout_);
        stdout_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

}  // namespace tavtest
