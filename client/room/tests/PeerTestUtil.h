#pragma once
// Shared by the peer tests: a log of the process's own, and the controls of a loaded copy
// of the fake peer library.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/VelaTavBaseLog.h"
#include "tests/HelperWait.h"
#include "tests/fakes/FakeControl.h"

namespace peertest {

namespace fs = std::filesystem;

// The log is named by the second it was opened in the current folder: each process gets
// a folder of its own, so tests running side by side never share a log file.
inline std::string g_logFolder;
inline void RemoveLogFolder() {
    std::error_code ec;
    fs::remove_all(g_logFolder, ec);
}
inline void EnsureLog() {
    static CVelaTavBaseLog log;
    static bool ready = [] {
        char tmpl[] = "/tmp/tavpeermgrlogXXXXXX";
        if (::mkdtemp(tmpl) && ::chdir(tmpl) == 0) {
            g_logFolder = tmpl;
            std::atexit(RemoveLogFolder);
        }
        return log.InitLog(false);
    }();
    ASSERT_TRUE(ready);
}

// The controls of one loaded copy, reached by opening its file without loading it again.
// The handle keeps the copy mapped: close it before checking an unload.
class Copy {
public:
    explicit Copy(const fs::path& file) {
        handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle_) return;
        auto fn = reinterpret_cast<void* (*)()>(dlsym(handle_, "VelaMusicLibsFunc"));
        if (fn) t = static_cast<FakePeerTable*>(fn());
    }
    ~Copy() { Close(); }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    void Close() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
        t = nullptr;
    }
    std::string Journal() const {
        char buf[4096] = {};
        t->Journal(buf, sizeof buf);
        return buf;
    }
    std::string Channel() const {
        char buf[256] = {};
        t->ChannelName(buf, sizeof buf);
        return buf;
    }
    void Deliver(int32_t key, int32_t kind, const std::vector<uint8_t>& bytes) {
        t->DeliverFrame(key, kind, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    bool WaitDelivered() {
        return tavtest::WaitUntil([&] { return t->PendingFrames() == 0; });
    }

    FakePeerTable* t = nullptr;

private:
    void* handle_ = nullptr;
};

// The client log's lines written since the mark (ASCII only).
class LogReader {
public:
    LogReader() { mark_ = Size(); }
    std::vector<std::string> Lines() const {
        std::ifstream in(GetCurrentLogFileName(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mark_));
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string text;
        for (size_t i = 0; i + 1 < raw.size(); i += 2) text.push_back(raw[i + 1] == 0 ? raw[i] : '?');
        std::vector<std::string> lines;
        std::istringstream ls(text);
        for (std::string l; std::getline(ls, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            size_t p = 0;
            for (int k = 0; k < 4 && p != std::string::npos; ++k) p = l.find('[', k ? p + 1 : 0);
            if (p == std::string::npos || l.size() < p + 2) continue;
            lines.push_back(l.substr(p + 1, l.size() - p - 2));
        }
        return lines;
    }
    int Count(const std::string& line) const {
        auto lines = Lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

private:
    static size_t Size() {
        std::error_code ec;
        auto n = fs::file_size(GetCurrentLogFileName(), ec);
        return ec ? 0 : n;
    }
    size_t mark_ = 0;
};

}  // namespace peertest
