/*
 * Implements the ring buffers and the device base class. Lock copies a span into a reusable
 * ring-sized staging block and hands out that copy. Playback Unlock writes the copy back, skipping
 * bytes the device took meanwhile, and records how far written sound reaches; capture Unlock only
 * frees the block. On device threads MixQuantum pulls one quantum from each live playing ring
 * through TakeQuantum and saturates the sum, and DeliverCapture forwards frames to the one capture
 * ring through Put. The device holds rings only by weak_ptr, so a ring lives as long as its user
 * keeps it.
 */
#include "platform/AudioDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tav {
namespace {

// Copies ring[offset, offset + bytes) into a free staging block and points region at it.
StagedRegion* StageRegion(const std::vector<uint8_t>& ring, std::vector<std::unique_ptr<StagedRegion>>& staged,
                          uint32_t offset, uint32_t bytes, AudioRegion* region) {
    // Fails on a null region, an offset at or past the end, or a span longer than the ring. A
    // zero-sized ring always fails because every offset is out of range.
    const auto size = static_cast<uint32_t>(ring.size());
    if (region == nullptr || offset >= size || bytes > size) return nullptr;
    StagedRegion* block = nullptr;
    // Reuses the first free block. A new one gets a whole ring's worth of bytes, so any allowed
    // span fits in it contiguously.
    for (auto& candidate : staged) {
        if (!candidate->inUse) {
            block = candidate.get();
            break;
        }
    }
    if (block == nullptr) {
        staged.push_back(std::make_unique<StagedRegion>());
        block = staged.back().get();
        block->bytes = std::make_unique<uint8_t[]>(size);
    }
    block->inUse = true;
    block->offset = offset;
    block->length = bytes;
    // Example: ring 1000, offset 900, bytes 300. first is 100 bytes from the end and 200 come from
    // the start, so part1 has 100 bytes and part2 begins 100 bytes into the same block.
    const uint32_t first = std::min(bytes, size - offset);
    std::memcpy(block->bytes.get(), ring.data() + offset, first);
    std::memcpy(block->bytes.get() + first, ring.data(), bytes - first);
    region->part1 = block->bytes.get();
    region->length1 = first;
    if (bytes > first) {
        region->part2 = block->bytes.get() + first;
        region->length2 = bytes - first;
    } else {
        region->part2 = nullptr;
        region->length2 = 0;
    }
    return block;
}

// The block region was handed out from, or null when it is not a locked region of this ring.
StagedRegion* FindStaged(std::vector<std::unique_ptr<StagedRegion>>& staged, const AudioRegion& region) {
    for (auto& block : staged) {
        // Matched on part1 alone, so the region must come back exactly as Lock filled it.
        if (block->inUse && block->bytes.get() == region.part1) return block.get();
    }
    return nullptr;
}

// Writes n bytes into the ring from pos on, wrapping at its end.
void CopyToRing(std::vector<uint8_t>& ring, uint32_t pos, const uint8_t* src, uint32_t n) {
    const auto size = static_cast<uint32_t>(ring.size());
    // Expects pos below the ring size and n no larger than it; the second copy takes whatever ran
    // past the end.
    const uint32_t first = std::min(n, size - pos);
    std::memcpy(ring.data() + pos, src, first);
    std::memcpy(ring.data(), src + first, n - first);
}

// Drops a partial frame, so 1003 bytes become 1000.
uint32_t RoundToFrames(uint32_t bytes) { return bytes - bytes % kAudioBlockAlign; }

}  // namespace

// ---- DeviceClockLink

void DeviceClockLink::CatchUp() {
    // Each forwarding call holds the mutex, so Detach waits for a call in progress and nothing
    // reaches the device afterwards.
    std::lock_guard lock(mutex_);
    if (device_ != nullptr) device_->CatchUp();
}

void DeviceClockLink::SoundWritten() {
    std::lock_guard lock(mutex_);
    if (device_ != nullptr) device_->SoundWritten();
}

void DeviceClockLink::Detach() {
    std::lock_guard lock(mutex_);
    device_ = nullptr;
}

// ---- PlaybackBuffer

PlaybackBuffer::PlaybackBuffer(uint32_t sizeBytes) : ring_(RoundToFrames(sizeBytes), 0) {}

void PlaybackBuffer::GetCursors(uint32_t* play, uint32_t* write, uint64_t* taken) const {
    // Catches up before taking the ring mutex, because the device's quanta lock that same mutex in
    // TakeQuantum.
    if (clock_) clock_->CatchUp();
    std::lock_guard lock(mutex_);
    if (play) *play = play_;
    if (taken) *taken = taken_;
    // The write cursor is one quantum past play, wrapped: with ring 8800 and play 8000, write is
    // 80.
    if (write) *write = ring_.empty() ? 0 : (play_ + kAudioQuantumBytes) % Size();
}

bool PlaybackBuffer::Lock(uint32_t offset, uint32_t bytes, AudioRegion* region) {
    std::lock_guard lock(mutex_);
    StagedRegion* block = StageRegion(ring_, staged_, offset, bytes, region);
    if (block == nullptr) return false;
    // The play cursor and taken count at Lock let Unlock tell which locked bytes the device has
    // already played.
    block->play = play_;
    block->taken = taken_;
    locked_ += bytes;
    return true;
}

