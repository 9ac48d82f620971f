/*
 * Gathers voice and music PCM from two sources into one-second buffers. Whenever a whole chunk of
 * voice has arrived, it measures level and pitch, mixes the chunk with the music beneath it,
 * encodes it through the BladeEnc interface and queues the packet. A fixed pool of packets moves
 * between a free list that EncodeChunk takes from on the timer thread and a full queue that
 * ReadPacket drains on the client thread. Each list has its own mutex, and neither is held while
 * encoding or copying.
 */
#include "audio/NodeMixMp3Coder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "audio/AudioSettings.h"

namespace velamedia {
namespace {

constexpr int kPitchSamples = 1024;
constexpr int kMinLag = 55;   // 44100 / 800, rounded down
constexpr int kMaxLag = 735;  // 44100 / 60, excluded
// Mean absolute value below which a chunk counts as silent and its pitch is not measured.
constexpr int32_t kSilenceLevel = 1000;

// Equal-tempered semitones C2..B5 with A4 = 440 Hz, rounded to two decimals.
constexpr std::array<float, 48> kNotes = {
    65.41f,  69.30f,  73.42f,  77.78f,  82.41f,  87.31f,  92.50f,  98.00f,  103.83f, 110.00f, 116.54f, 123.47f,
    130.81f, 138.59f, 146.83f, 155.56f, 164.81f, 174.61f, 185.00f, 196.00f, 207.65f, 220.00f, 233.08f, 246.94f,
    261.63f, 277.18f, 293.66f, 311.13f, 329.63f, 349.23f, 369.99f, 392.00f, 415.30f, 440.00f, 466.16f, 493.88f,
    523.25f, 554.37f, 587.33f, 622.25f, 659.26f, 698.46f, 739.99f, 783.99f, 830.61f, 880.00f, 932.33f, 987.77f};

// 4th-order IIR low-pass; the history starts at 0 for every block.
void PitchLowPassFilter(const int16_t* in, float* out) {
    constexpr float b0 = 0.0006f, b1 = 0.0026f, b2 = 0.0038f, b3 = 0.0026f, b4 = 0.0006f;
    constexpr float a1 = -3.0787f, a2 = 3.6372f, a3 = -1.9432f, a4 = 0.3948f;
    float x1 = 0, x2 = 0, x3 = 0, x4 = 0, y1 = 0, y2 = 0, y3 = 0, y4 = 0;
    for (int n = 0; n < kPitchSamples; ++n) {
        float x = static_cast<float>(in[n]);
        float y = b0 * x + b1 * x1 + b2 * x2 + b3 * x3 + b4 * x4 - a1 * y1 - a2 * y2 - a3 * y3 - a4 * y4;
        x4 = x3; x3 = x2; x2 = x1; x1 = x;
        y4 = y3; y3 = y2; y2 = y1; y1 = y;
        out[n] = y;
    }
}

// The clip level is 0.68 times the smaller of the peaks in the first 341 and the last 342 filtered
// samples, so a block that fades in or out is clipped by its quieter end.
int PitchClipLevel(const float* y) {
    float m1 = 0, m2 = 0;
    for (int n = 0; n <= 340; ++n) m1 = std::max(m1, std::abs(y[n]));
    for (int n = 682; n < kPitchSamples; ++n) m2 = std::max(m2, std::abs(y[n]));
    return static_cast<int>(0.68f * std::min(m1, m2));
}

// Values within plus or minus clip become 0 and the rest move toward zero by clip, leaving only
// the peaks for the autocorrelation to match.
void PitchCentreClip(float* y, int clip) {
    const auto c = static_cast<float>(clip);
    for (int n = 0; n < kPitchSamples; ++n) {
        if (y[n] > c) y[n] -= c;
        else if (y[n] < -c) y[n] += c;
        else y[n] = 0;
    }
}

float PitchAutocorrelation(const float* y, int lag) {
    float r = 0;
    for (int n = 0; n + lag < kPitchSamples; ++n) r += y[n] * y[n + lag];
    return r;
}

}  // namespace

int32_t MeasureLevel(const int16_t* voice, uint32_t values) {
    if (values == 0) return 0;
    int64_t sum = 0;
    for (uint32_t i = 0; i < values; ++i) sum += std::abs(static_cast<int32_t>(voice[i]));
    return static_cast<int32_t>(sum / values);
}

float MeasureLevelAndPitch(const int16_t* voice, int32_t* level) {
    // The 2048 values are the first 1024 interleaved stereo frames; the level is written out even
    // when the chunk is silent.
    int32_t mean = MeasureLevel(voice, 2 * kPitchSamples);
    if (level) *level = mean;
    if (mean < kSilenceLevel) return 0;
    int16_t left[kPitchSamples];
    for (int i = 0; i < kPitchSamples; ++i) left[i] = voice[2 * i];
    return DetectPitch(left);
}

float DetectPitch(const int16_t* samples) {
    float y[kPitchSamples];
    PitchLowPassFilter(samples, y);
    PitchCentreClip(y, PitchClipLevel(y));
    float energy = 0;
    for (int n = 0; n < kPitchSamples; ++n) energy += y[n] * y[n];
    // Only the lags the search looks at: r[0] is the energy.
    int best = 20;
    float bestR = 0;
    for (int lag = kMinLag; lag < kMaxLag; ++lag) {
        float r = PitchAutocorrelation(y, lag);
        if (r > bestR) {
            bestR = r;
            best = lag;
        }
    }
    // If no lag gives a positive sum, best keeps 20, so f is 2205 Hz and the test below rejects
    // it, as it does a bestR of 0. A best lag of 100 gives 441 Hz, which is kept only when its sum
    // exceeds 40% of the block's energy.
    float f = 44100.0f / static_cast<float>(best);
    if (bestR > 0 && bestR > 0.4f * energy && f > 60.0f && f < 800.0f) return f;
    return 0;
}

float FindNoteAbove(float f) {
    for (size_t i = 0; i < kNotes.size(); ++i) {
        // i == 0 means f is below C2, so 50 Hz, like the 0 that DetectPitch returns for no pitch,
        // gives 0; 200 Hz gives 207.65.
        if (kNotes[i] > f) return i == 0 ? 0.0f : kNotes[i];
    }
    return 0;
}

void MixVoiceAndMusic(const int16_t* voice, const int16_t* music, int16_t* out, uint32_t samples) {
    for (uint32_t i = 0; i < samples; ++i) {
        // The sum is widened to 32 bits before clamping, so 30000 + 10000 = 40000 becomes 32767.
        int32_t sum = static_cast<int32_t>(voice[i]) + music[i];
        out[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
    }
}

CNodeMixMp3Coder::CNodeMixMp3Coder(CVelaSoundEngine* engine, const char* lameLibrary)
    : CVelaMediaNodeBase(engine),
      m_voice(kBufferBytes / 2, 0),
      m_music(kBufferBytes / 2, 0),
      m_chunk(kChunkSamples, 0) {
    std::string error;
    // The library must load before any encoder call; a failure throws, so the constructor never
    // completes and the destructor does not run.
    if (!tav::LoadBladeEnc(&error, lameLibrary)) throw std::runtime_error(error);
    m_config.dwConfig = tav::BE_CONFIG_LAME;
    auto& lhv1 = m_config.format.LHV1;
    lhv1.dwStructVersion = tav::CURRENT_STRUCT_VERSION;
    lhv1.dwStructSize = sizeof(m_config);
    lhv1.dwSampleRate = 44100;
    lhv1.dwReSampleRate = 22050;
    lhv1.nMode = tav::BE_MP3_MODE_JSTEREO;
    lhv1.dwBitrate = 32;
    lhv1.nPreset = 0;
    lhv1.dwMpegVersion = 0;
    lhv1.bPrivate = 1;
    lhv1.bCopyright = 1;
    lhv1.bOriginal = 1;
    lhv1.bCRC = 0;
    lhv1.bEnableVBR = 0;
    lhv1.bWriteVBRHeader = 0;
    lhv1.bNoRes = 1;
    uint32_t samples = 0, bufferSize = 0;
    if (tav::beInitStream(&m_config, &samples, &bufferSize, &m_stream) != tav::BE_ERR_SUCCESSFUL)
        throw std::runtime_error("ERRORR in beInitStream.");
    // The pool is fixed at kPacketCount packets; they move between the free list and the full
    // queue, and the destructor deletes whatever both hold.
    for (uint32_t i = 0; i < kPacketCount; ++i) m_freePackets.push_back(new CVelaMediaShareData(kChunkBytes));
}

CNodeMixMp3Coder::~CNodeMixMp3Coder() {
    for (auto* packet : m_freePackets) delete packet;
    for (auto* packet : m_fullPackets) delete packet;
    if (m_stream != nullptr) tav::beCloseStream(m_stream);
}

int CNodeMixMp3Coder::Start() {
    std::fill(m_voice.begin(), m_voice.end(), 0);
    std::fill(m_music.begin(), m_music.end(), 0);
    m_voiceFill = m_musicFill = 0;
    return 0;
}

void CNodeMixMp3Coder::Append(CVelaMediaShareData* view, uint8_t* buffer, uint32_t* fill) {
    if (view == nullptr) return;
    // The copy is capped at the room left and the rest of the view is not read; fill counts bytes,
    // not samples.
    uint32_t room = kBufferBytes - *fill;
    *fill += view->Read(std::min(room, view->Size()), 0, buffer + *fill);
}

void CNodeMixMp3Coder::Consume(uint8_t* buffer, uint32_t* fill) {
    // Keeps what follows the first chunk: a fill of kChunkBytes + 100 moves 100 bytes to the
    // front. A fill below one chunk, as with music that lags, is wholly discarded.
    uint32_t left = *fill > kChunkBytes ? *fill - kChunkBytes : 0;
    if (left > 0) std::memmove(buffer, buffer + kChunkBytes, left);
    // What lies beyond the fill stays zero: music that never came mixes as silence.
    std::memset(buffer + left, 0, *fill - left);
    *fill = left;
}

int CNodeMixMp3Coder::OnTimer() {
    auto* voice = reinterpret_cast<uint8_t*>(m_voice.data());
    auto* music = reinterpret_cast<uint8_t*>(m_music.data());
    if (m_voiceSource) Append(m_voiceSource(kBufferBytes), voice, &m_voiceFill);
    if (m_musicSource) Append(m_musicSource(kBufferBytes), music, &m_musicFill);
    // Only voice gates encoding; a shorter music fill still mixes into a full chunk.
    if (m_voiceFill < kChunkBytes) return 0;

    int32_t level = 0;
    float note = FindNoteAbove(MeasureLevelAndPitch(m_voice.data(), &level));
    m_note.store(note, std::memory_order_relaxed);
    m_level.store(level, std::memory_order_relaxed);
    // Either output pointer may be null; each is loaded once, so a concurrent SetMeterOutputs
    // cannot swap it between the test and the store.
    if (float* output = m_noteOutput.load()) std::atomic_ref<float>(*output).store(note, std::memory_order_relaxed);
    WriteOutput(m_levelOutput.load(), level);

    MixVoiceAndMusic(m_voice.data(), m_music.data(), m_chunk.data(), kChunkSamples);
    EncodeChunk(note);
    // One chunk per tick, and both buffers drop the same chunk, so voice and music stay aligned.
    Consume(voice, &m_voiceFill);
    Consume(music, &m_musicFill);
    return 0;
}

void CNodeMixMp3Coder::EncodeChunk(float note) {
    CVelaMediaShareData* packet = nullptr;
    {
        // Takes the oldest free packet under m_freeLock alone and releases it before encoding, so
        // ReadPacket is not held up by the encoder.
        std::lock_guard lock(m_freeLock);
        if (!m_freePackets.empty()) {
            packet = m_freePackets.front();
            m_freePackets.erase(m_freePackets.begin());
        }
    }
    if (packet == nullptr) return;  // the client is behind: this chunk is lost
    tav::AudioPacketHeader header;
    header.noteHz = note;
    header.positionMs = m_positionSource ? m_positionSource() : 0;
    tav::WriteAudioPacketHeader(packet->Data(), header);
    uint32_t bytes = 0;
    if (tav::beEncodeChunk(m_stream, kChunkSamples, m_chunk.data(), packet->Data() + kHeaderSize, &bytes) !=
        tav::BE_ERR_SUCCESSFUL)
        bytes = 0;
    packet->SetLength(kHeaderSize + bytes);
    std::lock_guard lock(m_fullLock);
    m_fullPackets.push_back(packet);
}

int32_t CNodeMixMp3Coder::ReadPacket(void* destination, int32_t capacity) {
    if (destination == nullptr || capacity <= 0) return 0;
    CVelaMediaShareData* packet = nullptr;
    {
        std::lock_guard lock(m_fullLock);
        if (m_fullPackets.empty()) return 0;
        packet = m_fullPackets.front();
        m_fullPackets.pop_front();
    }
    // The packet is in neither list here, so EncodeChunk cannot reuse it while it is copied
    // without a lock; bytes past capacity are not delivered.
    auto copied = static_cast<int32_t>(packet->Read(static_cast<uint32_t>(capacity), 0, destination));
    std::lock_guard lock(m_freeLock);
    m_freePackets.push_back(packet);
    return copied;
}

size_t CNodeMixMp3Coder::FullPackets() const {
    std::lock_guard lock(m_fullLock);
    return m_fullPackets.size();
}

}  // namespace velamedia
