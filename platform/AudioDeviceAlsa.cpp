// The ALSA backend: one PCM for playback fed by a pump thread, one for capture read by a
// capture thread. Both PCMs are non-blocking so that Stop never waits on a stalled device.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/Tick.h"
#include "platform/AudioDevice.h"

namespace tav {
namespace {

// Total buffer latency requested from snd_pcm_set_params, in microseconds: 30 ms for both streams.
constexpr unsigned kLatencyUs = 30000;
// Bounds each snd_pcm_wait, so a thread waiting on a device that is not ready rechecks stop_ at
// least every 50 ms.
constexpr int kWaitMs = 50;

// A PCM without a clock of its own (the null plugin) takes and gives data at once; such a
// stream is paced by the monotonic clock instead.
class Pacer {
public:
    // Paces only when active. The deadline comes from the total frames since construction rather
    // than from each call, so rounding never accumulates: at 44100 Hz, 44100 frames set the
    // deadline exactly one second after start_.
    explicit Pacer(bool active) : active_(active), start_(MonotonicNs()) {}
    void Moved(uint64_t frames) {
        if (!active_) return;
        frames_ += frames;
        SleepUntilNs(start_ + static_cast<int64_t>(frames_ * 1000000000 / kAudioRate));
    }

private:
    bool active_;
    int64_t start_;
    uint64_t frames_ = 0;
};

class AlsaAudioDevice final : public AudioDevice {
public:
    AlsaAudioDevice(std::string playbackName, std::string captureName)
        : playbackName_(std::move(playbackName)), captureName_(std::move(captureName)) {}
    ~AlsaAudioDevice() override { Stop(); }

    // Opens only the playback PCM; capture comes later through OpenCapture. started_ is published
    // before the pump thread starts. A second call while started returns true without reopening.
    bool Start() override {
        if (IsStarted()) return true;
        snd_pcm_t* pcm = Open(playbackName_, SND_PCM_STREAM_PLAYBACK);
        if (pcm == nullptr) return false;
        playback_ = pcm;
        stop_.store(false);
        started_.store(true, std::memory_order_release);
        pump_ = std::thread([this] { PumpMain(); });
        return true;
    }

    // Joins both threads before touching the PCMs, so neither thread can use a handle after it is
    // closed. snd_pcm_drop discards queued frames instead of draining them, so closing does not
    // wait for playback to finish.
    void Stop() override {
        stop_.store(true);
        if (pump_.joinable()) pump_.join();
        if (captureThread_.joinable()) captureThread_.join();
        for (snd_pcm_t** pcm : {&playback_, &capturePcm_}) {
            if (*pcm != nullptr) {
                snd_pcm_drop(*pcm);
                snd_pcm_close(*pcm);
                *pcm = nullptr;
            }
        }
        started_.store(false, std::memory_order_release);
        captureOpen_.store(false);
        DropBuffers();
    }

protected:
    // Runs CaptureMain on its own thread, which ends on the same stop_ flag that Stop sets before
    // joining it.
    bool OpenCapture() override {
        snd_pcm_t* pcm = Open(captureName_, SND_PCM_STREAM_CAPTURE);
        if (pcm == nullptr) return false;
        capturePcm_ = pcm;
        captureThread_ = std::thread([this] { CaptureMain(); });
        return true;
    }

private:
    // Both streams get the same fixed layout: signed 16-bit little-endian interleaved samples at
    // kAudioChannels and kAudioRate, with ALSA resampling allowed. On failure the reason is kept
    // through SetError, and a PCM that opened but could not be set up is closed.
    snd_pcm_t* Open(const std::string& name, snd_pcm_stream_t stream) {
        const char* what = stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
        snd_pcm_t* pcm = nullptr;
        int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
        if (err < 0) {
            SetError(std::string("cannot open ALSA ") + what + " device \"" + name + "\": " + snd_strerror(err));
            return nullptr;
        }
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kAudioChannels,
                                 kAudioRate, 1, kLatencyUs);
        if (err < 0) {
            SetError(std::string("cannot set up ALSA ") + what + " device \"" + name + "\": " + snd_strerror(err));
            snd_pcm_close(pcm);
            return nullptr;
        }
        return pcm;
    }

