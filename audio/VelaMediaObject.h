#pragma once
// The media object tree of the engine. Every node and path runs on the engine's timer thread
// only; other threads reach them through posted commands.
#include <atomic>
#include <cstdint>

#include "platform/Event.h"

namespace velamedia {

class CVelaSoundEngine;
class CVelaMediaPathBase;

// An event the engine hands to the client; the client owns a popped record.
struct MediaEvent {
    enum : int32_t { kSongEnded = 0, kDecodeError = 1 };
    int32_t type = 0;
};

// A command for the timer thread. With wait set the poster waits on event and frees the
// record; otherwise the engine frees it.
struct MediaCommand {
    enum : int32_t { kAttachPath = 0, kDetachPath = 1, kAddNode = 3, kRemoveNode = 4, kDecoderControl = 5 };
    int32_t type = 0;
    void* target = nullptr;      // the path (0, 1, 3, 4) or the node (5 and others)
    intptr_t argument = 0;       // node to add or remove (3, 4); decoder operation (5)
    int32_t wait = 0;
    tav::AutoResetEvent event;
    int32_t reserved = 0;
    void* value = nullptr;       // operand of a decoder operation
    // Set by the engine: whether the command ran, and its result.
    std::atomic<bool> executed{false};
    std::atomic<int32_t> result{-1};
};

class CVelaMediaObject {
public:
    explicit CVelaMediaObject(CVelaSoundEngine* engine = nullptr) : m_engine(engine) {}
    virtual ~CVelaMediaObject() = default;
    CVelaMediaObject(const CVelaMediaObject&) = delete;
    CVelaMediaObject& operator=(const CVelaMediaObject&) = delete;

    virtual int Open() = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;

    CVelaSoundEngine* Engine() const { return m_engine; }
    void SetEngine(CVelaSoundEngine* engine) { m_engine = engine; }
    int32_t State() const { return m_state.load(std::memory_order_relaxed); }
    CVelaMediaPathBase* Path() const { return m_path; }
    void SetPath(CVelaMediaPathBase* path) { m_path = path; }

protected:
    CVelaSoundEngine* m_engine;
    std::atomic<int32_t> m_state{0};
    CVelaMediaPathBase* m_path = nullptr;
};

// What the next ticks of an object can do after the tick it just ran: only the object knows
// whether they would find nothing to do. The engine sleeps through ticks that nobody needs.
enum class TickNeed : int32_t {
    kEvent = 0,   // nothing until something from outside: a command, fed data, a song that plays
    kDevice = 1,  // nothing until the sound device has moved a quantum
    kTick = 2,    // the next tick may have work
};

class CVelaMediaTimerObject : public CVelaMediaObject {
public:
    using CVelaMediaObject::CVelaMediaObject;
    // Once per tick.
    virtual int OnTimer() = 0;
    // Asked after each tick; an object that cannot tell wants every tick.
    virtual TickNeed Need() const { return TickNeed::kTick; }
};

class CVelaMediaNodeBase : public CVelaMediaTimerObject {
public:
    using CVelaMediaTimerObject::CVelaMediaTimerObject;
    virtual int OnTask(void* /*task*/) { return 0; }
    virtual int OnCommand(MediaCommand* /*command*/) { return 0; }
};

}  // namespace velamedia
