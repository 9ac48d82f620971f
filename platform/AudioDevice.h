#pragma once
// Sound output and input as looping ring buffers, the model the audio engine is written
// for: PCM 44100 Hz, 2 channels, 16-bit signed little-endian everywhere.
//
// A playback buffer is a ring with a play cursor (the next byte the device takes) and a write
// cursor one device quantum ahead of it; the caller writes only from the write cursor up to the
// play cursor. Lock gives up to two regions of a copy of that span, written into the ring at
// Unlock, so the device thread never touches memory the caller holds. The device takes one
// quantum from every playing buffer at a time, scales it by the buffer's volume, mixes all in
// 32 bits, saturates to 16 bits, and leaves silence behind in the ring where it took data, so a
// buffer that is not refilled plays silence instead of old sound: bytes the device takes while
// their region is still locked stay silent, and what the caller wrote there is dropped. With
// nothing playing the device keeps its clock running on silence.
//
// The capture buffer is a ring the device fills one quantum at a time while it is started; its
// read cursor is the end of what has been captured. A locked capture region is a copy of the
// span at Lock: it stays as it was while the device writes on (even past it), and what the
// caller writes into it goes nowhere.
//
// Backends: ALSA (a pump thread per direction) and a file device (capture from a WAV file,
// playback mixed into a WAV file, both driven by one clock that runs in real time or is advanced
// by a test).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tav {

inline constexpr uint32_t kAudioRate = 44100;
inline constexpr uint32_t kAudioChannels = 2;
inline constexpr uint32_t kAudioBlockAlign = 4;
inline constexpr uint32_t kAudioBytesPerSecond = kAudioRate * kAudioBlockAlign;
// The device moves every ring by this many frames at a time (5 ms).
inline constexpr uint32_t kAudioQuantumFrames = 220;
inline constexpr uint32_t kAudioQuantumBytes = kAudioQuantumFrames * kAudioBlockAlign;

// Volume in hundredths of a decibel: 0 full, -10000 silent; gain 10^(v/2000).
inline constexpr int32_t kVolumeMax = 0;
inline constexpr int32_t kVolumeMin = -10000;

class AudioDevice;

// A ring's way back to a device whose clock may run behind while nothing needs it: the ring
// has the device catch up before its cursors are read, and tells it when sound is written.
// The device detaches it when it stops, after which both calls do nothing.
class DeviceClockLink {
public:
    explicit DeviceClockLink(AudioDevice* device) : device_(device) {}
    void CatchUp();
    void SoundWritten();
    void Detach();

private:
    std::mutex mutex_;
    AudioDevice* device_;
};

// A locked span of a ring: part 2 is non-null only when the span wraps. Valid until Unlock.
struct AudioRegion {
    uint8_t* part1 = nullptr;
    uint32_t length1 = 0;
    uint8_t* part2 = nullptr;
    uint32_t length2 = 0;
};

// The copies handed out by Lock, kept and reused by their ring (guarded by the ring's mutex).
struct StagedRegion {
    std::unique_ptr<uint8_t[]> bytes;  // ring-sized
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t play = 0;                 // playback: the play cursor at Lock
    uint64_t taken = 0;                // playback: bytes the device had taken by Lock
    bool inUse = false;
};

class PlaybackBuffer {
public:
    explicit PlaybackBuffer(uint32_t sizeBytes);
    PlaybackBuffer(const PlaybackBuffer&) = delete;
    PlaybackBuffer& operator=(const PlaybackBuffer&) = delete;

    uint32_t Size() const { return static_cast<uint32_t>(ring_.size()); }
    // taken: the bytes the device has taken from the ring so far (a quantum at a time).
    void GetCursors(uint32_t* play, uint32_t* write, uint64_t* taken = nullptr) const;
    // False when offset is outside the ring or bytes exceeds its size.
    bool Lock(uint32_t offset, uint32_t bytes, AudioRegion* region);
    void Unlock(const AudioRegion& region);
    // Bytes handed out by every Lock so far: each one is copied out and back.
    uint64_t BytesLocked() const;
    // Clamped to kVolumeMin..kVolumeMax.
    void SetVolume(int32_t volume);
    int32_t GetVolume() const { return volume_.load(std::memory_order_relaxed); }
    void Play() { playing_.store(true, std::memory_order_relaxed); }
    void Stop() { playing_.store(false, std::memory_order_relaxed); }
    bool IsPlaying() const { return playing_.load(std::memory_order_relaxed); }

    // Device side: adds one quantum from the play cursor, scaled, into acc (interleaved
    // samples), silences what it took and moves the cursor on.
    void TakeQuantum(int32_t* acc);
    // Device side: whether anything written is still ahead of the play cursor.
    bool HasSoundAhead() const;
    // Device side, before the ring is shared.
    void SetClock(std::shared_ptr<DeviceClockLink> clock) { clock_ = std::move(clock); }

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> ring_;
    std::vector<std::unique_ptr<StagedRegion>> staged_;
    bool UnlockLocked(const AudioRegion& region);  // false: not a region of this ring

    std::shared_ptr<DeviceClockLink> clock_;
    uint32_t play_ = 0;
    uint64_t taken_ = 0;
    uint64_t writtenEnd_ = 0;  // in taken_'s count: the end of what Unlock wrote
    uint64_t locked_ = 0;
    std::atomic<int32_t> volume_{0};
    std::atomic<float> gain_{1.0f};
    std::atomic<bool> playing_{false};
};

class CaptureBuffer {
public:
    explicit CaptureBuffer(uint32_t sizeBytes);
    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;