    // Writes or reads all frames, recovering from underrun, overrun and suspend. False when
    // the stream is broken beyond recovery or the device stops.
    template <class Transfer>
    bool Move(snd_pcm_t* pcm, int16_t* samples, uint32_t frames, Transfer transfer) {
        // done counts frames, so the buffer offset is done times kAudioChannels samples. A short
        // transfer simply loops for the rest. stop_ ends the loop early, which makes the result
        // false.
        uint32_t done = 0;
        while (done < frames && !stop_.load(std::memory_order_acquire)) {
            snd_pcm_sframes_t n = transfer(pcm, samples + done * kAudioChannels, frames - done);
            // The PCM is non-blocking, so EAGAIN means not ready: wait up to kWaitMs and retry. A
            // wait error goes into recovery like any other failed transfer.
            if (n == -EAGAIN) {
                int w = snd_pcm_wait(pcm, kWaitMs);
                if (w < 0) n = w; else continue;
            }
            if (n < 0) {
                // Silent recovery re-prepares after underrun or overrun and handles suspend; only
                // an error it cannot handle fails the whole quantum.
                int err = snd_pcm_recover(pcm, static_cast<int>(n), 1);
                if (err < 0) {
                    SetError(std::string("ALSA stream failed: ") + snd_strerror(err));
                    return false;
                }
                continue;
            }
            done += static_cast<uint32_t>(n);
        }
        return done == frames;
    }

    // Each pass mixes one quantum, reports it, then writes it. On a failed write that quantum is
    // lost and the stream is re-prepared after 10 ms. The pacer still counts the frames, so a
    // null-plugin clock keeps its rate.
    void PumpMain() {
        Pacer pacer(snd_pcm_type(playback_) == SND_PCM_TYPE_NULL);
        // Zeroed: the null plugin reads without writing, and its input must be silence.
        int16_t samples[kAudioQuantumFrames * kAudioChannels] = {};
        while (!stop_.load(std::memory_order_acquire)) {
            MixQuantum(samples);
            QuantumMoved();
            if (!Move(playback_, samples, kAudioQuantumFrames, [](snd_pcm_t* p, int16_t* s, uint32_t f) {
                    return snd_pcm_writei(p, s, f);
                })) {
                if (stop_.load()) break;
                SleepUntilNs(MonotonicNs() + 10 * 1000000LL);  // broken device: keep the clock, retry later
                snd_pcm_prepare(playback_);
            }
            pacer.Moved(kAudioQuantumFrames);
        }
    }

    // The capture PCM is started explicitly here, and again after each re-prepare. Only a fully
    // read quantum is delivered; a failed one is dropped after a 10 ms pause but still counted by
    // the pacer.
    void CaptureMain() {
        Pacer pacer(snd_pcm_type(capturePcm_) == SND_PCM_TYPE_NULL);
        snd_pcm_start(capturePcm_);
        // Zeroed: the null plugin reads without writing, and its input must be silence.
        int16_t samples[kAudioQuantumFrames * kAudioChannels] = {};
        while (!stop_.load(std::memory_order_acquire)) {
            if (Move(capturePcm_, samples, kAudioQuantumFrames, [](snd_pcm_t* p, int16_t* s, uint32_t f) {
                    return snd_pcm_readi(p, s, f);
                })) {
                DeliverCapture(samples, kAudioQuantumFrames);
                QuantumMoved();
            } else if (!stop_.load()) {
                SleepUntilNs(MonotonicNs() + 10 * 1000000LL);
                snd_pcm_prepare(capturePcm_);
                snd_pcm_start(capturePcm_);
            }
            pacer.Moved(kAudioQuantumFrames);
        }
    }

    const std::string playbackName_;
    const std::string captureName_;
    snd_pcm_t* playback_ = nullptr;
    snd_pcm_t* capturePcm_ = nullptr;
    std::thread pump_;
    std::thread captureThread_;
    std::atomic<bool> stop_{false};
};

}  // namespace

// Probes a device with the same open flags and parameters that Open uses, then closes it. No error
// text is kept, only whether set-up succeeded.
bool CanPlayAlsaPcm(const std::string& device) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
    int err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kAudioChannels, kAudioRate,
                                 1, kLatencyUs);
    snd_pcm_close(pcm);
    return err >= 0;
}

// An empty name selects ALSA's "default" device, separately for playback and capture.
std::unique_ptr<AudioDevice> CreateAlsaAudioDevice(const std::string& playbackDevice,
                                                   const std::string& captureDevice) {
    return std::make_unique<AlsaAudioDevice>(playbackDevice.empty() ? "default" : playbackDevice,
                                             captureDevice.empty() ? "default" : captureDevice);
}

}  // namespace tav
