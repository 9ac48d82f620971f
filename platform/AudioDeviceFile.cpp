// The file device: capture from a WAV file, playback mixed into a WAV file, one clock.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/Tick.h"
#include "platform/AudioDevice.h"
#include "common/ByteOrder.h"

namespace tav {
namespace {

// The canonical 44-byte header of a 44100 Hz stereo 16-bit PCM file with dataBytes of data.
void MakeWavHeader(uint8_t* h, uint64_t dataBytes) {
    // The RIFF size field holds 36 plus the data size in 32 bits, so the data size is clamped to
    // keep that sum from wrapping: a 5 GB recording is written as 4294967259 data bytes.
    uint32_t data = dataBytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(dataBytes);
    std::memcpy(h, "RIFF", 4);
    PutLe32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    // The fmt chunk is 16 bytes long: format tag 1 (integer PCM), then channels, rate, byte rate,
    // block align and 16 bits per sample.
    PutLe32(h + 16, 16);
    PutLe16(h + 20, 1);
    PutLe16(h + 22, kAudioChannels);
    PutLe32(h + 24, kAudioRate);
    PutLe32(h + 28, kAudioBytesPerSecond);
    PutLe16(h + 32, kAudioBlockAlign);
    PutLe16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    PutLe32(h + 40, data);
}

}  // namespace

FileAudioDevice::FileAudioDevice(std::string captureFile, std::string playbackFile, Clock clock)
    : captureFile_(std::move(captureFile)), playbackFile_(std::move(playbackFile)), clock_(clock) {}

FileAudioDevice::~FileAudioDevice() { Stop(); }

// The header is first written with a data size of zero; FinishPlaybackFile rewrites it with the
// real size. A RealTime clock runs on ThreadMain, starting from now. A Manual clock starts no
// thread and moves only through Advance and AdvanceFrames.
bool FileAudioDevice::Start() {
    if (IsStarted()) return true;
    if (!playbackFile_.empty()) {
        out_ = std::fopen(playbackFile_.c_str(), "wb");
        if (out_ == nullptr) {
            SetError("cannot create " + playbackFile_ + ": " + std::strerror(errno));
            return false;
        }
        uint8_t header[44];
        MakeWavHeader(header, 0);
        std::fwrite(header, 1, sizeof header, out_);
        outBytes_ = 0;
    }
    pendingFrames_ = advancedUs_ = advancedFrames_ = 0;
    stop_.store(false);
    if (clock_ == Clock::RealTime) {
        clockLink_ = std::make_shared<DeviceClockLink>(this);
        nextNs_ = MonotonicNs();
    }
    started_.store(true, std::memory_order_release);
    if (clock_ == Clock::RealTime) thread_ = std::thread([this] { ThreadMain(); });
    return true;
}

// Locking and releasing sleepMutex_ after setting stop_ keeps the notify from landing between the
// thread's predicate check and its wait, where it would be lost. After the join, quanta that fell
// due while the thread was idle are still written before the file is closed.
void FileAudioDevice::Stop() {
    if (clockLink_) clockLink_->Detach();
    stop_.store(true);
    {
        std::lock_guard sleep(sleepMutex_);
    }
    sleepCondition_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard run(runMutex_);
    if (clockLink_ && IsStarted()) RunDueLocked();  // the quanta a sleeping clock owes the file
    started_.store(false, std::memory_order_release);
    FinishPlaybackFile();
    if (in_ != nullptr) {
        std::fclose(in_);
        in_ = nullptr;
    }
    captureOpen_.store(false);
    DropBuffers();
}

// Rewinds and overwrites the placeholder header with the byte count accumulated by
// RunQuantumLocked, then closes the file.
void FileAudioDevice::FinishPlaybackFile() {
    if (out_ == nullptr) return;
    uint8_t header[44];
    MakeWavHeader(header, outBytes_);
    std::fseek(out_, 0, SEEK_SET);
    std::fwrite(header, 1, sizeof header, out_);
    std::fclose(out_);
    out_ = nullptr;
}

// With no capture file, in_ stays null and inLeft_ stays zero, so every captured quantum is
// silence.
bool FileAudioDevice::OpenCapture() {
    std::lock_guard run(runMutex_);
    inLeft_ = 0;
    if (captureFile_.empty()) return true;  // a silent input
    in_ = std::fopen(captureFile_.c_str(), "rb");
    if (in_ == nullptr) {
        SetError("cannot open " + captureFile_ + ": " + std::strerror(errno));
        return false;
    }
    if (!ReadCaptureHeader()) {
        std::fclose(in_);
        in_ = nullptr;
        return false;
    }
    return true;
}

// Walks the RIFF chunks to "data"; the format must be the device's own.
bool FileAudioDevice::ReadCaptureHeader() {
    uint8_t riff[12];
    if (std::fread(riff, 1, 12, in_) != 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        SetError(captureFile_ + " is not a WAV file");
        return false;
    }
    bool formatOk = false;
    for (;;) {
        uint8_t chunk[8];
        if (std::fread(chunk, 1, 8, in_) != 8) break;
        uint32_t size = GetLe32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            uint8_t fmt[40] = {};
            if (size < 16 || size > sizeof fmt || std::fread(fmt, 1, size, in_) != size) break;
            uint16_t tag = GetLe16(fmt);
            if (tag == 0xFFFE && size >= 26) tag = GetLe16(fmt + 24);  // extensible: sub-format GUID
            formatOk = tag == 1 && GetLe16(fmt + 2) == kAudioChannels && GetLe32(fmt + 4) == kAudioRate &&
                       GetLe16(fmt + 14) == 16;
            if (size & 1) std::fseek(in_, 1, SEEK_CUR);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!formatOk) break;
            // inLeft_ counts the bytes of sample data left; the file position now sits at the
            // first sample.
            inLeft_ = size;
            return true;
        } else if (std::fseek(in_, static_cast<long>(size) + (size & 1), SEEK_CUR) != 0) {
            break;
        }
    }
    SetError(captureFile_ + ": need 16-bit PCM, 2 channels, 44100 Hz");
    return false;
}

