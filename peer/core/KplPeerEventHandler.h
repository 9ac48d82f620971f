#pragma once
// What the peer hands to the library's user: media packets due for playing (on the
// delivery thread) and the overlay's message notifications (on the peer thread).
#include <cstdint>

#include "peer/packet/KplMediaPacket.h"

namespace KPL_P2P {

class CKplPeerEventHandler {
public:
    virtual int OnMediaPacket(CKplMediaPacket* packet) {
        (void)packet;
        return 0;
    }
    virtual int OnFloodedMsg(const uint8_t* bytes, int length) {
        (void)bytes;
        (void)length;
        return 0;
    }
    virtual int OnInitMsgReset() { return 0; }
    virtual int OnInitMsgAppended(const uint8_t* bytes, int length) {
        (void)bytes;
        (void)length;
        return 0;
    }
    virtual ~CKplPeerEventHandler() = default;
};

}  // namespace KPL_P2P
