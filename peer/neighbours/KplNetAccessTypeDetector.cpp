/*
 * Runs one detection per Start. Start binds the UDP listener and schedules three timers. on_timer
 * sends the probes, on_recv_dgram records the mapped port of each kind of answer in p1_, s1_, p2_
 * and s2_, and Decide turns these into an access type for the handler. Start takes a reference on
 * the detector, and Release gives it back after Decide or when the engine closes, so the object
 * lives until one of those happens. Once decided_ is set, every later timer or datagram does
 * nothing.
 */
#include "peer/neighbours/KplNetAccessTypeDetector.h"

#include "peer/neighbours/KplMember.h"
#include "peer/neighbours/KplTsMsg.h"
#include "net/core/Event_Engine.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"
#include "net/udp/Safe_UDP_Listener.h"

namespace KPL_P2P {

namespace {
// Each probe timer fires this many times, 500 ms apart.
constexpr int kProbes = 3;
}  // namespace

CKplNetAccessTypeDetector::CKplNetAccessTypeDetector(const ParamsRef& params, CKplMemberMaintainer* members,
                                                     CKplNbrMaintainer* nbrs, CKplAccessTypeHandler* handler)
    : CKplAccessTypeDetector(params), members_(members), nbrs_(nbrs), handler_(handler) {
    // Created here but opened only by Start; CloseListener handles both the opened and the
    // never-opened listener.
    udp_ = create_safe_udp_listener(Net_Domain::default_domain(), nullptr, nullptr);
    // The close handler lets engine shutdown reach handle_close, which drops the reference Start
    // takes.
    if (Event_Engine* engine = get_event_engine()) engine->add_close_handler(this);
}

CKplNetAccessTypeDetector::~CKplNetAccessTypeDetector() {
    Cancel(primTimer_);
    Cancel(secTimer_);
    Cancel(decideTimer_);
    if (Event_Engine* engine = get_event_engine()) engine->detach_handler(this);
    CloseListener();
    P2F_RELEASE(addr_);
    log_trace("CKplNetAccessTypeDetector destroyed");
}

void CKplNetAccessTypeDetector::CloseListener() {
    if (!udp_) return;
    udp_->remove_handler(this);
    // Closing gives up the open reference; a listener never opened gives up its own.
    udp_->close();
    udp_->remove_ref();
    udp_ = nullptr;
    udpOpen_ = false;
}

int32_t CKplNetAccessTypeDetector::Schedule(int32_t userId, const Time_Value& first, const Time_Value& interval,
                                            int32_t count) {
    return schedule_handler_timer(this, userId, first, interval, count);
}

void CKplNetAccessTypeDetector::Cancel(int32_t& timerId) {
    cancel_handler_timer(timerId);
}

int CKplNetAccessTypeDetector::Start(CKplTrackingSvrAddr* tsAddr) {
    // Only one run per detector: a second Start while running or after a decision fails, as does a
    // missing server address or neighbour maintainer.
    if (held_ || decided_ || !tsAddr || !nbrs_) return -1;
    // The new address is counted before the old one is released, so passing the same address again
    // keeps it alive.
    P2F_ADD_REF(tsAddr);
    P2F_RELEASE(addr_);
    addr_ = tsAddr;

    // The probes leave from the peer's own UDP port, shared with the neighbour maintainer.
    const INet_Addr local = nbrs_->GetLocalUdpAddr();
    // A local port of 0 means the neighbour maintainer has no UDP port, and the listener then
    // binds to any address.
    ownPort_ = local.get_port() == 0;
    if (!udp_ || udp_->open(ownPort_ ? Net_Addr::any() : static_cast<const Net_Addr&>(local), true) == -1) {
        log_trace("Cannot bind udp port for net access type detect");
        CloseListener();
        return -1;
    }
    udpOpen_ = true;
    udp_->register_handler(this, 0);

    // Primary probes go out at 0, 500 and 1000 ms.
    primTimer_ = Schedule(kPrimProbeTimer, Time_Value::zero, Time_Value::from_msec(500), kProbes);
    auto params = LockParams();
    const CKplMember* me = params ? params->LocalMember<CKplMember>() : nullptr;
    // Secondary probes run only while connectivity is unknown, after the primary ones: the first
    // at 3*500+500 = 2000 ms, then 2500 and 3000 ms.
    if (!me || me->GetConnectivity() == UNKNOWN_CONN_ABILITY) {
        log_trace("unknown nat access type, send dgram to secondary udp port");
        secTimer_ = Schedule(kSecProbeTimer, Time_Value::from_msec(kProbes * 500 + 500), Time_Value::from_msec(500),
                             kProbes);
    }
    // At 5 s the decision is made on whatever has arrived, so a port whose probes all go
    // unanswered still ends the run.
    decideTimer_ = Schedule(kDecideTimer, Time_Value::from_sec(5), Time_Value::zero, 1);
    held_ = true;
    // Held until Release, so the detector stays alive while its timers and listener can still call
    // it.
    add_ref();
    return 0;
}

void CKplNetAccessTypeDetector::Probe(const INet_Addr& to) {
    if (udp_ && udpOpen_) udp_->send_msg(to, TS_ACCESS_TYPE_REQ, nullptr);
}

int CKplNetAccessTypeDetector::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || decided_ || !addr_) return 0;
    // The last fire of a counted timer ends it: its id may be given to another timer then.
    const bool last = timer->get_repeat_count() != -1 && timer->get_count() + 1 >= timer->get_repeat_count();
    switch (timer->get_user_id()) {
    case kPrimProbeTimer:
        if (last) primTimer_ = -1;
        Probe(addr_->PrimUdpAddr());
        break;
    case kSecProbeTimer:
        if (last) secTimer_ = -1;
        // Once the secondary address has answered, the remaining secondary probes are cancelled.
        if (s1_ != 0) {
            Cancel(secTimer_);
            break;
        }
        Probe(addr_->SecUdpAddr());
        break;
    case kDecideTimer:
        // A one-shot timer, so its id is dropped before Decide cancels the timers.
        decideTimer_ = -1;
        Decide();
        break;
    default:
        break;
    }
    return 0;
}

