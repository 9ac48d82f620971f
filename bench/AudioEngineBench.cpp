// CPU time the audio engine spends per second of audio with one MP3 file playing.
//
//   EngineWork: the ticks and the device mix alone, on manual clocks (1000 ticks per second
//   of audio), with no timer wake-ups, over the whole 30 s song. With TAV_BENCH_WAV set, the
//   file device writes what it played there: the same file from two builds shows that a
//   change kept the output byte for byte.
//   EngineRealTime: the whole engine on its 1 ms timer with the file device's real-time
//   clock, measured as process CPU time over wall time.
//   EngineIdle: the same with the karaoke path attached and nothing playing.
//   Both count the engine's ticks per second: the timer sleeps through ticks nobody needs.
//   EngineIdleWork: that idle path's ticks and device mix alone, on manual clocks.
//   LameDecode: lame's own CPU time for decoding the same song, per second of audio, beside.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "audio/NodeDxPlaySound.h"
#include "audio/NodeMp3Decoder.h"
#include "audio/PathMixMicMp3.h"
#include "audio/VelaSoundDirectStreamingManager.h"
#include "audio/VelaSoundEngine.h"
#include "platform/Process.h"

using namespace velamedia;

namespace {

struct BenchPath : CVelaMediaPathBase {
    using CVelaMediaPathBase::CVelaMediaPathBase;
};

bool Run(const std::string& tool, const std::vector<std::string>& args) {
    pid_t pid = tav::Spawn("/usr/bin/" + tool, args);
    int code = -1;
    return pid > 0 && tav::WaitProcess(pid, 120000, &code) && code == 0;
}

// A 30 s stereo MP3 at 128 kbit/s of a chord with noise, made once per run; the same in
// every run (sox's repeatable noise), so that two builds play the same audio.
const std::string& SongFile() {
    static std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "tav-bench-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) return std::string();
        std::string wav = dir + "/song.wav", mp3 = dir + "/song.mp3";
        if (!Run("sox", {"-q", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "30", "sine", "220", "sine",
                         "330", "pinknoise", "gain", "-6"}) ||
            !Run("lame", {"--quiet", "-b", "128", wav, mp3}))
            return std::string();
        std::filesystem::remove(wav);
        return mp3;
    }();
    return path;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Process CPU milliseconds per second of wall time over the next five seconds.
double CpuMsPerSecond() {
    double cpu0 = ProcessCpuSeconds();
    auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double cpu = ProcessCpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return cpu / wall * 1000.0;
}

void Decode(CNodeMp3Decoder* decoder, intptr_t op) {
    MediaCommand command;
    command.type = MediaCommand::kDecoderControl;
    command.argument = op;
    decoder->OnCommand(&command);
}

// Engine, device owner and file device, started; on manual clocks run by RunSecond on this
// thread, or on the 1 ms timer and the device's real-time clock.
struct BenchEngine {
    explicit BenchEngine(tav::MmTimer::Mode mode, const std::string& playbackFile = {})
        : engine(mode), owner(nullptr, MakeDevice(mode, playbackFile)) {
        owner.SetEngine(&engine);  // the device wakes the engine
        engine.Open();
        engine.Start();
        owner.Start();
    }
    ~BenchEngine() {
        engine.Stop();
        owner.Stop();
    }
    std::unique_ptr<tav::FileAudioDevice> MakeDevice(tav::MmTimer::Mode mode, const std::string& playbackFile) {
        auto made = std::make_unique<tav::FileAudioDevice>(
            "", playbackFile,
            mode == tav::MmTimer::Mode::Manual ? tav::FileAudioDevice::Clock::Manual
                                               : tav::FileAudioDevice::Clock::RealTime);
        device = made.get();
        return made;
    }
    void RunSecond() {
        for (int ms = 0; ms < 1000; ++ms) {
            device->Advance(std::chrono::milliseconds(1));
            engine.Timer().Advance(1);
        }
    }

