/*
 * Runs an nginx process on a free loopback port serving a given folder, and on destruction stops
 * it and removes its private folder. Start makes the folder, picks a port, writes nginx.conf
 * there, spawns nginx with -p and -c pointing at it, then polls until a TCP connect to the port
 * succeeds. A failed try stops the process but keeps the folder, and the next try uses a new port,
 * up to five tries. Stop resets pid_ and dir_, so calling it again, as the destructor does, does
 * nothing.
 */
#pragma once
// nginx serving a folder on 127.0.0.1 for tests: a temporary configuration (no daemon, pid,
// logs and temp files in a private folder) whose access log holds one line per request:
//   <request uri> "<q507-key header or ->"
// Pages are never cached, so every load reaches the log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Process.h"

namespace tavtest {

class NginxServer {
public:
    NginxServer() = default;
    // Copies are deleted because two owners would signal the same pid and remove the same folder.
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    ~NginxServer() { Stop(); }

    // Serves root; false when nginx did not come up within 60 s (or died). extra goes into
    // the server block (locations); logFormat replaces the access log's line format.
    bool Start(const std::string& program, const std::string& root, const std::string& extra = {},
               const std::string& logFormat = "$request_uri \"$http_q507_key\"") {
        // Kept in members because WriteConfig reads them again on every attempt.
        extra_ = extra;
        logFormat_ = logFormat;
        // mkdtemp fills in the XXXXXX in place, so the pattern must sit in a writable array.
        char dir[] = "/tmp/tav-nginx-XXXXXX";
        if (!mkdtemp(dir)) return false;
        dir_ = dir;
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The port is only known free when FreePort checks it, and something else may take it
            // before nginx binds; a failed WaitReady then leads to another try with a fresh port.
            port_ = FreePort();
            if (port_ <= 0) continue;
            WriteConfig(root);
            pid_ = tav::Spawn(program, {"-p", dir_, "-c", dir_ + "/nginx.conf"});
            // A failed spawn ends Start at once without retrying; the folder stays until Stop.
            if (pid_ <= 0) return false;
            if (WaitReady()) return true;
            // The folder is kept so the next attempt can rewrite nginx.conf in it.
            Stop(false);
        }
        return false;
    }

    void Stop(bool removeFolder = true) {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int code;
            // SIGKILL is sent only when the wait after SIGTERM does not succeed.
            if (!tav::WaitProcess(pid_, 10000, &code)) {
                kill(pid_, SIGKILL);
                tav::WaitProcess(pid_, 10000, &code);
            }
            pid_ = -1;
        }
        if (removeFolder && !dir_.empty()) {
            std::error_code ec;
            // The error_code overload does not throw, which matters because the destructor calls
            // Stop.
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    int Port() const { return port_; }
    // path is appended as given, so it should begin with '/'; before Start the port is -1.
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Reads the whole log on each call; before Start or without the file, the result is empty.
    std::string AccessLog() const {
        std::ifstream in(dir_ + "/access.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // Binding with port 0 (sin_port zeroed by a{}) lets the kernel choose one, which getsockname
    // reads back; -1 on any failure.
    static int FreePort() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
        return port;
    }

    void WriteConfig(const std::string& root) {
        // trunc makes a retry overwrite the previous attempt's port.
        std::ofstream c(dir_ + "/nginx.conf", std::ios::trunc);
        c << "daemon off;\nworker_processes 1;\n";
        // Keeps workers running as root instead of nginx's default user when the test runs as
        // root.
        if (geteuid() == 0) c << "user root;\n";
        c << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
          << "events { worker_connections 64; }\n"
          << "http {\n"
          << "  types { text/html html; text/css css; image/gif gif; application/javascript js; }\n"
          << "  charset utf-8;\n"
          << "  log_format tav '" << logFormat_ << "';\n"
          << "  access_log " << dir_ << "/access.log tav;\n"
          << "  client_body_temp_path " << dir_ << "/body;\n"
          << "  proxy_temp_path " << dir_ << "/proxy;\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << port_ << ";\n"
          << "    root " << root << ";\n"
          << "    add_header Cache-Control no-store always;\n"
          << "    etag off;\n    if_modified_since off;\n"
          << extra_ << "\n"
          << "  }\n}\n";
    }

    bool WaitReady() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            int code;
            // A zero wait only checks whether nginx has already exited; pid_ is cleared so Stop
            // does not signal it.
            if (tav::WaitProcess(pid_, 0, &code)) {
                pid_ = -1;
                return false;
            }
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            // A successful connect means nginx is listening on the port.
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string dir_, extra_, logFormat_;
    int port_ = -1;
    pid_t pid_ = -1;
};

}  // namespace tavtest