int CKplNetAccessTypeDetector::on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* sender, uint8_t) {
    // Only answers on this detector's own listener count, and none count after the decision.
    if (receiver != udp_ || !block || !sender || decided_ || !addr_) return 0;
    const auto reply = ParseTsAccessTypeReply(block->data(), size_t(std::max<int32_t>(block->length(), 0)));
    if (!reply) return 0;
    auto params = LockParams();
    if (!params) return 0;
    CKplMember* me = params->LocalMember<CKplMember>();
    const Time_Value svrTime(reply->svrSec, reply->svrUsec);
    const std::string from = sender->to_std_string();
    const INet_Addr& prim = addr_->PrimUdpAddr();
    const INet_Addr& sec = addr_->SecUdpAddr();

    // Answers are sorted by origin. The primary address itself fills p1_ and the secondary address
    // fills s1_. Another port on the primary host fills p2_, and another port on the secondary
    // host fills s2_.
    if (*sender == prim) {
        log_trace("NAT UDP DETECT, from prim ip port1, from %s", from.c_str());
        const bool first = p1_ == 0;
        p1_ = reply->mappedPort;
        params->UpdateSvrTime(svrTime, 5);
        if (first && handler_) {
            // The handler may drop its reference to the detector, so a local reference keeps it
            // alive through the call; if the handler caused a decision, nothing more is done.
            Ref<Object> hold(this);
            handler_->OnAccessType(me ? me->GetAccessType() : 0, ownPort_ ? 0 : reply->mappedPort);
            if (decided_) return 0;
        }
    } else if (*sender == sec) {
        log_trace("NAT UDP DETECT, from sec ip port1, from %s", from.c_str());
        s1_ = reply->mappedPort;
        params->UpdateSvrTime(svrTime, 3);
    } else if ((p2SourcePort_ == 0 || p2SourcePort_ == sender->get_port()) && sender->get_ip() == prim.get_ip()) {
        // Only the first other port of the primary host counts.
        p2SourcePort_ = sender->get_port();
        p2_ = reply->mappedPort;
        params->UpdateSvrTime(svrTime, 2);
        log_trace("NAT UDP DETECT, from prim ip port2, from %s", from.c_str());
        log_trace("%u %u %u %u", unsigned(p1_), unsigned(s1_), unsigned(p2_), unsigned(s2_));
    } else if (sender->get_ip() == sec.get_ip()) {
        s2_ = reply->mappedPort;
        params->UpdateSvrTime(svrTime, 2);
        log_trace("NAT UDP DETECT, from sec ip port2, %s", from.c_str());
    } else {
        return 0;
    }

    const bool known = me && me->GetConnectivity() != UNKNOWN_CONN_ABILITY;
    // Decides as soon as all four answers are in, or at the first primary answer when connectivity
    // is already known and only the port was still needed.
    if ((p1_ && s1_ && p2_ && s2_) || (p1_ && known)) Decide();
    return 0;
}

uint8_t CKplNetAccessTypeDetector::Classify(uint16_t p1, uint16_t s1, uint16_t p2, uint16_t s2) {
    // Example: p1=40000, s1=40000, p2=0, s2=0 (the same mapping toward both servers, no answer
    // from other ports) gives IP_PORT_RESTRICTED. With s1=40001 instead, the result is
    // SYMMETRIC_NAT. A missing p1 or s1 gives UDP_BLOCKED.
    if (p1 == 0 || s1 == 0) return UDP_BLOCKED;
    if (p1 != s1) return SYMMETRIC_NAT;
    if (s2 != 0) return OPEN_OR_FULL_CONE;
    if (p2 != 0) return IP_RESTRICTED;
    return IP_PORT_RESTRICTED;
}

void CKplNetAccessTypeDetector::Decide() {
    // Runs only once; later calls from timers, datagrams or the handler return here.
    if (decided_) return;
    decided_ = true;
    Cancel(primTimer_);
    Cancel(secTimer_);
    Cancel(decideTimer_);
    auto params = LockParams();
    const CKplMember* me = params ? params->LocalMember<CKplMember>() : nullptr;
    // The address kind from the login stays; a known connectivity stays too.
    uint8_t access = me ? me->GetAccessType() : 0;
    // Only an unknown connectivity is replaced, and the IP kind already in the access type is
    // kept.
    if (ConnectivityOf(access) == UNKNOWN_CONN_ABILITY)
        access = MakeAccessType(IpKindOf(access), Classify(p1_, s1_, p2_, s2_));
    Ref<Object> hold(this);
    if (handler_) handler_->OnAccessType(access, ownPort_ ? 0 : p1_);
    // Drops the reference from Start; the local hold keeps the object alive until this method
    // returns.
    Release();
}

void CKplNetAccessTypeDetector::Release() {
    // held_ makes the release happen only once, whether Decide or handle_close comes first.
    if (!held_) return;
    held_ = false;
    if (Event_Engine* engine = get_event_engine()) engine->remove_close_handler(this);
    release();
}

void CKplNetAccessTypeDetector::handle_close() { Release(); }

}  // namespace KPL_P2P
