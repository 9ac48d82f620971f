#pragma once
// A real room view with a scripted movie and the real room engine, run against the seed
// server double and the feed client: an installation folder of real and fake libraries,
// the movie's calls, the client log, and outside tools run to completion.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/room/tests/RoomViewRig.h"
#include "client/room/FlashView.h"
#include "client/room/RoomEngine.h"
#include "platform/ui/FlashHost.h"
#include "seed/tests/PythonChild.h"
#include "tests/HelperWait.h"

namespace roomrig {

namespace fs = std::filesystem;

inline size_t CountEntries(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

inline std::string Maps() {
    std::ifstream in("/proc/self/maps");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Left-channel samples and the rate of a 16-bit PCM WAV file (as mpg123 writes it).
struct Wav {
    int rate = 0;
    std::vector<double> left;
};

inline Wav ReadWav(const std::string& path) {
    Wav wav;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return wav;
    auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    int channels = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = u32(at + 4);
        const size_t body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            channels = static_cast<int>(u16(body + 2));
            wav.rate = static_cast<int>(u32(body + 4));
        } else if (id == "data" && channels > 0) {
            const size_t end = std::min(bytes.size(), body + size);
            for (size_t p = body; p + 2 * channels <= end; p += 2 * channels)
                wav.left.push_back(static_cast<int16_t>(u16(p)));
        }
        at = body + size + (size & 1);
    }
    return wav;
}

// Goertzel power of one frequency.
inline double TonePower(const std::vector<double>& x, double hz, int rate) {
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

using roomlog::LogReader;

class RoomRig : public RoomViewRig {
protected:
    void TearDown() override {
        RoomViewRig::TearDown();
        StopSeed();
    }
    // The seed server double with these options; its port goes into the next view. Its
    // events are read at once by a thread of their own: the double writes a line per frame,
    // and a full output pipe would stop it reading its socket.
    void ServeSeed(std::vector<std::string> args = {}) {
        args.insert(args.begin(), SEED_SERVER);
        seedServer = std::make_unique<tavtest::PythonChild>(args);
        auto e = seedServer->Wait("listening", tavtest::kHelperWaitMs);
        ASSERT_TRUE(e) << "seed server double did not start";
        seedPort = static_cast<int>(e->Int("port"));
        seedReader_ = std::thread([this] {
            while (!seedReaderStop_.load()) {
                auto event = seedServer->Next(100);
                const bool ended = !event && seedServer->Ended();
                {
                    std::lock_guard lock(seedLock_);
                    if (event) seedEvents_.push_back({*event, std::chrono::steady_clock::now()});
                    seedEnded_ = ended;
                }
                seedCv_.notify_all();
                if (ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void StopSeed() {
        seedReaderStop_ = true;
        if (seedReader_.joinable()) seedReader_.join();
        if (seedServer) seedServer->Stop();
    }
    void OpenView() {
        NewView([this](CFlashView& v) { v.m_strSeedPort = std::to_string(seedPort); });
    }
    bool Loaded(const char* lib) { return Maps().find((install_ / lib).string()) != std::string::npos; }

    struct SeedEvent {
        tavtest::Event event;
        std::chrono::steady_clock::time_point at;  // when the double reported it
    };
    // Events of the seed double until `until` holds for one of them (true), the double ends
    // or the helper limit passes (false); every event taken is appended to seen.
    bool SeedUntil(std::vector<tavtest::Event>& seen, const std::function<bool(const SeedEvent&)>& until) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tavtest::kHelperWaitMs);
        std::unique_lock lock(seedLock_);
        for (;;) {
            while (!seedEvents_.empty()) {
                SeedEvent e = std::move(seedEvents_.front());
                seedEvents_.pop_front();
                seen.push_back(e.event);
                if (until(e)) return true;
            }
            if (seedEnded_) return false;
            if (!seedCv_.wait_until(lock, end, [&] { return !seedEvents_.empty() || seedEnded_; })) return false;
        }
    }
    bool SeedUntil(std::vector<tavtest::Event>& seen, const std::function<bool(const tavtest::Event&)>& until) {
        return SeedUntil(seen, [&](const SeedEvent& e) { return until(e.event); });
    }
    // The types of the control frames among the events, in order.
    static std::vector<long long> ControlFrames(const std::vector<tavtest::Event>& events) {
        std::vector<long long> types;
        for (auto& e : events)
            if (e.name == "frame" && e.Int("type") != 0) types.push_back(e.Int("type"));
        return types;
    }

    std::unique_ptr<tavtest::PythonChild> seedServer;
    int seedPort = 0;

private:
    std::thread seedReader_;
    std::atomic<bool> seedReaderStop_{false};
    std::mutex seedLock_;
    std::condition_variable seedCv_;
    std::deque<SeedEvent> seedEvents_;
    bool seedEnded_ = false;
};

}  // namespace roomrig
