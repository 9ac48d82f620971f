#pragma once
// The neighbours as the stream scheduler's parts see them. The neighbour maintainer and its
// neighbours are reached through these two small interfaces, so that the parts are tested
// with doubles and bound to the maintainer in one adapter.
#include <cstdint>
#include <vector>

#include "net/core/INet_Addr.h"

class Connection;

namespace KPL_P2P {

class CKplNbrStrmInfoImpl;

class CKplStrmNbr {
public:
    virtual ~CKplStrmNbr() = default;
    // The member's peer id; -1 until a member record is attached.
    virtual uint32_t GetPeerId() const = 0;
    virtual bool HasMember() const = 0;
    virtual bool IsP2PServer() const = 0;
    // Multiplies the round-trip estimate (an unmeasured one stays).
    virtual void ScaleRtt(float factor) = 0;
    // Smoothed round-trip time in ms; kRttUnknown until measured.
    static constexpr uint16_t kRttUnknown = 32767;
    virtual uint16_t GetRtt() const = 0;
    // The member record's address kind (NetIpKind) and external IPv4; 0 without a record.
    virtual uint8_t GetIpKind() const = 0;
    virtual uint32_t GetExternalIp() const = 0;
    // Borrowed; null when the neighbour has no connection.
    virtual Connection* GetConnection() const = 0;
    // Borrowed; null when none is set.
    virtual CKplNbrStrmInfoImpl* GetStrmInfo() const = 0;
    // The neighbour takes over the caller's reference (null releases the one it holds).
    virtual void SetStrmInfo(CKplNbrStrmInfoImpl* info) = 0;
};

// What the scheduler learns about neighbours as they come and go.
class CKplStrmNbrHandler {
public:
    virtual ~CKplStrmNbrHandler() = default;
    virtual int OnNbrAdded(CKplStrmNbr* nbr) = 0;
    virtual int OnNbrRemoved(CKplStrmNbr* nbr) = 0;
};

class CKplStrmNbrs {
public:
    virtual ~CKplStrmNbrs() = default;
    // The neighbour whose connection has this id, or null (borrowed).
    virtual CKplStrmNbr* FindByConnId(int32_t connId) = 0;
    // The P2P server's address from the login reply; false when none is known.
    virtual bool GetP2PServerAddr(INet_Addr& addr) const = 0;
    virtual void SetNbrHandler(CKplStrmNbrHandler* handler) = 0;
    // The admitted neighbours (borrowed, valid until the next change of the set).
    virtual std::vector<CKplStrmNbr*> GetNeighbors() = 0;
    // The admitted neighbour of that peer id, or null (borrowed).
    virtual CKplStrmNbr* FindByPeerId(uint32_t peerId) = 0;
    // True while this peer holds a connection to the P2P server.
    virtual bool IsSeedPeer() const = 0;
};

}  // namespace KPL_P2P
