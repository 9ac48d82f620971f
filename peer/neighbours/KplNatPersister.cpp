/*
 * Keeps the NAT mapping of the peer's own UDP port alive by sending a persist message to the
 * tracking server's primary UDP address on a timer. Start opens a listener on the neighbour
 * maintainer's local UDP address, holds a reference on the server address and schedules the timer.
 * Stop cancels the timer and gives up both the listener and the address. Each send lowers the TTL
 * to kPersistTtl and restores kNormalTtl afterwards.
 */
#include "peer/neighbours/KplNatPersister.h"

#include <netinet/in.h>

#include "peer/neighbours/KplTsMsg.h"
#include "net/core/Event_Engine.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"
#include "net/udp/Safe_UDP_Listener.h"

namespace KPL_P2P {

CKplNatPersister::CKplNatPersister(const ParamsRef& params) : CKplPeerObject(params) {
    // The listener is created only here, and Stop releases it, so a stopped persister cannot be
    // started again.
    udp_ = create_safe_udp_listener(Net_Domain::default_domain(), nullptr, nullptr);
}

CKplNatPersister::~CKplNatPersister() {
    // Stop also runs here, so the timer, listener and address go even if the owner never stopped
    // the persister.
    Stop();
    if (Event_Engine* engine = get_event_engine()) engine->detach_handler(this);
    log_trace("CKplNatPersister destroyed");
}

int CKplNatPersister::Start(CKplTrackingSvrAddr* tsAddr, CKplNbrMaintainer* nbrs) {
    auto params = LockParams();
    // A timer already held makes Start fail.
    if (!params || !tsAddr || !nbrs || !udp_ || timer_ != -1) return -1;
    // The reference is taken before the old one is released, so passing in the address already
    // held does not free it in between.
    P2F_ADD_REF(tsAddr);
    P2F_RELEASE(addr_);
    addr_ = tsAddr;
    nbrs_ = nbrs;
    // Only the peer's own port has a mapping worth keeping; without one there is none.
    const INet_Addr local = nbrs_->GetLocalUdpAddr();
    if (local.get_port() == 0 || udp_->open(local, true) == -1) {
        log_trace("Cannot reuse udp port for nat persister");
        return -1;
    }
    Event_Engine* engine = get_event_engine();
    if (!engine) return -1;
    // The configured keep-alive period, raised to at least the minimum, drives the timer.
    const Time_Value period = AtLeastMinPeriod(params->natKeepAlivePeriod);
    auto* timer = new Timer(period, period, 0);
    timer_ = engine->schedule_timer(timer, this, 0);
    timer->remove_ref();
    return 0;
}

void CKplNatPersister::Stop() {
    cancel_handler_timer(timer_);
    if (udp_) {
        udp_->remove_handler(this);
        // Closing gives up the open reference; a listener never opened gives up its own.
        udp_->close();
        udp_->remove_ref();
        udp_ = nullptr;
    }
    P2F_RELEASE(addr_);
}

bool CKplNatPersister::SetTtl(int ttl) {
    if (udp_ && udp_->set_option(IPPROTO_IP, IP_TTL, &ttl, int(sizeof ttl)) == 0) return true;
    log_trace("setting ttl to %u failed", unsigned(ttl));
    return false;
}

int CKplNatPersister::on_timer(Timer*, const Time_Value&, Event_Arg) {
    if (!udp_ || !addr_) return 0;
    // If the low TTL cannot be set, nothing is sent on this tick.
    if (!SetTtl(kPersistTtl)) return 0;
    udp_->send_msg(addr_->PrimUdpAddr(), TS_NAT_PERSIST, nullptr);
    log_trace("send persisting msg to tracking server to %s", addr_->PrimUdpAddr().to_std_string().c_str());
    // The TTL is restored after each send; the send result is not checked.
    SetTtl(kNormalTtl);
    return 0;
}

}  // namespace KPL_P2P
