#pragma once
// The one set of tuning constants and shared run-time values of a peer. The peer object
// holds the only owning reference; every other peer-logic object reaches it through
// CKplPeerObject::LockParams for the duration of one use.
//
// All values are written on the peer thread. The server clock is also read from the
// client's thread (the peer's elapsed-time query), so it is kept under a lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "peer/core/KplPeerHelpers.h"
#include "net/core/INet_Addr.h"
#include "net/core/Object.h"
#include "net/core/Time_Value.h"

namespace KPL_P2P {

class CKplMemberImpl;

class CKplP2pGlobalParams {
public:
    CKplP2pGlobalParams() = default;
    CKplP2pGlobalParams(const CKplP2pGlobalParams&) = delete;
    CKplP2pGlobalParams& operator=(const CKplP2pGlobalParams&) = delete;
    virtual ~CKplP2pGlobalParams();

    Time_Value pumpInterval = Time_Value::from_msec(250);
    Time_Value tsAliveSpan = Time_Value::from_sec(30);
    int supervisorLimit = 2;
    int pushSubStreamCount = 2;
    Time_Value subStreamSamplingSpan = Time_Value::from_sec(8);
    Time_Value noticePeriod = Time_Value::from_msec(200);
};

class CKplPeerGlobalParams : public CKplP2pGlobalParams {
public:
    // The defaults; for tests the environment variable TAV_PEER_TEST_PARAMS
    // ("name=ms,...") overrides duration fields by name (see DurationField).
    CKplPeerGlobalParams();
    ~CKplPeerGlobalParams() override;

    // -1 while no stream timestamp or no server time is known; otherwise the stream
    // time now in ms (a 32-bit value): the stream timestamp plus the server time elapsed
    // since that timestamp was valid.
    virtual int64_t GetStreamTime() const;
    virtual std::optional<int> GetPackRate() const { return packRate_; }

    int pushWait = 1000;
    Time_Value delayWindow = Time_Value::from_sec(10);
    int maxMemberCount = 300;
    int memberTableIntervalLow = 30;
    int memberTableIntervalHigh = 60;
    Time_Value timeSyncPeriod = Time_Value::from_sec(600);
    Time_Value orderingAge = Time_Value::from_sec(300);
    Time_Value natKeepAlivePeriod = Time_Value::from_sec(20);
    Time_Value getPeersInterval = Time_Value::from_sec(120);
    Time_Value reloginInterval = Time_Value::from_sec(2);
    int packetAgeLimit = 60;
    int minNbrCount = 1;
    int targetNbrCount = 5;
    Time_Value subStreamWindow = Time_Value::from_sec(5);
    Time_Value resubscribeGap = Time_Value::from_sec(6);
    Time_Value monitorWindow = Time_Value::from_sec(5);
    float dupRequestRatioLimit = 0.2f;
    uint16_t rttLimitUdp = 3000;
    uint16_t rttLimitTcp = 5000;
    Time_Value requestSlack = Time_Value::from_msec(500);
    Time_Value sentRingSpan = Time_Value::from_sec(5);
    int outRateLimit = 80;
    std::optional<Time_Value> guaranteedDelay = Time_Value::from_sec(20);
    Time_Value ownerTableSpan = Time_Value::from_sec(40);
    Time_Value peerBufferSize = Time_Value::from_sec(60);
    std::optional<INet_Addr> proxyAddr;
    std::optional<std::string> proxyAccount;
    // From the login reply; 0 until then (the alive and logout messages can go out first).
    uint32_t peerKey = 0;

    // The interface setters, applied on the peer thread with their trace lines.
    void ApplyOutRateLimit(int kbps);
    // Sets the delay and the buffer size: 3 x the delay within 10..60 s.
    void ApplyGuaranteedDelay(int ms);
    void ApplyProxy(const INet_Addr& addr, const std::string& account);

    // The local member record (one reference held). Templates so that callers that know
    // the member class use it without this header depending on it.
    template <class M = CKplMemberImpl>
    M* LocalMember() const {
        return static_cast<M*>(localMember_);
    }
    template <class M>
    void SetLocalMember(M* member) {
        SetLocalMemberObject(member);
    }

    std::optional<KplUuid> ChannelUuid() const { return channelUuid_; }
    void SetChannelUuid(const KplUuid& uuid) { channelUuid_ = uuid; }
    void SetPackRate(int rate) { packRate_ = rate; }

    // Server clock. A lower level than the stored one is ignored; an equal or higher
    // one replaces it. The time elapsed since is taken on the monotonic clock, so a
    // step of the wall clock cannot move it.
    void UpdateSvrTime(const Time_Value& svrTime, int level);
    void SetTimestamp(uint32_t timestamp, const Time_Value& svrTime);
    // Zero until the first UpdateSvrTime; then the stored server time plus the time
    // elapsed since it was stored.
    Time_Value GetSvrTime() const;

    // The engine's monotonic clock for spans (the reactor's cached time is wall-clock time).
    Time_Value MonotonicNow() const { return Time_Value::from_msec(NowNs() / 1000000); }

    // The duration field of this name (as in TAV_PEER_TEST_PARAMS), or null.
    Time_Value* DurationField(const std::string& name);

protected:
    // Monotonic nanoseconds; tests may replace it.
    virtual int64_t NowNs() const;

private:
    void SetLocalMemberObject(Object* member);
    void ApplyTestOverrides(const char* spec);
    Time_Value SvrTimeLocked() const;

    Object* localMember_ = nullptr;
    std::optional<KplUuid> channelUuid_;
    std::optional<int> packRate_;

    mutable std::mutex clockLock_;
    Time_Value svrTime_;
    int64_t svrTimeTakenNs_ = 0;
    int svrTimeLevel_ = 0;
    uint32_t streamTimestamp_ = 0;
    Time_Value streamTimestampSvrTime_;
};

}  // namespace KPL_P2P
