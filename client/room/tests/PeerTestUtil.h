#pragma once
// Shared by the peer tests: a log of the process's own, and the controls of a loaded copy
// of the fake peer library.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/room/tests/TestLog.h"
#include "tests/HelperWait.h"
#include "tests/fakes/FakeControl.h"

namespace peertest {

namespace fs = std::filesystem;

using roomlog::EnsureLog;
using roomlog::LogReader;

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

// The copy files of an installation folder's "p2p_temp", sorted.
inline std::vector<fs::path> CopyFiles(const fs::path& install) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(install / "p2p_temp", ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The copy that joined the channel "1234" + two digits of the type, once its peer has
// started; null when none did within the helper limit.
inline std::unique_ptr<Copy> CopyOf(const fs::path& install, int type) {
    char name[16];
    std::snprintf(name, sizeof name, "1234%02d", type);
    std::unique_ptr<Copy> found;
    tavtest::WaitUntil([&] {
        for (auto& f : CopyFiles(install)) {
            auto c = std::make_unique<Copy>(f);
            if (c->t && c->Channel() == name) {
                found = std::move(c);
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace peertest
