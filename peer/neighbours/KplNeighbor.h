#pragma once
// A neighbour: a channel member this peer holds an open message connection to. The
// neighbour maintainer creates and removes neighbours and tells a CKplNbrHandler (the
// stream scheduler) of each; the scheduler hangs its per-neighbour stream info on them.
#include <cstdint>

#include "peer/core/KplPeerObject.h"
#include "net/core/Time_Value.h"

class Msg_Connection;

namespace KPL_P2P {

class CKplMember;

// The status a neighbour reports (6 bytes on the wire, little-endian).
struct NeighborStatus {
    static constexpr size_t kSize = 6;
    uint8_t avgHopCount = 255;
    uint16_t outgoingRate = 0;  // kbit/s
    uint16_t upCapacity = 0;    // kbit/s
    uint8_t percentage = 100;

    static NeighborStatus From(const uint8_t* p) {
        NeighborStatus s;
        s.avgHopCount = p[0];
        s.outgoingRate = uint16_t(p[1] | (p[2] << 8));
        s.upCapacity = uint16_t(p[3] | (p[4] << 8));
        s.percentage = p[5];
        return s;
    }
    void Write(uint8_t* p) const {
        p[0] = avgHopCount;
        p[1] = uint8_t(outgoingRate);
        p[2] = uint8_t(outgoingRate >> 8);
        p[3] = uint8_t(upCapacity);
        p[4] = uint8_t(upCapacity >> 8);
        p[5] = percentage;
    }
};

// What the stream scheduler keeps per neighbour; the neighbour holds the only reference.
class CKplNbrStrmInfo : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;
    // kbit/s over the monitor window; 0 while there is no value.
    virtual double GetSendingRate() const = 0;
    virtual double GetReceivingRate() const = 0;
};

class CKplNeighbor : public CKplPeerObject {
public:
    static constexpr uint16_t kRttUnknown = 32767;

    using CKplPeerObject::CKplPeerObject;
    // Borrowed; null until the member is attached.
    virtual CKplMember* GetMember() const = 0;
    // The member's peer id, -1 until the member is attached.
    virtual int GetMemberId() const = 0;
    // Borrowed; null when no connection is held.
    virtual Msg_Connection* GetConnection() const = 0;
    // Smoothed round-trip time in ms; kRttUnknown until measured.
    virtual uint16_t GetRtt() const = 0;
    // Multiplies a measured round-trip time (then capped as a measurement is).
    virtual void ScaleRtt(float factor) = 0;
    // Borrowed; null until the scheduler hands one over.
    virtual CKplNbrStrmInfo* GetStrmInfo() const = 0;
    // Takes over the caller's reference (releasing any previous one); null clears it.
    virtual void SetStrmInfo(CKplNbrStrmInfo* info) = 0;
    // Engine time at which the record was made; zero before.
    virtual Time_Value GetConnectedSince() const = 0;
    virtual bool IsP2PServer() const = 0;
    virtual bool IsSeedPeer() const = 0;
    // The status last reported by the neighbour.
    virtual NeighborStatus GetStatus() const = 0;
};

// Told of every neighbour the maintainer admits and removes (on the peer thread).
class CKplNbrHandler {
public:
    virtual ~CKplNbrHandler() = default;
    virtual int OnNbrAdded(CKplNeighbor* nbr) = 0;
    virtual int OnNbrRemoved(CKplNeighbor* nbr) = 0;
};

}  // namespace KPL_P2P
