#pragma once
// Events: the only objects that change threads. A poster creates one, posts it
// on an engine and drops its reference; the last release hands it to the engine.
#include <cstdint>

#include "net/core/Local_ID.h"
#include "net/core/Object.h"

class Event_Engine;

// An event type with a process-wide unique id; a copy shares the id.
class Event_Type {
public:
    Event_Type();
    Event_Type(const Event_Type& o) : owns_(false), id_(o.id_) {}
    Event_Type& operator=(const Event_Type&) = delete;
    ~Event_Type();
    int32_t id() const { return id_; }
    bool operator==(const Event_Type& o) const { return id_ == o.id_; }

private:
    bool owns_;
    int32_t id_;
};

class Event : public Object {
public:
    static constexpr int8_t kMaxPriority = 16;
    static constexpr int8_t kMinPriority = -16;

    explicit Event(const Event_Type& type, int priority = 0);
    ~Event() override;

    // The last release of a posted event hands it to its engine.
    void remove_ref() override;

    const Event_Type& get_type() const { return type_; }
    int8_t get_priority() const { return priority_; }
    void set_target(Object* target);
    Object* get_target() const { return target_; }
    void set_arg(Event_Arg arg) { arg_ = arg; }
    Event_Arg get_arg() const { return arg_; }
    void mark_posted(Event_Engine* engine, bool posted) {
        engine_ = engine;
        posted_ = posted;
    }
    bool is_posted() const { return posted_; }

private:
    Event_Type type_;
    int8_t priority_;
    Object* target_ = nullptr;
    Event_Arg arg_ = 0;
    Event_Engine* engine_ = nullptr;
    bool posted_ = false;
};

// Registration records of the engine and the dispatcher. Handlers are plain
// pointers: registries hold no references on handlers.
struct Event_Reg_Handler : Event {
    Event_Reg_Handler(const Event_Type& t, const Event_Type& handled, Object* h, int prio)
        : Event(t), handled_type(handled), handler(h), priority(prio) {}
    Event_Type handled_type;
    Object* handler;
    int priority;
};

// Engine: one handler (or all, when null) of one type. Dispatcher: one handler
// from every registration (handled_type unused).
struct Event_Rm_Handler : Event {
    Event_Rm_Handler(const Event_Type& t, const Event_Type& handled, Object* h)
        : Event(t), handled_type(handled), handler(h) {}
    Event_Type handled_type;
    Object* handler;
};

struct Event_Rm_All_Handler : Event {
    Event_Rm_All_Handler(const Event_Type& t, Object* h) : Event(t), handler(h) {}
    Object* handler;
};

struct Event_Reg_Net_Handler_1 : Event {
    Event_Reg_Net_Handler_1(const Event_Type& t, int32_t id, Object* h, int m, int prio)
        : Event(t), object_id(id), handler(h), mask(m), priority(prio) {}
    int32_t object_id;
    Object* handler;
    int mask;
    int priority;
};

struct Event_Reg_Net_Handler_2 : Event {
    Event_Reg_Net_Handler_2(const Event_Type& t, int m, Object* h, const Net_Domain& d, int prio)
        : Event(t), mask(m), handler(h), domain(d), priority(prio) {}
    int mask;
    Object* handler;
    Net_Domain domain;
    int priority;
};

struct Event_Reg_Msg_Handler_1 : Event {
    Event_Reg_Msg_Handler_1(const Event_Type& t, int32_t id, Object* h, uint8_t type, int prio)
        : Event(t), object_id(id), handler(h), msg_type(type), priority(prio) {}
    int32_t object_id;
    Object* handler;
    uint8_t msg_type;
    int priority;
};

struct Event_Reg_Msg_Handler_2 : Event {
    Event_Reg_Msg_Handler_2(const Event_Type& t, uint8_t type, Object* h, const Net_Domain& d, int prio)
        : Event(t), msg_type(type), handler(h), domain(d), priority(prio) {}
    uint8_t msg_type;
    Object* handler;
    Net_Domain domain;
    int priority;
};

struct Event_Rm_Net_Handler_1 : Event {
    Event_Rm_Net_Handler_1(const Event_Type& t, int32_t id, Object* h, int m)
        : Event(t), object_id(id), handler(h), mask(m) {}
    int32_t object_id;
    Object* handler;
    int mask;
};

struct Event_Rm_Net_Handler_2 : Event {
    Event_Rm_Net_Handler_2(const Event_Type& t, int m, Object* h, const Net_Domain& d)
        : Event(t), mask(m), handler(h), domain(d) {}
    int mask;
    Object* handler;
    Net_Domain domain;
};

struct Event_Rm_Msg_Handler_1 : Event {
    Event_Rm_Msg_Handler_1(const Event_Type& t, int32_t id, Object* h, uint8_t type)
        : Event(t), object_id(id), handler(h), msg_type(type) {}
    int32_t object_id;
    Object* handler;
    uint8_t msg_type;
};

struct Event_Rm_Msg_Handler_2 : Event {
    Event_Rm_Msg_Handler_2(const Event_Type& t, uint8_t type, Object* h, const Net_Domain& d)
        : Event(t), msg_type(type), handler(h), domain(d) {}
    uint8_t msg_type;
    Object* handler;
    Net_Domain domain;
};

struct Event_Rm_Msg_Handler_3 : Event {
    Event_Rm_Msg_Handler_3(const Event_Type& t, int32_t id, Object* h) : Event(t), object_id(id), handler(h) {}
    int32_t object_id;
    Object* handler;
};

// The basic UDP connection's deferred local close; carries the close's first argument.
struct Event_UDP_Local_Disonn : Event {
    explicit Event_UDP_Local_Disonn(uint8_t graceful_flag) : Event(type()), graceful(graceful_flag) {}
    static const Event_Type& type();
    uint8_t graceful;
};
