#pragma once
// The peer library's table (TavPeer.so), as its VelaMusicLibsFunc returns it. Each loaded
// copy of the library has its own table and holds at most one peer client.
// Texts are UTF-8 (the channel name and the tracker host are at most 255 bytes).
#include <cstdint>

extern "C" {

// Called once per complete frame of a subscribed stream, on the copy's delivery thread.
// subStream is a SubStreamType (0..15). The frame bytes are valid only during the call.
typedef void (*PeerFrameCallback)(int32_t streamKey, int32_t subStream, uint32_t frameId,
                                  const uint8_t* frame, int32_t bytesReceived, int32_t frameLength);

struct PeerFunctionTable {
    // 0: creates the copy's client and keeps the callback: 0, or -1 when one exists.
    int32_t (*PeerInit)(PeerFrameCallback callback);
    // 1: stops and deletes the client; no callback runs afterwards. 0.
    int32_t (*PeerUninit)();
    // 2: joins the channel through the tracking server: 0, or -1 without client, with a
    //    null text or when already started.
    int32_t (*PeerStart)(const char* channelName, const char* trackerHost, int32_t trackerPort);
    // 3: stops the peer: 0, or -1 without client.
    int32_t (*PeerStop)();
    // 4: subscribes a stream key: 1, or 0 without client.
    int32_t (*PeerAddStream)(int32_t streamKey);
    // 5: drops a stream key and its buffered data: 1, or 0 without client.
    int32_t (*PeerRemoveStream)(int32_t streamKey);
    // 6: media packets received since the previous call; 0 without client.
    int32_t (*PeerTakePacketCount)();
    // 7: outgoing rate limit in kbit/s; nothing without client.
    void (*PeerSetOutRateLimit)(int32_t kbps);
};

}  // extern "C"

static_assert(sizeof(PeerFunctionTable) == 8 * sizeof(void*), "the peer table has 8 slots");
