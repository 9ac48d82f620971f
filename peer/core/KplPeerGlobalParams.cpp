/*
 * Holds the peer's tunable durations, its limits, a reference to the local member object and a
 * server clock. At construction, an environment variable may override named durations in
 * milliseconds; ApplyTestOverrides resolves each name through DurationField. UpdateSvrTime and
 * SetTimestamp record a server time and a stream timestamp under clockLock_, along with the
 * monotonic instant they arrived. GetSvrTime and GetStreamTime extrapolate from those values by
 * the monotonic time elapsed since.
 */
#include "peer/core/KplPeerGlobalParams.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/Tick.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplP2pGlobalParams::~CKplP2pGlobalParams() { log_trace("CKplP2pGlobalParams destroyed"); }

CKplPeerGlobalParams::CKplPeerGlobalParams() {
    if (const char* spec = std::getenv("TAV_PEER_TEST_PARAMS")) ApplyTestOverrides(spec);
}

CKplPeerGlobalParams::~CKplPeerGlobalParams() {
    P2F_RELEASE(localMember_);
    log_trace("CKplPeerGlobalParams destroyed");
}

Time_Value* CKplPeerGlobalParams::DurationField(const std::string& name) {
    struct Entry {
        const char* name;
        Time_Value* field;
    };
    // The table holds addresses of this object's own members, so it is built on each call. An
    // unknown name gives null.
    const Entry table[] = {
        {"pumpInterval", &pumpInterval},
        {"tsAliveSpan", &tsAliveSpan},
        {"subStreamSamplingSpan", &subStreamSamplingSpan},
        {"noticePeriod", &noticePeriod},
        {"delayWindow", &delayWindow},
        {"timeSyncPeriod", &timeSyncPeriod},
        {"orderingAge", &orderingAge},
        {"natKeepAlivePeriod", &natKeepAlivePeriod},
        {"getPeersInterval", &getPeersInterval},
        {"reloginInterval", &reloginInterval},
        {"subStreamWindow", &subStreamWindow},
        {"resubscribeGap", &resubscribeGap},
        {"monitorWindow", &monitorWindow},
        {"requestSlack", &requestSlack},
        {"sentRingSpan", &sentRingSpan},
        {"ownerTableSpan", &ownerTableSpan},
        {"peerBufferSize", &peerBufferSize},
    };
    for (const Entry& e : table)
        if (name == e.name) return e.field;
    // guaranteedDelay is optional, so naming it creates it as a zero duration for the override to
    // overwrite.
    if (name == "guaranteedDelay") {
        if (!guaranteedDelay) guaranteedDelay = Time_Value();
        return &*guaranteedDelay;
    }
    return nullptr;
}

void CKplPeerGlobalParams::ApplyTestOverrides(const char* spec) {
    std::string_view rest(spec);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t eq = item.find('=');
        // An empty item, as between two commas, is skipped.
        if (item.empty()) continue;
        int64_t ms = 0;
        const char* first = eq == std::string_view::npos ? nullptr : item.data() + eq + 1;
        const char* last = item.data() + item.size();
        Time_Value* field = eq == std::string_view::npos ? nullptr : DurationField(std::string(item.substr(0, eq)));
        // An item is ignored when it has no '=', names no known field, does not start with a
        // number, or is negative. For example, "delayWindow=1500" sets 1.5 s, "delayWindow=-1" is
        // ignored, and "delayWindow=1500ms" still sets 1.5 s because trailing characters are not
        // checked.
        if (!field || std::from_chars(first, last, ms).ec != std::errc() || ms < 0) {
            log_trace("test parameter \"%.*s\" ignored", int(item.size()), item.data());
            continue;
        }
        *field = Time_Value::from_msec(ms);
        log_trace("test parameter %.*s", int(item.size()), item.data());
    }
}

