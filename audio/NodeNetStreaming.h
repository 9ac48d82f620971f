#pragma once
// The remote singer node: audio packets fed by client threads, decoded on the timer thread.
#include <mpg123.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "audio/VelaMediaObject.h"
#include "audio/VelaMediaShareData.h"

namespace velamedia {

// Decodes the audio packets of one remote singer: each packet is a 4-byte note, a 4-byte music
// position (both little-endian) and MP3 frames. Client threads feed packets; the timer thread
// decodes them and writes the singer's position to the client's variable.
class CNodeNetStreaming : public CVelaMediaNodeBase {
public:
    static constexpr uint32_t kHeaderSize = 8;
    // About 5 s of packets (one packet carries about 125 ms): beyond this the oldest are dropped,
    // since the network can feed faster than the player takes.
    static constexpr size_t kMaxQueuedPackets = 40;

    explicit CNodeNetStreaming(CVelaSoundEngine* engine);
    ~CNodeNetStreaming() override;

    int Open() override;
    int Start() override;
    int Stop() override;
    int OnTimer() override { return 0; }
    // Its player reads it; packets left behind a short read are read at the next tick.
    TickNeed Need() const override { return m_readShort && QueuedPackets() > 0 ? TickNeed::kTick : TickNeed::kEvent; }

    // Any thread: queues a copy of one packet and wakes the engine. -1 when no record could be made.
    int Feed(uint32_t size, const void* data);
    // Timer thread: decoded PCM, at most 17640 bytes; empty when nothing is there.
    CVelaMediaShareData* ReadBlock(uint32_t requested);
    CVelaMediaShareData* CurrentBlock() { return &m_block; }
    // The value at the position output when set and not negative, else 0.
    int32_t PositionMs() const;
    void SetPositionOutput(int32_t* output) { m_positionOutput = output; }
    int32_t* PositionOutput() const { return m_positionOutput; }
    size_t QueuedPackets() const;
    // Any thread: forgets the packets not decoded yet, so that the next singer of a reused slot
    // does not begin with the previous one's voice.
    void DropQueued();
    uint64_t DroppedPackets() const { return m_dropped.load(); }

private:
    // ReadBlock's work: up to n bytes, feeding queued packets as the decoder needs them.
    CVelaMediaShareData* Decode(uint32_t n);
    bool CreateDecoder();
    void DeleteDecoder();
    void ResetDecoder();
    CVelaMediaShareData* TakeFreeRecord();
    void ReturnRecord(CVelaMediaShareData* record);

    mutable std::mutex m_freeLock;
    std::vector<CVelaMediaShareData*> m_free;
    mutable std::mutex m_queueLock;
    std::deque<CVelaMediaShareData*> m_queue;
    CVelaMediaShareData m_block;
    mpg123_handle* m_handle = nullptr;
    bool m_readShort = false;  // timer thread: the last read gave less than it was asked
    std::atomic<int32_t*> m_positionOutput{nullptr};
    std::atomic<uint64_t> m_dropped{0};
};

}  // namespace velamedia
