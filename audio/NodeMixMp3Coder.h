#pragma once
// The encoder node and its measures: voice level, pitch, note, voice-and-music mix, MP3 packets.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/NodeDxPlaySound.h"
#include "audio/VelaMediaObject.h"
#include "audio/VelaMediaShareData.h"
#include "platform/BladeEnc.h"
#include "tav/AudioPacket.h"

namespace velamedia {

// The voice level and pitch of one chunk, and the note the pitch is snapped to.
// Mean of |v| over the first `values` 16-bit values (both channels); -32768 counts as 32768.
int32_t MeasureLevel(const int16_t* voice, uint32_t values);
// Level of the first 2048 values and, when it is at least 1000, the pitch of the left channel
// of the first 1024 frames (0 otherwise).
float MeasureLevelAndPitch(const int16_t* voice, int32_t* level);
// Low-pass, centre clipping and autocorrelation over 1024 mono samples: Hz, or 0 when no
// period between 60 and 800 Hz stands out.
float DetectPitch(const int16_t* samples);
// The first note from C2 to B5 strictly above f; 0 below C2 or at or above B5.
float FindNoteAbove(float f);

// out[i] = voice[i] + music[i], saturated to 16 bits.
void MixVoiceAndMusic(const int16_t* voice, const int16_t* music, int16_t* out, uint32_t samples);

// Mixes the singer's voice with the music the listener hears, measures level and pitch,
// encodes each 125 ms chunk to MP3 and keeps the packets until the client reads them.
class CNodeMixMp3Coder : public CVelaMediaNodeBase {
public:
    using PositionSource = std::function<int32_t()>;

    static constexpr uint32_t kBufferBytes = 176400;        // 1 s
    static constexpr uint32_t kChunkSamples = static_cast<uint32_t>(tav::kAudioPacketChunkSamples);
    static constexpr uint32_t kChunkBytes = kChunkSamples * 2;
    static constexpr uint32_t kPacketCount = 10;
    static constexpr uint32_t kHeaderSize = static_cast<uint32_t>(tav::kAudioPacketHeaderSize);

    // Loads the encoder library and opens an encoder stream; throws std::runtime_error with
    // "Error loading lame_enc.DLL", "Unable to get LAME interfaces" or "ERRORR in beInitStream.".
    explicit CNodeMixMp3Coder(CVelaSoundEngine* engine, const char* lameLibrary = tav::kLameLibrary);
    ~CNodeMixMp3Coder() override;

    // Set before the node joins a path.
    void SetVoiceSource(ShareDataSource source) { m_voiceSource = std::move(source); }
    void SetMusicSource(ShareDataSource source) { m_musicSource = std::move(source); }
    void SetPositionSource(PositionSource source) { m_positionSource = std::move(source); }
    // Any thread.
    void SetMeterOutputs(float* note, int32_t* level) {
        m_noteOutput = note;
        m_levelOutput = level;
    }

    int Open() override { return 0; }
    int Start() override;
    int Stop() override { return 0; }
    int OnTimer() override;
    // Voice comes with the device's quanta; a second whole chunk is encoded at the next tick.
    TickNeed Need() const override { return m_voiceFill >= kChunkBytes ? TickNeed::kTick : TickNeed::kDevice; }

    // Client thread: the oldest packet, cut to capacity; 0 when none.
    int32_t ReadPacket(void* destination, int32_t capacity);
    size_t FullPackets() const;
    float Note() const { return m_note.load(std::memory_order_relaxed); }
    int32_t Level() const { return m_level.load(std::memory_order_relaxed); }

private:
    static void Append(CVelaMediaShareData* view, uint8_t* buffer, uint32_t* fill);
    static void Consume(uint8_t* buffer, uint32_t* fill);
    void EncodeChunk(float note);

    ShareDataSource m_voiceSource;
    ShareDataSource m_musicSource;
    PositionSource m_positionSource;
    std::vector<int16_t> m_voice;
    uint32_t m_voiceFill = 0;
    std::vector<int16_t> m_music;
    uint32_t m_musicFill = 0;
    std::vector<int16_t> m_chunk;
    tav::BE_CONFIG m_config{};
    tav::HBE_STREAM m_stream = nullptr;
    std::mutex m_freeLock;
    std::vector<CVelaMediaShareData*> m_freePackets;
    mutable std::mutex m_fullLock;
    std::deque<CVelaMediaShareData*> m_fullPackets;
    std::atomic<float> m_note{0.0f};
    std::atomic<int32_t> m_level{0};
    std::atomic<float*> m_noteOutput{nullptr};
    std::atomic<int32_t*> m_levelOutput{nullptr};
};

}  // namespace velamedia
