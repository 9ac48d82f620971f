#pragma once
// One neighbour: keeps its connection and member, pings to measure the round-trip time,
// reports this peer's status every 15 s and stores the status the neighbour reports.
// Runs on the peer thread.
#include <vector>

#include "peer/neighbours/KplNeighbor.h"

class Connection;
class Timer;

namespace KPL_P2P {

// Sends one payload on a neighbour connection with rate charging switched as given,
// queued or time-limited (never expiring). The send's result, -1 without a message
// connection.
int SendNbrMsg(Connection* conn, uint8_t type, const std::vector<uint8_t>& payload, bool charge, bool timed);

class CKplMemberMaintainer;
class CKplPeerStrmScheduler;

class CKplNeighborImpl : public CKplNeighbor {
public:
    enum TimerId { kPingTimer1 = 21, kPingTimer2 = 22, kStatusTimer = 24 };

    CKplNeighborImpl(const std::shared_ptr<CKplPeerGlobalParams>& params, CKplPeerStrmScheduler* scheduler,
                     CKplMemberMaintainer* members);
    ~CKplNeighborImpl() override;

    CKplMember* GetMember() const override { return member_; }
    int GetMemberId() const override { return memberId_; }
    Msg_Connection* GetConnection() const override { return conn_; }
    uint16_t GetRtt() const override { return rtt_; }
    void ScaleRtt(float factor) override;
    CKplNbrStrmInfo* GetStrmInfo() const override { return strmInfo_; }
    void SetStrmInfo(CKplNbrStrmInfo* info) override;
    Time_Value GetConnectedSince() const override { return connectedSince_; }
    bool IsP2PServer() const override;
    bool IsSeedPeer() const override { return seedPeer_ != 0; }
    NeighborStatus GetStatus() const override { return status_; }

    void SetMember(CKplMember* member);
    // Keeps a message connection when none is held (0), refuses a second one (-1); null
    // lets go of the held one (unregistered, closed without notification).
    int SetConnection(Connection* conn);
    void StartTimers();
    void UpdateActiveTime();
    void SetStatus(const uint8_t* sixBytes);
    void SetSeedPeer(uint8_t seed) { seedPeer_ = seed; }
    int GetScore() const;

    // The maintainers' fields.
    Time_Value nextMemberTableTime;
    uint32_t supervisedPeerKey = 0xFFFFFFFFu;
    bool supervisor = false;
    bool supervised = false;
    bool quitHeard = false;  // its flooded quit came through another neighbour

    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int handle_event(Event*, Event_Arg) override { return 0; }

    // The reply handling with a given wall-clock time (the receive path passes now).
    void OnPingReply(Connection* conn, const uint8_t* payload, size_t length, const Time_Value& wallNow);
    void OnCurStatus(const uint8_t* payload, size_t length);

private:
    int32_t Schedule(int32_t userId, const Time_Value& first, const Time_Value& interval, int32_t count);
    void Cancel(int32_t& id);
    void SendPing();
    void SendStatus();
    void ApplyCap();

    CKplPeerStrmScheduler* scheduler_;
    CKplMemberMaintainer* members_;
    uint16_t rtt_ = kRttUnknown;
    int memberId_ = -1;
    Msg_Connection* conn_ = nullptr;
    CKplMember* member_ = nullptr;
    int32_t pingTimer1_ = -1, pingTimer2_ = -1, statusTimer_ = -1;
    int pingTimer1Fired_ = 0;
    CKplNbrStrmInfo* strmInfo_ = nullptr;
    Time_Value connectedSince_;
    NeighborStatus status_;
    uint8_t seedPeer_ = 0;
};

}  // namespace KPL_P2P
