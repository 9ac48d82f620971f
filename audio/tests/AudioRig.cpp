/*
 * Builds the test helpers: a temporary folder removed with its contents, a runner for /usr/bin
 * tools, reading and writing 16-bit stereo 44100 Hz WAV files, and two ways to measure a tone in
 * the left channel. Rig wires an engine and a device owner around a file device, both clocked by
 * hand, and Step moves the device and then the engine one millisecond at a time, so the test
 * thread acts as the timer thread.
 */
#include "AudioRig.h"

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/Process.h"

namespace velamedia::test {

TempDir::TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string becomes the created folder's
    // name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tav-audio-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

bool RunTool(const std::string& tool, const std::vector<std::string>& args) {
    pid_t pid = tav::Spawn("/usr/bin/" + tool, args);
    int code = -1;
    // A failed spawn, a wait longer than 60000 ms or a nonzero exit code each give false.
    return pid > 0 && tav::WaitProcess(pid, 60000, &code) && code == 0;
}

std::vector<int16_t> ReadWavSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Chunks are scanned from byte 12, just past the RIFF header.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return {};
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // A declared data size larger than what remains is cut to the bytes present; an odd
            // byte count drops its last byte.
            size = static_cast<uint32_t>(std::min<size_t>(size, bytes.size() - at - 8));
            std::vector<int16_t> samples(size / 2);
            std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
            return samples;
        }
        // Chunks are padded to even length: a 17-byte chunk moves at by 8 + 17 + 1 = 26.
        at += 8 + size + (size & 1);
    }
    return {};
}

void WriteWav(const std::string& path, const std::vector<int16_t>& samples) {
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    // A 44-byte header: RIFF size 36 + data, a 16-byte PCM fmt chunk with 2 channels, 44100 Hz,
    // 176400 bytes per second (44100 × 4) and 4-byte frames of 16 bits.
    out << "RIFF" << le32(36 + data) << "WAVEfmt " << le32(16) << le16(1) << le16(2) << le32(44100)
        << le32(176400) << le16(4) << le16(16) << "data" << le32(data);
    out.write(reinterpret_cast<const char*>(samples.data()), data);
}

double StrongestFrequency(const std::vector<int16_t>& stereo, const std::vector<double>& candidates) {
    double best = 0, bestPower = -1;
    for (double f : candidates) {
        // Goertzel over the left samples only (even indexes); the highest power wins and a tie
        // keeps the earlier candidate.
        double coeff = 2 * std::cos(2 * M_PI * f / 44100), s1 = 0, s2 = 0;
        for (size_t i = 0; i < stereo.size(); i += 2) {
            double s = stereo[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

double ZeroCrossingFrequency(const std::vector<int16_t>& stereo) {
    size_t frames = stereo.size() / 2, crossings = 0, first = 0, last = 0;
    for (size_t i = 1; i < frames; ++i) {
        // Counts rising crossings of the left channel and divides the periods between the first
        // and last by their time: 11 crossings from frame 100 to 1100 give 10 × 44100 / 1000 = 441
        // Hz.
        if (stereo[2 * (i - 1)] < 0 && stereo[2 * i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * 44100.0 / static_cast<double>(last - first);
}

std::vector<int16_t> Sine(double hz, double seconds, double amplitude) {
    // Frames truncate toward zero: 0.5 s gives 22050 frames, 44100 samples.
    auto frames = static_cast<size_t>(seconds * 44100);
    std::vector<int16_t> out(2 * frames);
    for (size_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 44100)));
    return out;
}

double TonePower(const std::vector<int16_t>& stereo, double hz, double rate) {
    double coeff = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = 0; i < stereo.size(); i += 2) {
        double s = stereo[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<int16_t> DecodeWithMpg123(const TempDir& dir, const std::vector<uint8_t>& mp3, const std::string& name) {
    std::string in = dir.File(name + ".mp3"), out = dir.File(name + ".wav");
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(mp3.data()), static_cast<std::streamsize>(mp3.size()));
    }
    // -w writes the decoded audio as a WAV file and --stereo forces two channels, the layout
    // ReadWavSamples and the frequency helpers expect.
    if (!RunTool("mpg123", {"-q", "--stereo", "-w", out, in})) return {};
    return ReadWavSamples(out);
}

Rig::Rig(const std::string& captureFile, const std::string& playbackFile) {
    auto fileDevice =
        std::make_unique<tav::FileAudioDevice>(captureFile, playbackFile, tav::FileAudioDevice::Clock::Manual);
    // A raw pointer kept for Step; the device itself moves into the owner below.
    device = fileDevice.get();
    engine = std::make_unique<CVelaSoundEngine>(tav::MmTimer::Mode::Manual);
    engine->Open();
    engine->Start();
    owner = std::make_unique<CVelaSoundDirectStreamingManager>(nullptr, std::move(fileDevice));
    owner->SetEngine(engine.get());  // as the library does: the device wakes the engine
    owner->Open();
    owner->Start();
    path = new TestPath(engine.get());
    // The test thread is the timer thread while the clock is manual.
    engine->AttachPath(path);
}

Rig::~Rig() {
    // The path leaves the engine before it is deleted, so engine Stop never touches it; the owner
    // stops last.
    engine->DetachPath(path);
    delete path;
    engine->Stop();
    owner->Stop();
}

void Rig::Step(unsigned ms) {
    for (unsigned i = 0; i < ms; ++i) {
        // The device moves first, so what it moved in this millisecond is there for the tick that
        // follows.
        device->Advance(std::chrono::milliseconds(1));
        engine->Timer().Advance(1);
    }
}

}  // namespace velamedia::test
