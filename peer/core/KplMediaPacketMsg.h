#pragma once
// The MSG_MEDIA_PACKET message ('n', 110) that carries one media packet between peers:
//   byte 0   check byte over the whole body
//   byte 1   bit 7 pulled (sent as the answer to a packet request), bits 0-6 hop count
//   2 ...    the media packet, header first
#include <cstdint>

#include "peer/packet/KplMediaPacketImpl.h"

namespace KPL_P2P {

constexpr uint8_t MSG_MEDIA_PACKET = 110;

// The body for sending packet: its stored hop count + 1 (modulo 128), the pulled bit,
// and the check byte. One reference for the caller.
Data_Block* BuildMediaPacketMsg(const CKplMediaPacketImpl& packet, bool pulled);

enum class MediaPacketMsgResult { Ok, TooShort, CheckByteError };

// Reads a received body: on Ok, *packet is a view on the body from byte 2 on (one
// reference for the caller) with the hop count and pulled flag of byte 1. A body shorter
// than 2 + 18 bytes, or one whose check byte is wrong, gives no packet.
MediaPacketMsgResult ParseMediaPacketMsg(Data_Block* body, CKplMediaPacketImpl** packet);

}  // namespace KPL_P2P
