#pragma once
// A helper process for the TCP tests (the Python peer): its standard input and
// output are pipes, read line by line with a time limit that ends at once when
// the process dies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef P2F_TEST_DIR
#define P2F_TEST_DIR "."
#endif

class Peer_Process {
public:
    explicit Peer_Process(const std::vector<std::string>& args, const char* script = "tcp_peer.py") {
        int in[2], outp[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(outp, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(outp[1], 1);
            std::vector<std::string> all{"/usr/bin/python3", "-u", std::string(P2F_TEST_DIR) + "/" + script};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(outp[1]);
        to_ = in[1];
        from_ = outp[0];
        // Drains the output all the time, so the peer never blocks on writing it.
        reader_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                ssize_t n = read(from_, buf, sizeof buf);
                std::lock_guard g(mu_);
                if (n <= 0) {
                    ended_ = true;
                    cv_.notify_all();
                    return;
                }
                buffer_.append(buf, size_t(n));
                cv_.notify_all();
            }
        });
    }
    ~Peer_Process() {
        if (to_ != -1) close(to_);
        if (pid_ > 0) {
            // Ends by itself once its input closes; killed when it does not.
            for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
        if (from_ != -1) close(from_);
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        if (write(to_, l.data(), l.size()) < 0) {
        }
    }

    // The next line, or "" when the limit passed or the process ended.
    std::string line(int limit_ms = 60000) {
        std::unique_lock g(mu_);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            if (ended_ || cv_.wait_until(g, end) == std::cv_status::timeout) return "";
        }
    }

    // Skips lines until one starting with prefix; "" when none came.
    std::string expect(const std::string& prefix, int limit_ms = 60000) {
        for (;;) {
            std::string l = line(limit_ms);
            if (l.empty() || l.rfind(prefix, 0) == 0) return l;
        }
    }

    int port() {
        std::string l = expect("PORT ");
        return l.empty() ? -1 : std::stoi(l.substr(5));
    }

    // All bytes of the DATA lines until the line "EOF" (or the limit).
    std::string read_until_eof(int limit_ms = 60000) {
        std::string bytes;
        for (;;) {
            std::string l = line(limit_ms);
            if (l.empty() || l == "EOF" || l == "RESET") return bytes;
            if (l.rfind("DATA ", 0) == 0) bytes += unhex(l.substr(5));
        }
    }

    static std::string unhex(const std::string& h) {
        std::string r;
        for (size_t i = 0; i + 1 < h.size(); i += 2) r.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
        return r;
    }
    static std::string hex(const std::string& b) {
        static const char* d = "0123456789abcdef";
        std::string r;
        for (unsigned char c : b) {
            r.push_back(d[c >> 4]);
            r.push_back(d[c & 15]);
        }
        return r;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::string buffer_;
};
