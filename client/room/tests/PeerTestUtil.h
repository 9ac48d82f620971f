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

}  // namespace peertest
