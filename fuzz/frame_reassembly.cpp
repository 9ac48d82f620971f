// Media packets as the delivery thread hands them to the library's event handler, in any
// order and with any header values: the frames reassembled for the callback never come
// from outside their buffers, and a delivered frame is complete.
// Input: 4 bytes of subscribed stream key, then records of [u8 length][packet bytes].
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzCheck.h"
#include "peer/packet/KplMediaPacketImpl.h"
#include "peer/lib/VelaKplPeerBaseClient.h"

namespace {

volatile uint8_t g_sink;

void OnFrame(int32_t, int32_t sub, uint32_t, const uint8_t* frame, int32_t received, int32_t length) {
    FUZZ_CHECK(sub >= 0 && sub <= 15, "a frame's sub-stream is one of the sixteen");
    FUZZ_CHECK(received > 0 && received >= length, "a delivered frame is whole");
    uint8_t x = 0;
    for (int32_t i = 0; i < received; ++i) x ^= frame[i];  // the sanitizer checks every byte
    g_sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    CVelaKplPeerBaseClient client(&OnFrame);
    CVelaKplPeerEventHandler& handler = client.Handler();
    int32_t key;
    std::memcpy(&key, data, 4);
    handler.AddSubscription(key);

    size_t at = 4;
    while (at < size) {
        const size_t n = data[at++];
        if (n > size - at) break;
        auto* block = new Data_Block(int(n));
        if (n > 0) std::memcpy(block->data(), data + at, n);
        at += n;
        if (KPL_P2P::CKplMediaPacketImpl* packet = KPL_P2P::CKplMediaPacketImpl::CreateView(block, 0, -1)) {
            handler.OnMediaPacket(packet);
            packet->Release();
        }
        block->release();
    }
    return 0;
}
