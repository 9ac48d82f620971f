#pragma once
// The feed server's function table (TapServer.so): one TCP client, the room movie,
// receives throttled progress records. Slot order is fixed.
#include <cstdint>

extern "C" {

struct TapServerFunctionTable {
    // Listens on all interfaces. 0 started; -1 when already listening or the port is not
    // usable (call FeedStop, then try the next port).
    int32_t (*FeedStart)(int32_t port);
    // Stops listening and drops the client. 0.
    int32_t (*FeedStop)();
    // Sends a record to the client; at most one per 100 ms unless forced. Bytes sent.
    int32_t (*FeedSend)(const void* data, int32_t length, bool force);
};

}  // extern "C"
