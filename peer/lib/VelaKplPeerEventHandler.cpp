/*
 * Counts every media packet and rebuilds frames for the subscribed stream keys. Each subscription
 * holds 16 substream slots, and each slot holds a buffer that is reused across frames. A complete
 * frame goes to the client's callback while lock_ is held. That same lock guards Detach and the
 * subscription list, so detaching waits for a delivery in progress. Flooded and init messages are
 * only traced.
 */
#include "peer/lib/VelaKplPeerEventHandler.h"

#include <cstring>

#include "peer/lib/VelaKplPeerBaseClient.h"
#include "net/core/Trace.h"

using KPL_P2P::CKplMediaPacket;

namespace {
// The trace copy of a message text: 1507 bytes and a terminating zero.
constexpr int kTraceTextSize = 1508;

// A null or negative input gives empty text. A length of 2000 is cut to 1507 bytes, with the zero
// at index 1507.
void CopyTraceText(char (&out)[kTraceTextSize], const uint8_t* bytes, int length) {
    int n = length < 0 || !bytes ? 0 : length;
    if (n > kTraceTextSize - 1) n = kTraceTextSize - 1;
    if (n > 0) std::memcpy(out, bytes, size_t(n));
    out[n] = '\0';
}
}  // namespace

CVelaKplPeerEventHandler::~CVelaKplPeerEventHandler() = default;

int CVelaKplPeerEventHandler::OnMediaPacket(CKplMediaPacket* packet) {
    // The count also includes null packets and packets for keys with no subscription.
    packetCount_.fetch_add(1);
    if (!packet) return 0;
    std::lock_guard guard(lock_);
    const int32_t key = int32_t(packet->GetStreamKey());
    // Duplicate keys are allowed, and only the first matching assembly gets the packet.
    for (auto& assembly : assemblies_) {
        if (assembly->streamKey == key) {
            ReassembleFrame(packet, *assembly);
            break;
        }
    }
    return 0;
}

int CVelaKplPeerEventHandler::ReassembleFrame(CKplMediaPacket* packet, StreamAssembly& a) {
    const int s = packet->GetSubStream();
    if (s > 15) {
        log_trace("istreamType ERROR!");
        return -1;
    }
    const uint32_t id = packet->GetFrameId();
    const uint16_t len = packet->GetFrameLength();

    // Packets are dropped until one carries a nonzero frame length.
    if (a.waitingForFirstFrame) {
        if (len == 0) return 0;
        log_trace("******* first packet to play");
        a.waitingForFirstFrame = false;
    }

    FrameSlot& f = a.slots[s];
    // A new id with a nonzero length restarts the slot. A zero length leaves the stream skipping
    // until some packet starts a frame.
    if (!f.holdsFrame || id != f.frameId) {
        if (len > 0) {
            EnsureFrameBuffer(a, s, len);
            f.received = 0;
            f.frameId = id;
            f.frameLength = len;
            f.holdsFrame = true;
            a.skipping = false;
        } else {
            a.skipping = true;
        }
    }
    if (a.skipping) return 0;

    const int n = packet->GetFrameBytesLength();
    // Bytes that would pass the capacity drop the rest of the frame. The 64-bit sum cannot
    // overflow.
    if (int64_t(f.received) + n > f.capacity) {
        a.skipping = true;
        return 0;
    }
    const int copied = packet->CopyFrameBytes(f.buffer.get() + f.received, f.capacity - f.received);
    if (copied > 0) f.received += copied;
    // Example: a 3000-byte frame arriving as 1200, 1200 and 600 bytes is delivered after the third
    // packet.
    if (f.received < f.frameLength) return 0;

    if (client_) {
        if (PeerFrameCallback callback = client_->Callback())
            callback(a.streamKey, s, f.frameId, f.buffer.get(), f.received, f.frameLength);
    }
    // Further packets with the same frame id are ignored after delivery.
    a.skipping = true;
    return 0;
}

void CVelaKplPeerEventHandler::EnsureFrameBuffer(StreamAssembly& a, int subStream, int length) {
    FrameSlot& f = a.slots[subStream];
    // The buffer only grows. A capacity of 4000 serves a 3000-byte frame, and all 4000 bytes are
    // zeroed.
    if (!f.buffer || f.capacity < length) {
        f.buffer = std::make_unique<uint8_t[]>(size_t(length));
        f.capacity = length;
    }
    std::memset(f.buffer.get(), 0, size_t(f.capacity));
}

void CVelaKplPeerEventHandler::Detach() {
    std::lock_guard guard(lock_);
    client_ = nullptr;
}

bool CVelaKplPeerEventHandler::AddSubscription(int32_t key) {
    // Allocation happens outside the lock. The call always returns true.
    auto assembly = std::make_unique<StreamAssembly>(key);
    std::lock_guard guard(lock_);
    assemblies_.push_back(std::move(assembly));
    return true;
}

bool CVelaKplPeerEventHandler::RemoveSubscription(int32_t key) {
    // Because gone is declared before the guard, the removed assembly is freed after the lock is
    // released. Only the first match is removed.
    std::unique_ptr<StreamAssembly> gone;
    std::lock_guard guard(lock_);
    for (auto it = assemblies_.begin(); it != assemblies_.end(); ++it) {
        if ((*it)->streamKey == key) {
            gone = std::move(*it);
            assemblies_.erase(it);
            break;
        }
    }
    return true;
}

int CVelaKplPeerEventHandler::OnFloodedMsg(const uint8_t* bytes, int length) {
    char text[kTraceTextSize];
    CopyTraceText(text, bytes, length);
    log_trace("[EventHandler]flooded msg received in peer event handler, msg len %u, msg \"%s\"", unsigned(length),
              text);
    return 0;
}

int CVelaKplPeerEventHandler::OnInitMsgReset() {
    log_trace("[EventHandler]init msg reset in peer event handler");
    return 0;
}

int CVelaKplPeerEventHandler::OnInitMsgAppended(const uint8_t* bytes, int length) {
    char text[kTraceTextSize];
    CopyTraceText(text, bytes, length);
    log_trace("[EventHandler]init msg appended in peer event handler, msg len %u, msg \"%s\"", unsigned(length),
              text);
    return 0;
}
