/*
 * Encodes one media packet as a MSG_MEDIA_PACKET body and decodes such bodies. Building writes the
 * flag byte and the payload, then the check byte over them. Parsing checks the length and the
 * check byte, wraps the payload in a view, and restores the hop count and pulled flag from byte 1.
 */
#include "peer/core/KplMediaPacketMsg.h"

#include <cstring>

#include "peer/core/KplPeerHelpers.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

Data_Block* BuildMediaPacketMsg(const CKplMediaPacketImpl& packet, bool pulled) {
    const int n = packet.GetLength();
    auto* body = P2F_NEW(Data_Block, n + 2);
    uint8_t* p = body->data();
    // The hop count wraps at 128: a stored 127 goes out as 0.
    p[1] = uint8_t((pulled ? 0x80 : 0x00) | ((packet.GetHopCount() + 1) & 0x7F));
    std::memcpy(p + 2, packet.GetBytes(), size_t(n));
    p[0] = CalcCheckByte(body, 1);
    return body;
}

MediaPacketMsgResult ParseMediaPacketMsg(Data_Block* body, CKplMediaPacketImpl** packet) {
    *packet = nullptr;
    if (!body || body->length() < 2 + kMediaPacketHeaderLength) return MediaPacketMsgResult::TooShort;
    const uint8_t* p = body->data();
    if (p[0] != CalcCheckByte(body, 1)) {
        log_trace("WARNNING::crc error!!!![MSG_MEDIA_PACKET]");
        return MediaPacketMsgResult::CheckByteError;
    }
    CKplMediaPacketImpl* view = CKplMediaPacketImpl::CreateView(body, 2, -1);
    if (!view) return MediaPacketMsgResult::TooShort;
    view->SetHopCount(p[1] & 0x7F);
    view->SetPulled((p[1] >> 7) != 0);
    *packet = view;
    return MediaPacketMsgResult::Ok;
}

}  // namespace KPL_P2P