void CKplPeerGlobalParams::ApplyOutRateLimit(int kbps) {
    outRateLimit = kbps;
    log_trace("Out rate limit is reset to %u kbps", unsigned(kbps));
}

void CKplPeerGlobalParams::ApplyGuaranteedDelay(int ms) {
    guaranteedDelay = Time_Value::from_msec(ms);
    log_trace("Guaranteed delay is reset to %u msec", unsigned(ms));
    // The peer buffer is three times the guaranteed delay, kept within 10 to 60 s: 2000 ms gives
    // 10 s, 5000 ms gives 15 s, and 30000 ms gives 60 s.
    Time_Value buffer = *guaranteedDelay * 3.0;
    buffer = std::clamp(buffer, Time_Value::from_sec(10), Time_Value::from_sec(60));
    peerBufferSize = buffer;
    log_trace("Peer buffer size is reset to %u sec", unsigned(buffer.sec()));
}

void CKplPeerGlobalParams::ApplyProxy(const INet_Addr& addr, const std::string& account) {
    proxyAddr = addr;
    proxyAccount = account;
}

void CKplPeerGlobalParams::SetLocalMemberObject(Object* member) {
    // Setting the same object again changes nothing. Otherwise the new object gains a reference
    // before the old one loses the reference held here.
    if (member == localMember_) return;
    if (member) P2F_ADD_REF(member);
    Object* old = localMember_;
    localMember_ = member;
    P2F_RELEASE(old);
}

int64_t CKplPeerGlobalParams::NowNs() const { return tav::MonotonicNs(); }

void CKplPeerGlobalParams::UpdateSvrTime(const Time_Value& svrTime, int level) {
    {
        std::lock_guard guard(clockLock_);
        // A time from a lower level than the stored one is dropped; an equal or higher level
        // replaces it.
        if (level < svrTimeLevel_) return;
        svrTime_ = svrTime;
        svrTimeTakenNs_ = NowNs();
        svrTimeLevel_ = level;
    }
    log_trace("Svr time updated %usec:%uusec", unsigned(svrTime.sec()), unsigned(svrTime.usec()));
}

void CKplPeerGlobalParams::SetTimestamp(uint32_t timestamp, const Time_Value& svrTime) {
    {
        std::lock_guard guard(clockLock_);
        streamTimestamp_ = timestamp;
        streamTimestampSvrTime_ = svrTime;
    }
    log_trace("Timestamp updated %u,  timestampUpdatedSvrTm %usec:%uusec", timestamp, unsigned(svrTime.sec()),
              unsigned(svrTime.usec()));
}

// The caller holds clockLock_. A zero server time means none has arrived and is returned
// unchanged. Otherwise the whole milliseconds since the update are added: 2500 ms after an update
// at 100 s gives 102.5 s.
Time_Value CKplPeerGlobalParams::SvrTimeLocked() const {
    if (svrTime_ == Time_Value::zero) return Time_Value::zero;
    const int64_t elapsedMs = (NowNs() - svrTimeTakenNs_) / 1000000;
    return svrTime_ + Time_Value::from_msec(elapsedMs);
}

Time_Value CKplPeerGlobalParams::GetSvrTime() const {
    std::lock_guard guard(clockLock_);
    return SvrTimeLocked();
}

int64_t CKplPeerGlobalParams::GetStreamTime() const {
    std::lock_guard guard(clockLock_);
    const Time_Value now = SvrTimeLocked();
    // Returns -1 until both a stream timestamp and a server time are known.
    if (streamTimestampSvrTime_ == Time_Value::zero || now == Time_Value::zero) return -1;
    const int64_t elapsed = (now - streamTimestampSvrTime_).msec();
    // The timestamp is advanced by the milliseconds since it was set, in 32-bit arithmetic, so it
    // wraps: 4294967000 plus 500 ms gives 204.
    return int64_t(uint32_t(streamTimestamp_ + uint32_t(elapsed)));
}

}  // namespace KPL_P2P