uint64_t PlaybackBuffer::BytesLocked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

void PlaybackBuffer::Unlock(const AudioRegion& region) {
    {
        std::lock_guard lock(mutex_);
        // Regions not from this ring return early, so the clock hears only of real writes, and
        // only after the ring mutex is released.
        if (!UnlockLocked(region)) return;
    }
    if (clock_) clock_->SoundWritten();
}

bool PlaybackBuffer::HasSoundAhead() const {
    std::lock_guard lock(mutex_);
    return writtenEnd_ > taken_;
}

bool PlaybackBuffer::UnlockLocked(const AudioRegion& region) {
    StagedRegion* block = FindStaged(staged_, region);
    if (block == nullptr) return false;
    block->inUse = false;
    // Bytes the device took while the region was locked have been played and stay silent.
    const uint32_t size = Size();
    const auto consumed = static_cast<uint32_t>(std::min<uint64_t>(taken_ - block->taken, size));
    const uint32_t start = (block->offset + size - block->play) % size;  // distance from that play cursor
    uint32_t i = 0;
    while (i < block->length) {
        const uint32_t distance = (start + i) % size;
        // Example: ring 8800, play 0 at Lock, span 880..2640, and the device took 1760 bytes
        // since. Distance 880 lies inside the consumed 1760, so 880 bytes are skipped and only
        // 1760..2640 is written. That gives writtenEnd_ = taken at Lock + 2640.
        if (distance < consumed) {
            i += consumed - distance;
            continue;
        }
        // A run ends where distance would pass the ring size, so each run's end in writtenEnd_
        // comes from one unbroken distance.
        const uint32_t run = std::min(block->length - i, size - distance);
        CopyToRing(ring_, (block->offset + i) % size, block->bytes.get() + i, run);
        writtenEnd_ = std::max(writtenEnd_, block->taken + distance + run);
        i += run;
    }
    return true;
}

void PlaybackBuffer::SetVolume(int32_t volume) {
    // Gain is 10^(v/2000): -2000 gives 0.1, and the minimum gives 0, so the ring is still drained
    // but adds nothing.
    volume = std::clamp(volume, kVolumeMin, kVolumeMax);
    volume_.store(volume, std::memory_order_relaxed);
    gain_.store(volume <= kVolumeMin ? 0.0f : static_cast<float>(std::pow(10.0, volume / 2000.0)),
                std::memory_order_relaxed);
}

void PlaybackBuffer::TakeQuantum(int32_t* acc) {
    std::lock_guard lock(mutex_);
    const uint32_t size = Size();
    if (size == 0) return;
    const float gain = gain_.load(std::memory_order_relaxed);
    // At volume 0 samples are added unchanged, avoiding float rounding.
    const bool unity = volume_.load(std::memory_order_relaxed) == 0;
    uint32_t left = kAudioQuantumBytes;
    uint32_t sample = 0;
    // Loops so one quantum can wrap past the ring end. sample keeps counting across both pieces,
    // so acc must hold kAudioQuantumFrames × kAudioChannels values.
    while (left > 0) {
        uint32_t n = std::min(left, size - play_);
        auto* p = ring_.data() + play_;
        for (uint32_t i = 0; i + 1 < n; i += 2, ++sample) {
            int16_t v;
            // Read with memcpy since ring bytes carry no int16 alignment.
            std::memcpy(&v, p + i, 2);
            if (unity) {
                acc[sample] += v;
            } else if (gain > 0.0f) {
                acc[sample] += static_cast<int32_t>(std::lrintf(v * gain));
            }
        }
        // Taken bytes are zeroed, so a ring that is not refilled plays silence on its next pass.
        std::memset(p, 0, n);
        play_ = (play_ + n) % size;
        left -= n;
    }
    // taken_ grows by exactly one quantum per call; UnlockLocked and HasSoundAhead measure against
    // it.
    taken_ += kAudioQuantumBytes;
}

// ---- CaptureBuffer

CaptureBuffer::CaptureBuffer(uint32_t sizeBytes) : ring_(RoundToFrames(sizeBytes), 0) {}

uint32_t CaptureBuffer::GetReadCursor() const {
    std::lock_guard lock(mutex_);
    return end_;
}

bool CaptureBuffer::Lock(uint32_t offset, uint32_t bytes, AudioRegion* region) {
    std::lock_guard lock(mutex_);
    // Capture locks keep no cursor state, and Unlock only frees the block, so nothing written into
    // a region reaches the ring.
    return StageRegion(ring_, staged_, offset, bytes, region) != nullptr;
}

void CaptureBuffer::Unlock(const AudioRegion& region) {
    std::lock_guard lock(mutex_);
    if (StagedRegion* block = FindStaged(staged_, region)) block->inUse = false;
}

