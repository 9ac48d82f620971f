#pragma once
// The peer library's table (TavPeer.so), as its VelaMusicLibsFunc returns it: constant,
// the same address on every call. Each loaded copy of the library has its own table and
// holds at most one peer client. Texts are UTF-8.
#include <cstdint>

extern "C" {

// Called once per complete frame of a subscribed stream, on the copy's delivery thread,
// while the copy's handler lock is held: it must not remove its own stream key nor call
// PeerInit, PeerStart, PeerStop or PeerUninit (a stop waits for the callback to end). subStream is a SubStreamType (0..15). bytesReceived can
// exceed frameLength when the frame buffer was larger. The frame bytes are valid only
// during the call.
typedef void (*PeerFrameCallback)(int32_t streamKey, int32_t subStream, uint32_t frameId,
                                  const uint8_t* frame, int32_t bytesReceived, int32_t frameLength);

struct PeerFunctionTable {
    // 0: creates the copy's client and keeps the callback (null accepted): 0, or -1 when
    //    one exists (the old callback stays).
    int32_t (*PeerInit)(PeerFrameCallback callback);
    // 1: stops the peer (about five seconds: the copy's threads end first, a callback in
    //    progress finishes) and deletes the client; no callback runs afterwards and the
    //    copy may be unloaded. 0, also without a client.
    int32_t (*PeerUninit)();
    // 2: joins the channel through the tracking server: 0, or -1 without client, with a
    //    null text, a text of 256 bytes or more, when already started, after PeerStop, or
    //    when the peer cannot be started. The channel id is the MD5 digest of the name.
    int32_t (*PeerStart)(const char* channelName, const char* trackerHost, int32_t trackerPort);
    // 3: stops the peer as PeerUninit does but keeps the client, which then delivers no
    //    more frames and cannot be started again: 0, or -1 without client.
    int32_t (*PeerStop)();
    // 4: resets the play side and subscribes a stream key: 1, or 0 without client.
    int32_t (*PeerAddStream)(int32_t streamKey);
    // 5: drops a stream key and its partly assembled frames: 1, or 0 without client.
    int32_t (*PeerRemoveStream)(int32_t streamKey);
    // 6: media packets received since the previous call (subscribed or not), taken
    //    atomically so that none is lost; 0 without client.
    int32_t (*PeerTakePacketCount)();
    // 7: outgoing rate limit in kbit/s, applied on the peer thread; nothing without a
    //    started peer.
    void (*PeerSetOutRateLimit)(int32_t kbps);
};

}  // extern "C"

static_assert(sizeof(PeerFunctionTable) == 8 * sizeof(void*), "the peer table has 8 slots");
