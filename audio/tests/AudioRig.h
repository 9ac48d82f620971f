#pragma once
// Test helpers: an engine and a file device on manual clocks, so that a test decides when
// time passes; temporary folders; WAV and MP3 files made by sox and lame at test time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "audio/VelaMediaPathBase.h"
#include "audio/VelaSoundDirectStreamingManager.h"
#include "audio/VelaSoundEngine.h"
#include "platform/AudioDevice.h"

namespace velamedia::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a program from /usr/bin with its arguments; true when it exits with 0.
bool RunTool(const std::string& tool, const std::vector<std::string>& args);

// Interleaved stereo samples of a WAV file written by the file device (or sox).
std::vector<int16_t> ReadWavSamples(const std::string& path);
void WriteWav(const std::string& path, const std::vector<int16_t>& samples);

// Frequency of the strongest of the candidates in the left channel, by Goertzel power.
double StrongestFrequency(const std::vector<int16_t>& stereo, const std::vector<double>& candidates);
// Frequency of the left channel by counting rising zero crossings.
double ZeroCrossingFrequency(const std::vector<int16_t>& stereo);

// A stereo sine, the same on both channels.
std::vector<int16_t> Sine(double hz, double seconds, double amplitude);
// Goertzel power of one frequency in the left channel at the given sample rate.
double TonePower(const std::vector<int16_t>& stereo, double hz, double rate = 44100);
// MP3 bytes decoded by the mpg123 program at their own rate (empty on failure).
std::vector<int16_t> DecodeWithMpg123(const TempDir& dir, const std::vector<uint8_t>& mp3, const std::string& name);
std::vector<uint8_t> ReadFileBytes(const std::string& path);

// A path without hooks.
class TestPath : public CVelaMediaPathBase {
public:
    using CVelaMediaPathBase::CVelaMediaPathBase;
};

// Engine, device owner and file device, all on manual clocks.
struct Rig {
    explicit Rig(const std::string& captureFile = {}, const std::string& playbackFile = {});
    ~Rig();

    // One millisecond: the device moves on, then one engine tick runs.
    void Step(unsigned ms = 1);
    // Runs fn on another thread (it may post commands and wait) while ticking, until it ends.
    template <class F>
    auto Call(F fn) -> decltype(fn()) {
        auto future = std::async(std::launch::async, std::move(fn));
        for (int i = 0; i < 5000 && future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
            Step();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return future.get();
    }

    tav::FileAudioDevice* device = nullptr;
    std::unique_ptr<CVelaSoundEngine> engine;
    std::unique_ptr<CVelaSoundDirectStreamingManager> owner;
    TestPath* path = nullptr;  // attached; owned by the rig
};

}  // namespace velamedia::test