void CaptureBuffer::Put(const int16_t* samples, uint32_t frames) {
    // While stopped, frames are dropped without taking the lock.
    if (!IsCapturing()) return;
    std::lock_guard lock(mutex_);
    const uint32_t size = Size();
    if (size == 0) return;
    auto* src = reinterpret_cast<const uint8_t*>(samples);
    // At most one ring's worth is copied: with an 8800-byte ring, 3000 frames (12000 bytes) copy
    // only their first 8800 bytes.
    uint32_t left = std::min(frames * kAudioBlockAlign, size);
    while (left > 0) {
        uint32_t n = std::min(left, size - end_);
        std::memcpy(ring_.data() + end_, src, n);
        src += n;
        end_ = (end_ + n) % size;
        left -= n;
    }
}

// ---- AudioDevice

std::string AudioDevice::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void AudioDevice::SetError(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::shared_ptr<PlaybackBuffer> AudioDevice::CreatePlaybackBuffer(uint32_t sizeBytes) {
    // The rounded size must be at least two quanta, 1760 bytes.
    if (!IsStarted() || RoundToFrames(sizeBytes) < 2 * kAudioQuantumBytes) return nullptr;
    auto buffer = std::make_shared<PlaybackBuffer>(sizeBytes);
    std::lock_guard lock(mutex_);
    buffer->SetClock(clockLink_);
    // Expired entries are pruned on each creation, so the list does not grow with dead rings.
    std::erase_if(playback_, [](const auto& w) { return w.expired(); });
    playback_.push_back(buffer);
    return buffer;
}

std::shared_ptr<CaptureBuffer> AudioDevice::CreateCaptureBuffer(uint32_t sizeBytes) {
    if (!IsStarted() || RoundToFrames(sizeBytes) < 2 * kAudioQuantumBytes) return nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!capture_.expired()) {
            error_ = "a capture buffer exists already";
            return nullptr;
        }
    }
    // The input is opened once; captureOpen_ stays set after a capture ring dies, so later rings
    // reuse it.
    if (!captureOpen_.load() && !OpenCapture()) return nullptr;
    captureOpen_.store(true);
    auto buffer = std::make_shared<CaptureBuffer>(sizeBytes);
    std::lock_guard lock(mutex_);
    capture_ = buffer;
    return buffer;
}

void AudioDevice::MixQuantum(int16_t* out) {
    // acc is zeroed per quantum. Rings are drained with the device mutex held, so the lock order
    // is device first, then ring.
    int32_t acc[kAudioQuantumFrames * kAudioChannels] = {};
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : playback_) {
            if (auto buffer = weak.lock(); buffer && buffer->IsPlaying()) buffer->TakeQuantum(acc);
        }
    }
    for (uint32_t i = 0; i < kAudioQuantumFrames * kAudioChannels; ++i) {
        // Saturates: two samples of 30000 sum to 60000 and come out as 32767.
        out[i] = static_cast<int16_t>(std::clamp<int32_t>(acc[i], INT16_MIN, INT16_MAX));
    }
}

void AudioDevice::DeliverCapture(const int16_t* samples, uint32_t frames) {
    std::shared_ptr<CaptureBuffer> buffer;
    {
        std::lock_guard lock(mutex_);
        // The ring is pinned under the device mutex; Put then runs outside it, with buffer keeping
        // the ring alive.
        buffer = capture_.lock();
    }
    if (buffer) buffer->Put(samples, frames);
}

void AudioDevice::SetQuantumListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void AudioDevice::QuantumMoved() {
    // A separate mutex, so the listener runs without the device mutex held, and setting a new
    // listener waits for a call in progress.
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_();
}

bool AudioDevice::NeedsClock() const {
    std::lock_guard lock(mutex_);
    // A live capture ring always needs the clock; a playback ring needs it only while playing with
    // written sound ahead.
    if (!capture_.expired()) return true;
    for (auto& weak : playback_) {
        if (auto buffer = weak.lock(); buffer && buffer->IsPlaying() && buffer->HasSoundAhead()) return true;
    }
    return false;
}

void AudioDevice::DropBuffers() {
    // Only the device's weak references go. Rings still held elsewhere survive but are no longer
    // mixed or fed.
    std::lock_guard lock(mutex_);
    playback_.clear();
    capture_.reset();
}

bool CanPlayPcm(const AudioDeviceConfig& config) {
    // Names are compared as written here, so an empty or differently cased name gives false,
    // though CreateAudioDevice accepts both.
    if (config.backend == "file") return true;
    return config.backend == "alsa" && CanPlayAlsaPcm(config.playbackDevice);
}

std::unique_ptr<AudioDevice> CreateAudioDevice(const AudioDeviceConfig& config) {
    std::string backend = config.backend;
    // Lowercased first, so "FILE" selects the file device; an empty name selects ALSA, and any
    // other name gives null.
    std::transform(backend.begin(), backend.end(), backend.begin(), [](unsigned char c) { return std::tolower(c); });
    if (backend.empty() || backend == "alsa") return CreateAlsaAudioDevice(config.playbackDevice, config.captureDevice);
    if (backend == "file") return std::make_unique<FileAudioDevice>(config.captureFile, config.playbackFile);
    return nullptr;
}

}  // namespace tav