    CVelaSoundEngine engine;
    tav::FileAudioDevice* device = nullptr;
    CVelaSoundDirectStreamingManager owner;
};

// A path of one song decoder feeding one player.
BenchPath* SongPath(BenchEngine& rig, CNodeMp3Decoder** decoder) {
    auto* path = new BenchPath(&rig.engine);
    *decoder = new CNodeMp3Decoder(&rig.engine);
    auto* player = new CNodeDxPlaySound(&rig.owner, &rig.engine);
    player->SetSource([d = *decoder](uint32_t n) { return d->ReadBlock(n); });
    path->AddNode(*decoder);
    path->AddNode(player);
    return path;
}

void EngineWork(benchmark::State& state) {
    if (SongFile().empty()) {
        state.SkipWithError("sox or lame failed");
        return;
    }
    const char* wav = std::getenv("TAV_BENCH_WAV");
    BenchEngine rig(tav::MmTimer::Mode::Manual, wav != nullptr ? wav : "");
    CNodeMp3Decoder* decoder = nullptr;
    BenchPath* path = SongPath(rig, &decoder);
    rig.engine.AttachPath(path);  // this thread runs the ticks
    decoder->SetFileName(SongFile());
    for (auto _ : state) {
        if (decoder->State() != CNodeMp3Decoder::kPlaying) {
            state.PauseTiming();
            Decode(decoder, CNodeMp3Decoder::kOpCloseFile);
            Decode(decoder, CNodeMp3Decoder::kOpOpenFile);
            decoder->Play();
            state.ResumeTiming();
        }
        rig.RunSecond();  // one second of audio
    }
    state.SetLabel("per second of audio");
    rig.engine.DetachPath(path);
    delete path;
}
BENCHMARK(EngineWork)->Iterations(30)->Unit(benchmark::kMillisecond);

void EngineRealTime(benchmark::State& state) {
    if (SongFile().empty()) {
        state.SkipWithError("sox or lame failed");
        return;
    }
    for (auto _ : state) {
        BenchEngine rig(tav::MmTimer::Mode::RealTime);
        CNodeMp3Decoder* decoder = nullptr;
        BenchPath* path = SongPath(rig, &decoder);
        rig.engine.PostAndWait(MediaCommand::kAttachPath, path);
        decoder->SetFileName(SongFile());
        decoder->FileOpen();
        decoder->Play();
        const uint64_t ticks = rig.engine.Timer().TicksRun();
        state.counters["cpu_ms_per_audio_s"] = CpuMsPerSecond();
        state.counters["ticks_per_s"] = static_cast<double>(rig.engine.Timer().TicksRun() - ticks) / 5;
        state.counters["ticks_skipped"] = static_cast<double>(rig.engine.Timer().TicksSkipped());
        rig.engine.PostAndWait(MediaCommand::kDetachPath, path);
        delete path;
    }
}
BENCHMARK(EngineRealTime)->Iterations(1)->Unit(benchmark::kSecond);

void EngineIdle(benchmark::State& state) {
    for (auto _ : state) {
        BenchEngine rig(tav::MmTimer::Mode::RealTime);
        CPathMixMicMp3 path(&rig.engine, &rig.owner, nullptr);
        rig.engine.PostAndWait(MediaCommand::kAttachPath, &path);
        const uint64_t ticks = rig.engine.Timer().TicksRun();
        state.counters["cpu_ms_per_s"] = CpuMsPerSecond();
        state.counters["ticks_per_s"] = static_cast<double>(rig.engine.Timer().TicksRun() - ticks) / 5;
        rig.engine.PostAndWait(MediaCommand::kDetachPath, &path);
    }
}
BENCHMARK(EngineIdle)->Iterations(1)->Unit(benchmark::kSecond);

void EngineIdleWork(benchmark::State& state) {
    BenchEngine rig(tav::MmTimer::Mode::Manual);
    CPathMixMicMp3 path(&rig.engine, &rig.owner, nullptr);
    rig.engine.AttachPath(&path);  // this thread runs the ticks
    for (auto _ : state) rig.RunSecond();
    state.SetLabel("per second");
    rig.engine.DetachPath(&path);
}
BENCHMARK(EngineIdleWork)->Unit(benchmark::kMillisecond);

double ChildCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void LameDecode(benchmark::State& state) {
    if (SongFile().empty()) {
        state.SkipWithError("sox or lame failed");
        return;
    }
    const std::string wav = SongFile() + ".wav";
    for (auto _ : state) {
        double cpu0 = ChildCpuSeconds();
        if (!Run("lame", {"--quiet", "--decode", SongFile(), wav})) {
            state.SkipWithError("lame --decode failed");
            return;
        }
        state.counters["cpu_ms_per_audio_s"] = (ChildCpuSeconds() - cpu0) / 30.0 * 1000.0;
    }
    std::filesystem::remove(wav);
}
BENCHMARK(LameDecode)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
