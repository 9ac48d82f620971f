#pragma once
// What the application, login dialog and update tests share: a private installation
// folder, the Node double of the login service, a Python HTTP server for the update
// service, and small file helpers.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/TestFiles.h"

#include "platform/Http.h"
#include "platform/Process.h"
#include "tests/HelperWait.h"

namespace apptest {

namespace fs = std::filesystem;

using tavtest::MakeTempDir;
using tavtest::ReadFile;
using tavtest::WaitFor;
using tavtest::WriteFile;

// A child process that is ended (TERM, then KILL) with the object.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    bool Start(const std::string& program, const std::vector<std::string>& args) {
        pid_ = tav::Spawn(program, args);
        return pid_ > 0;
    }
    // Takes over a child started elsewhere; false for none (pid <= 0).
    bool Adopt(pid_t pid) {
        pid_ = pid;
        return pid_ > 0;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        int code;
        if (tav::WaitProcess(pid_, 0, &code)) {
            exit_ = code;
            pid_ = -1;
            return false;
        }
        return true;
    }
    // True when it ended within the time; code is its exit code.
    bool Wait(int timeoutMs, int* code) {
        if (pid_ <= 0) {
            if (code) *code = exit_;
            return true;
        }
        int c = 0;
        if (!tav::WaitProcess(pid_, timeoutMs, &c)) return false;
        pid_ = -1;
        exit_ = c;
        if (code) *code = c;
        return true;
    }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!Wait(5000, nullptr)) {
            kill(pid_, SIGKILL);
            Wait(5000, nullptr);
        }
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int exit_ = -1;
};

// Starts a server that writes its port into a file; the port, or 0 when the server ended
// or did not write it within the helper limit.
inline int StartWithPortFile(Child& child, const std::string& program, std::vector<std::string> args,
                             const std::string& portFile) {
    if (!child.Start(program, args)) return 0;
    int port = 0;
    tavtest::WaitHelperReady(child.Pid(), [&] { return (port = tavtest::ReadPortFile(portFile)) > 0; });
    return port;
}

inline int StartLoginDouble(Child& child, const std::string& dir) {
    return StartWithPortFile(child, NODE_PROGRAM, {LOGIN_SERVICE_SCRIPT, "--port-file", dir + "/login.port"},
                             dir + "/login.port");
}

// Serves folder over HTTP on 127.0.0.1.
inline int StartUpdateServer(Child& child, const std::string& folder, const std::string& portFile) {
    return StartWithPortFile(child, PYTHON_PROGRAM, {UPDATE_SERVER_SCRIPT, folder, portFile}, portFile);
}

inline std::string HttpGet(const std::string& url) {
    tav::HttpRequest request;
    request.url = url;
    request.proxy = "";
    return tav::HttpExecute(request).body;
}

// The last call the login double saw, described ("remoteLogin(S'alice',S'secret',)").
inline std::string LastCall(int port) {
    std::string last = HttpGet("http://127.0.0.1:" + std::to_string(port) + "/interop/last");
    size_t nl = last.rfind('\n');
    return nl == std::string::npos ? last : last.substr(nl + 1);
}

inline void WriteSettings(const std::string& dir, const std::map<std::string, std::string>& values) {
    std::string text = "[Client]\r\n";
    for (const auto& [k, v] : values) text += k + "=" + v + "\r\n";
    WriteFile(dir + "/TavMusic.ini", text);
}


}  // namespace apptest
