#pragma once
// Duet sessions: one TCP connection to the relaying duet server, which pairs two clients by
// room id and key and relays the master's packets to the partner. The eight C functions
// are what the room bridge imports; the frame codec below is shared with the tests.
//
// Wire (both directions): u32 little-endian length of what follows (1..65536), u8 type, body.
//   1 JOIN   {u8 master, i32 LE room id, key bytes (at most 255)}          client -> server
//   2 ANSWER {u8 code}: 0 paired, 1 waiting, 2 role taken or full, 3 empty key
//   3 DATA   {i32 LE room id, payload}, relayed unchanged to the partner     both ways
//   4 CLOSE  {i32 LE room id}: ends the pair                                client -> server
//   5 CLOSED {u8 code}: 1 the partner ended, 2 the partner's connection dropped
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" {

// Callbacks run on the session's I/O thread.
typedef void (*ChorusRequestFun)(uint8_t code);
typedef void (*ChorusCloseFun)(uint8_t code);
typedef void (*ChorusRecvFun)(const char* data, int size);

// Closes a session still open, then connects (at most 3 s). 0, or -1 when not connected.
int Q507_ChorusSessionOpen(const char* address, int port);
// The setters hold for every session, before or after it opens; null clears.
void SetOnRequestFun(ChorusRequestFun fun);
void SetOnCloseFun(ChorusCloseFun fun);
void SetOnRecvFun(ChorusRecvFun fun);
// 0 when queued (the answer comes through the request callback); -1 at once without a
// connected session or with a key over 255 bytes.
int SendJoinRequest(int master, int roomId, const char* key);
// Never blocks: -1 without a session, for an empty or oversized packet, or when 64 frames
// are already queued (the packet is dropped).
int SendData(int roomId, const char* data, int size);
// Tells the partner that the duet ends. 0 when queued, -1 without a session.
int SendClose(int roomId);
// Writes what is queued (at most 1 s), shuts the connection down and ends the I/O thread.
// Afterwards no callback runs or will run. Idempotent; callable from a callback.
void Q507_ChorusSessionClose();
}

namespace tav::duet {

enum FrameType : uint8_t { kJoin = 1, kAnswer = 2, kData = 3, kClose = 4, kClosed = 5 };

inline constexpr uint32_t kMaxFrameLength = 65536;  // type byte and body
inline constexpr size_t kMaxKeyBytes = 255;
inline constexpr size_t kMaxPayload = kMaxFrameLength - 1 - 4;

// One whole frame: "length, type, body".
std::string EncodeFrame(uint8_t type, std::string_view body);

// Cuts frames from the byte stream of one connection.
class FrameReader {
public:
    struct Frame {
        uint8_t type;
        std::string body;
    };
    // Adds received bytes. False once the stream is broken (a length of 0 or over 65536):
    // the connection must end.
    bool Append(const void* data, size_t size);
    // The next whole frame, if one is buffered.
    std::optional<Frame> Next();
    bool Broken() const { return broken_; }

private:
    std::string buffer_;
    size_t offset_ = 0;
    bool broken_ = false;
};

}  // namespace tav::duet