    uint32_t Size() const { return static_cast<uint32_t>(ring_.size()); }
    uint32_t GetReadCursor() const;
    bool Lock(uint32_t offset, uint32_t bytes, AudioRegion* region);
    void Unlock(const AudioRegion& region);
    void Start() { capturing_.store(true, std::memory_order_relaxed); }
    void Stop() { capturing_.store(false, std::memory_order_relaxed); }
    bool IsCapturing() const { return capturing_.load(std::memory_order_relaxed); }

    // Device side: appends captured frames at the read cursor (dropped while stopped).
    void Put(const int16_t* samples, uint32_t frames);

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> ring_;
    std::vector<std::unique_ptr<StagedRegion>> staged_;
    uint32_t end_ = 0;
    std::atomic<bool> capturing_{false};
};

// The [Device] settings.
struct AudioDeviceConfig {
    std::string backend = "alsa";          // "alsa" or "file"
    std::string playbackDevice = "default";
    std::string captureDevice = "default";
    std::string captureFile;                // file backend; empty: silent input
    std::string playbackFile;               // file backend; empty: output discarded
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Opens the output and starts its clock. False, with Error() set, when there is no device.
    virtual bool Start() = 0;
    // Joins every device thread and closes the device. Buffers stay valid, but nothing moves
    // them any more.
    virtual void Stop() = 0;
    bool IsStarted() const { return started_.load(std::memory_order_acquire); }
    std::string Error() const;

    // Null when the device is not started.
    std::shared_ptr<PlaybackBuffer> CreatePlaybackBuffer(uint32_t sizeBytes);
    // One capture ring at a time: null while another one is alive, when the device is not
    // started, or when the input cannot be opened (Error() says why).
    std::shared_ptr<CaptureBuffer> CreateCaptureBuffer(uint32_t sizeBytes);

    // Called on a device thread after each quantum that moved the rings, so that their user
    // need not poll for it. Clearing it waits for a call in progress.
    void SetQuantumListener(std::function<void()> listener);

protected:
    AudioDevice() = default;
    // One quantum of the mix of every playing buffer.
    void MixQuantum(int16_t* out);
    // Hands captured frames to the capture ring, when there is one.
    void DeliverCapture(const int16_t* samples, uint32_t frames);
    // Tells the listener that a quantum has moved.
    void QuantumMoved();
    // Whether a capture ring lives or a playing ring has sound ahead of its play cursor.
    bool NeedsClock() const;
    // Through DeviceClockLink; a device that keeps its clock on time ignores them.
    virtual void CatchUp() {}
    virtual void SoundWritten() {}
    friend class DeviceClockLink;
    // Given to every playback ring made from now on; null: the rings keep no link.
    std::shared_ptr<DeviceClockLink> clockLink_;
    // Opens the input; called once, on the first capture ring.
    virtual bool OpenCapture() = 0;
    void SetError(std::string error);
    void DropBuffers();

    std::atomic<bool> started_{false};
    std::atomic<bool> captureOpen_{false};

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<PlaybackBuffer>> playback_;
    std::weak_ptr<CaptureBuffer> capture_;
    std::string error_;
    std::mutex listenerMutex_;
    std::function<void()> listener_;
};

// True when the configured output takes 16-bit stereo PCM at 44100 Hz: the file backend
// always does; an ALSA device is opened (without blocking), set up and closed again.
bool CanPlayPcm(const AudioDeviceConfig& config);
bool CanPlayAlsaPcm(const std::string& device);

// The backend the settings name; null for an unknown backend name.
std::unique_ptr<AudioDevice> CreateAudioDevice(const AudioDeviceConfig& config);
std::unique_ptr<AudioDevice> CreateAlsaAudioDevice(const std::string& playbackDevice,
                                                   const std::string& captureDevice);

// Capture from a WAV file (44100 Hz, 2 channels, 16-bit PCM; silence after its end), playback
// mixed into a WAV file of the same format, both driven by one clock.
class FileAudioDevice : public AudioDevice {
public:
    enum class Clock { RealTime, Manual };
    FileAudioDevice(std::string captureFile, std::string playbackFile, Clock clock = Clock::RealTime);
    ~FileAudioDevice() override;

    bool Start() override;
    void Stop() override;

    // Manual clock: moves time on and runs every whole quantum that falls due, on the calling thread.
    void Advance(std::chrono::microseconds time);
    void AdvanceFrames(uint64_t frames);
    uint64_t FramesProcessed() const { return framesProcessed_.load(std::memory_order_relaxed); }

protected:
    bool OpenCapture() override;
    // Real-time clock: while no ring needs the clock the thread sleeps, and the quanta that
    // fell due meanwhile run when a ring's cursors are read, when sound is written or at Stop.
    void CatchUp() override;
    void SoundWritten() override;

private:
    void ThreadMain();
    void RunQuantum();
    void RunQuantumLocked();
    // With runMutex_ held: every quantum due by now.
    void RunDueLocked();
    bool ReadCaptureHeader();
    void FinishPlaybackFile();

    const std::string captureFile_;
    const std::string playbackFile_;
    const Clock clock_;
    std::mutex runMutex_;          // one quantum at a time; guards the files
    std::FILE* out_ = nullptr;
    uint64_t outBytes_ = 0;
    std::FILE* in_ = nullptr;
    uint64_t inLeft_ = 0;          // data bytes of the capture file not read yet
    uint64_t pendingFrames_ = 0;   // manual clock
    uint64_t advancedUs_ = 0;
    uint64_t advancedFrames_ = 0;
    std::atomic<uint64_t> framesProcessed_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int64_t nextNs_ = 0;                // real-time clock: when the next quantum is due
    std::atomic<bool> sleeping_{false};  // the thread waits for SoundWritten
    std::mutex sleepMutex_;
    std::condition_variable sleepCondition_;
    bool soundWritten_ = false;         // guarded by sleepMutex_
};

}  // namespace tav
