#pragma once
// The seed client's function table (TavSeed.so): uploads a singer's streams to the
// seed server. Slot order is fixed; the client calls through these slots.
#include <cstdint>

extern "C" {

struct SeedFunctionTable {
    // Connects, registers the seed id and the channel. On false read SeedLastError and
    // either call again or call SeedStop.
    bool (*SeedStart)(const char* serverIp, int32_t port, const char* seedId, uint32_t channelId);
    bool (*SeedRegisterChannel)();
    bool (*SeedUnregisterChannel)();
    // Unregisters the channel, disconnects and deletes the client. Always false.
    bool (*SeedStop)();
    void (*SeedSendInfo)();
    // Queues one message of stream 0..15 (7 FLV aggregate, 8 RTMP relay packet, 9 audio
    // packet; flag 10 in every call). -1 without a client or for a message that cannot be
    // sent (65536 bytes or more, bad stream), 0 while not registered, else the length
    // (also when the full queue dropped the message).
    int32_t (*SeedSendData)(const void* data, int32_t length, uint8_t stream, uint8_t flag);
    // UTF-8 text of the last failure, or null without a client. Valid until the next call.
    const char* (*SeedLastError)();
    // Share of messages accepted in the current statistics window (left unchanged when
    // the window saw no message) and the upload rate. Nothing is written without a client.
    void (*SeedGetStats)(int32_t* acceptedPercent, uint32_t* bytesPerSecond);
};

}  // extern "C"