// The microseconds are summed and converted as a total, so fractions of a frame are not lost. At
// 44100 Hz, 100 calls of 10 µs each add up to 44 frames, where converting each call alone would
// give 0 every time.
void FileAudioDevice::Advance(std::chrono::microseconds time) {
    if (time.count() <= 0) return;
    uint64_t frames;
    {
        std::lock_guard run(runMutex_);
        advancedUs_ += static_cast<uint64_t>(time.count());
        uint64_t total = advancedUs_ * kAudioRate / 1000000;
        frames = total - advancedFrames_;
        advancedFrames_ = total;
    }
    AdvanceFrames(frames);
}

// Only a running Manual clock takes frames here. Whole quanta run one by one, each taking
// runMutex_ itself, and the remainder waits in pendingFrames_: 2.5 quanta of frames run 2 now and
// carry half a quantum to the next call.
void FileAudioDevice::AdvanceFrames(uint64_t frames) {
    if (clock_ != Clock::Manual || !IsStarted()) return;
    uint64_t quanta;
    {
        std::lock_guard run(runMutex_);
        pendingFrames_ += frames;
        quanta = pendingFrames_ / kAudioQuantumFrames;
        pendingFrames_ %= kAudioQuantumFrames;
    }
    for (uint64_t i = 0; i < quanta; ++i) RunQuantum();
}

namespace {
// Length of one quantum in nanoseconds, truncated to a whole number.
constexpr int64_t kQuantumNs = static_cast<int64_t>(kAudioQuantumFrames) * 1000000000 / kAudioRate;
}

// Each pass runs the quanta that are due. It then either sleeps to the next quantum while
// NeedsClock holds, or waits idle for SoundWritten, Stop or a one-second timeout.
void FileAudioDevice::ThreadMain() {
    bool slept = false;
    while (!stop_.load(std::memory_order_acquire)) {
        // Set before the rings are looked at: a ring written after the look finds it set.
        sleeping_.store(true);
        int64_t next;
        bool needed;
        {
            std::lock_guard run(runMutex_);
            // Fell far behind: no burst to catch up. The quanta owed after a sleep are run.
            if (!slept && MonotonicNs() - nextNs_ > 200 * 1000000LL) nextNs_ = MonotonicNs();
            RunDueLocked();
            next = nextNs_;
            needed = NeedsClock();
        }
        // Only an idle wait sets slept; sleeping to the next quantum clears it.
        slept = !needed;
        if (needed) {
            // Cleared while the thread keeps time itself, so CatchUp and SoundWritten leave the
            // clock to it.
            sleeping_.store(false);
            SleepUntilNs(next);
            continue;
        }
        // Nothing to play and no capture: sleep until sound is written (at most a second, so
        // that the file grows on); quanta due meanwhile run first when a ring's cursors are read.
        std::unique_lock sleep(sleepMutex_);
        sleepCondition_.wait_for(sleep, std::chrono::seconds(1),
                                 [this] { return soundWritten_ || stop_.load(std::memory_order_acquire); });
        // Reset under the lock, so the next idle wait needs a fresh SoundWritten.
        soundWritten_ = false;
    }
    sleeping_.store(false);
}

void FileAudioDevice::RunDueLocked() {
    const int64_t now = MonotonicNs();
    while (nextNs_ <= now) {
        RunQuantumLocked();
        nextNs_ += kQuantumNs;
    }
}

// While the thread waits idle, a reader runs the due quanta on its own thread under runMutex_. It
// then sees cursors as current as a running clock would leave them.
void FileAudioDevice::CatchUp() {
    if (!sleeping_.load()) return;  // the thread keeps the clock
    std::lock_guard run(runMutex_);
    if (IsStarted()) RunDueLocked();
}

// Wakes the thread only from its idle wait. The flag is set under sleepMutex_ so the wait
// predicate cannot miss it.
void FileAudioDevice::SoundWritten() {
    if (!sleeping_.load()) return;
    {
        std::lock_guard sleep(sleepMutex_);
        soundWritten_ = true;
    }
    sleepCondition_.notify_one();
}

void FileAudioDevice::RunQuantum() {
    std::lock_guard run(runMutex_);
    RunQuantumLocked();
}

// A quantum first reads capture from the file, padding with zeros past the data or at end of file,
// and delivers it. The same buffer then goes to MixQuantum, and what it holds afterwards is
// appended to the playback file.
void FileAudioDevice::RunQuantumLocked() {
    if (!IsStarted()) return;
    int16_t samples[kAudioQuantumFrames * kAudioChannels];
    if (captureOpen_.load()) {
        size_t got = 0;
        if (in_ != nullptr && inLeft_ > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof samples, inLeft_));
            got = std::fread(samples, 1, want, in_);
            // A short read ends the input for good: inLeft_ drops to zero and later quanta are
            // silent.
            inLeft_ = got < want ? 0 : inLeft_ - got;
        }
        std::memset(reinterpret_cast<uint8_t*>(samples) + got, 0, sizeof samples - got);
        DeliverCapture(samples, kAudioQuantumFrames);
    }
    MixQuantum(samples);
    if (out_ != nullptr) {
        std::fwrite(samples, 1, sizeof samples, out_);
        outBytes_ += sizeof samples;
    }
    framesProcessed_.fetch_add(kAudioQuantumFrames, std::memory_order_relaxed);
    QuantumMoved();
}

}  // namespace tav
