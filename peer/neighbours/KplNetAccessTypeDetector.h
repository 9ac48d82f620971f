#pragma once
// Finds how the peer's UDP port can be reached: empty probes go from that port to the
// tracking server's primary and secondary UDP addresses, and the answers are classified
// by the server address that sent them and the mapped port each one reports. The result
// goes to the handler once (and early, at the first primary answer, as a preliminary
// port); then the detector releases itself. Everything runs on the engine thread.
#include <cstdint>

#include "peer/neighbours/KplPeerParts.h"
#include "net/udp/UDP_Listener.h"

namespace KPL_P2P {

class CKplNetAccessTypeDetector : public CKplAccessTypeDetector {
public:
    enum TimerId { kPrimProbeTimer = 1501, kSecProbeTimer = 1502, kDecideTimer = 1503 };

    CKplNetAccessTypeDetector(const ParamsRef& params, CKplMemberMaintainer* members, CKplNbrMaintainer* nbrs,
                              CKplAccessTypeHandler* handler);
    ~CKplNetAccessTypeDetector() override;

    int Start(CKplTrackingSvrAddr* tsAddr) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* sender, uint8_t type) override;
    void handle_close() override;

    // The connectivity the answers give when none was known before.
    static uint8_t Classify(uint16_t p1, uint16_t s1, uint16_t p2, uint16_t s2);

private:
    int32_t Schedule(int32_t userId, const Time_Value& first, const Time_Value& interval, int32_t count);
    void Cancel(int32_t& timerId);
    void Probe(const INet_Addr& to);
    void Decide();
    void Release();
    void CloseListener();

    CKplMemberMaintainer* members_;
    CKplNbrMaintainer* nbrs_;
    CKplAccessTypeHandler* handler_;
    CKplTrackingSvrAddr* addr_ = nullptr;
    UDP_Listener* udp_ = nullptr;
    bool udpOpen_ = false;
    // The peer has no UDP port of its own: the probes go from a socket of the detector,
    // whose mapped port means nothing to anyone else.
    bool ownPort_ = false;
    uint16_t p1_ = 0, s1_ = 0, p2_ = 0, s2_ = 0;
    uint16_t p2SourcePort_ = 0;
    int32_t primTimer_ = -1, secTimer_ = -1, decideTimer_ = -1;
    bool held_ = false;
    bool decided_ = false;
};

}  // namespace KPL_P2P
