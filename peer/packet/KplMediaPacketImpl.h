#pragma once
// The media packet over a framework byte block, so that it is sent, queued and counted
// like any other block.
#include <cstdint>

#include "peer/packet/KplMediaPacket.h"
#include "net/core/Data_Block.h"

namespace KPL_P2P {

class CKplMediaPacketImpl : public CKplMediaPacket, public Data_Block {
public:
    // Owns a buffer of capacity bytes (at least 7); length 7 with the prefix zeroed.
    explicit CKplMediaPacketImpl(int capacity);

    // A view on the parent's unread bytes from offset on (length -1: up to the parent's
    // end; 0..6 raised to 7), holding one reference on the parent. Null unless the 18
    // header bytes lie inside the parent; the view never reaches past the parent's end.
    static CKplMediaPacketImpl* CreateView(Data_Block* parent, int offset, int length);

    int Release() override;
    uint16_t GetSeqNo() const override;
    void SetSeqNo(uint16_t seq) override;
    uint32_t GetPackTimestamp() const override;
    void SetPackTimestamp(uint32_t timestamp) override;
    uint8_t GetPriority() const override;
    void SetPriority(uint8_t priority) override;
    uint8_t GetLayer() const override;
    void SetLayer(uint8_t layer) override;
    int SetPayload(const void* bytes, int n) override;
    int CopyPayload(void* buffer, int size) const override;
    int CopyFrameBytes(void* buffer, int size) const override;
    int GetPayloadLength() const override;
    int GetFrameBytesLength() const override;
    int GetLength() const override { return length(); }
    CKplMediaPacketImpl* Clone() const override;
    uint32_t GetFrameId() const override;
    uint16_t GetFrameLength() const override;
    uint8_t GetSubStream() const override;
    uint32_t GetStreamKey() const override;
    const uint8_t* GetBytes() const override { return data(); }

    uint32_t GetArrivalTick() const { return arrival_tick_; }
    void SetArrivalTick(uint32_t tick) { arrival_tick_ = tick; }
    uint8_t GetHopCount() const { return hop_count_; }
    void SetHopCount(uint8_t hops) { hop_count_ = hops & 0x7F; }
    bool IsPulled() const { return pulled_ != 0; }
    void SetPulled(bool pulled) { pulled_ = pulled ? 1 : 0; }
    uint8_t GetPriorityEx() const { return GetPriority(); }
    // The packet's age at stream time t in ms (negative when t lies before its timestamp).
    int64_t GetDelay(uint32_t t) const { return TimeSignedDistance(t, GetPackTimestamp()); }

private:
    CKplMediaPacketImpl(Data_Block* parent, int offset, int length) : Data_Block(parent, offset, length) {}
    // Little-endian field of width bytes at offset; 0 when the packet ends before it.
    uint32_t ReadField(int offset, int width) const;
    void WriteField(int offset, int width, uint32_t value);

    uint32_t arrival_tick_ = 0;
    uint8_t hop_count_ = 0;
    uint8_t pulled_ = 1;
};

}  // namespace KPL_P2P
