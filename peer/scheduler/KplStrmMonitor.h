#pragma once
// Measures the received stream and the peer's traffic, traces the measurements, builds the
// periodic performance report and owns the outgoing rate limit (the token bucket every
// neighbour connection is charged against). Runs on the engine thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "peer/packet/KplMediaPacketImpl.h"
#include "peer/core/KplPeerObject.h"
#include "net/core/Timed_Averager.h"
#include "net/core/Token_Bucket_Mgr.h"
#include "net/core/Traffic_Monitor_Mgr.h"

class Connection;
class UDP_Listener;

namespace KPL_P2P {

class CKplStrmNbr;
class CKplStrmNbrs;

class CKplStrmMonitor : public CKplPeerObject {
public:
    static constexpr int32_t kReportTimerId = 991;
    static constexpr int kReportLength = 28;
    enum Stat { kQuality, kCtrlOverhead, kDupRatio, kAvgHopCount, kAvgDelay, kPushedRatio, kP2pSvrPushedRatio,
                kPushedDupRatio, kStatCount };

    explicit CKplStrmMonitor(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplStrmMonitor() override;

    // -1 when the UDP listener cannot be opened.
    int Start(CKplStrmNbrs* nbrs);
    void Stop();
    bool IsStopped() const { return stopped_; }

    // A stored packet, from sender (or none).
    void OnPacket(const CKplMediaPacketImpl* packet, CKplStrmNbr* sender);
    void OnDuplicate(const CKplMediaPacketImpl* packet);
    void CountControl(int bytes);
    // A packet the pack pusher took out for delivery (handed on or dropped as too late).
    void OnDelivered(const CKplMediaPacket* packet);
    void CountReceived(CKplStrmNbr* nbr, int bytes);
    // force: counted even while stopped (the relayer's pushes).
    void CountSent(CKplStrmNbr* nbr, int bytes, bool force = false);
    void CountSentOnConnection(int32_t connId, int bytes);

    // Paces and counts everything sent on the connection.
    void AttachConnection(Connection* conn);
    void ApplyOutRateLimit(int kbps);

    double GetAvgHopCount() const;
    double GetOutgoingRate() const;
    double GetIncomingRate() const;
    double GetP2pSvrPushedRatio() const;

    // The report as the next tick would build it.
    std::array<uint8_t, kReportLength> BuildReport() const;
    Timed_Averager* Averager(Stat s) const { return stats_[s]; }
    Token_Bucket* Bucket() const { return bucket_; }
    Traffic_Monitor* Traffic() const { return traffic_; }
    UDP_Listener* Listener() const { return udp_; }

    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;

protected:
    // The listener opened at Start; a test may fail it.
    virtual int OpenListener();

private:
    void Add(Stat s, int64_t num, int64_t den);
    static double Value(const Timed_Averager* a);

    Timed_Averager* stats_[kStatCount] = {};
    std::optional<int> maxDelay_;
    int lastDelivered_ = -1;
    Traffic_Monitor_Mgr* trafficMgr_ = nullptr;
    Traffic_Monitor* traffic_ = nullptr;
    Token_Bucket_Mgr* bucketMgr_ = nullptr;
    Token_Bucket* bucket_ = nullptr;
    int appliedLimit_ = 0;
    UDP_Listener* udp_ = nullptr;
    bool udpOpen_ = false;
    CKplStrmNbrs* nbrs_ = nullptr;
    int32_t reportTimer_ = -1;
    bool stopped_ = false;
};

}  // namespace KPL_P2P
