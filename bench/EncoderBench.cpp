// CPU time the encoder node spends per second of audio (eight 125 ms chunks): the whole chunk
// work (level, pitch, mix, MP3 encoding), and the pitch detector and the encoder alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/NodeMixMp3Coder.h"
#include "platform/BladeEnc.h"

using namespace velamedia;

namespace {

// Interleaved 16-bit stereo at 44100 Hz with the same sample in both channels and a peak of 8000;
// one second gives 44100 frames, 88200 values.
std::vector<int16_t> Tone(double hz, double seconds) {
    auto frames = static_cast<size_t>(seconds * 44100);
    std::vector<int16_t> out(2 * frames);
    for (size_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / 44100));
    return out;
}

// The node fed 10 ms of voice and music per tick, as the capture and the song decoder do.
void ChunkWork(benchmark::State& state) {
    std::vector<int16_t> voice = Tone(440, 1), music = Tone(660, 1);
    // 1764 bytes are 882 int16 values, which is 441 stereo frames, or 10 ms at 44100 Hz.
    CVelaMediaShareData voiceBlock(1764), musicBlock(1764);
    size_t at = 0;
    CNodeMixMp3Coder coder(nullptr);
    // Each source ignores the count it is asked for and hands out the 10 ms starting at at; both
    // sources read the same offset, each from its own tone.
    coder.SetVoiceSource([&](uint32_t) {
        std::memcpy(voiceBlock.Data(), voice.data() + at, 1764);
        voiceBlock.SetLength(1764);
        return &voiceBlock;
    });
    coder.SetMusicSource([&](uint32_t) {
        std::memcpy(musicBlock.Data(), music.data() + at, 1764);
        musicBlock.SetLength(1764);
        return &musicBlock;
    });
    coder.Start();
    std::vector<uint8_t> packet(22000);
    for (auto _ : state) {
        for (int tick = 0; tick < 100; ++tick) {  // one second of audio
            coder.OnTimer();
            // 87318 is 99 × 882, so at steps through 0, 882, … and is back at 0 after 99 ticks;
            // the highest start, 86436, copies up to 87318, inside the 88200 values.
            at = (at + 882) % (voice.size() - 882);
        }
        // The packets of each second are drained so they do not pile up in the node between
        // iterations.
        while (coder.ReadPacket(packet.data(), 22000) > 0) {
        }
    }
    state.SetLabel("per second of audio");
}
BENCHMARK(ChunkWork)->Unit(benchmark::kMillisecond);

void PitchOnly(benchmark::State& state) {
    std::vector<int16_t> voice = Tone(220, 0.1);
    int32_t level = 0;
    for (auto _ : state) {
        // The same 0.1 s of a 220 Hz tone is measured eight times, once for each chunk of a
        // second.
        for (int chunk = 0; chunk < 8; ++chunk) benchmark::DoNotOptimize(MeasureLevelAndPitch(voice.data(), &level));
    }
    state.SetLabel("per second of audio");
}
BENCHMARK(PitchOnly)->Unit(benchmark::kMillisecond);

void EncodeOnly(benchmark::State& state) {
    std::string error;
    if (!tav::LoadBladeEnc(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    tav::BE_CONFIG config{};
    config.dwConfig = tav::BE_CONFIG_LAME;
    auto& c = config.format.LHV1;
    c.dwStructVersion = 1;
    c.dwStructSize = sizeof config;
    c.dwSampleRate = 44100;
    c.dwReSampleRate = 22050;
    c.nMode = tav::BE_MP3_MODE_JSTEREO;
    c.dwBitrate = 32;
    c.bNoRes = 1;
    tav::HBE_STREAM stream = nullptr;
    tav::beInitStream(&config, nullptr, nullptr, &stream);
    std::vector<int16_t> pcm = Tone(440, 1);
    std::vector<uint8_t> out(22000);
    for (auto _ : state) {
        for (int chunk = 0; chunk < 8; ++chunk) {
            uint32_t bytes = 0;
            // Each chunk starts 11000 values further on; the eighth covers 77000 to 88000, inside
            // the 88200 values of the tone.
            tav::beEncodeChunk(stream, 11000, pcm.data() + chunk * 11000, out.data(), &bytes);
        }
    }
    tav::beCloseStream(stream);
    state.SetLabel("per second of audio");
}
BENCHMARK(EncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
