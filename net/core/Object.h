#pragma once
// The root of every framework and peer object: an intrusive reference count,
// a dead mark, a process-wide object number, a trace switch and the source
// position that created it; plus the two callback interfaces every object has.
#include <atomic>
#include <cstdint>
#include <utility>

#include "net/core/Time_Value.h"

class Object;
class Event;
class Timer;
class Data_Block;
class INet_Addr;
class Net_Object;
class Connection;
class Connector;
class Acceptor;

// Argument words handed back with events and timers; wide enough for a pointer.
using Event_Arg = std::uintptr_t;

class Basic_Event_Handler {
public:
    virtual ~Basic_Event_Handler() = default;
    virtual int handle_event(Event* event, Event_Arg arg);
    virtual int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg);
    virtual void handle_close();
};

// Network notifications. A handler registers with the dispatcher for a kind mask:
// bit (1 << kind), kind 0 new connection, 1 connect confirmation, 2 received,
// 3 sent, 4 disconnection; -1 selects all.
class Basic_Net_Handler {
public:
    virtual ~Basic_Net_Handler() = default;
    virtual int on_new_conn(Acceptor* acceptor, Connection* conn);
    virtual int on_conn_cfm(Connector* connector, bool ok, Connection* conn);
    virtual int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* sender, uint8_t type);
    virtual int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type);
    virtual int on_recv_msg_blocks(Connection* conn, Data_Block** blocks, int count, int total, uint8_t type);
    virtual int on_sent(Connection* conn, Data_Block** blocks, int count, int bytes, uint8_t type);
    // reason: 0 closed locally, 1 closed by the peer, 2 error.
    virtual int on_disconn(Connection* conn, int reason);

    // Written only by the dispatcher: the last datagram/message dispatch that
    // reached this handler.
    uint32_t dispatch_stamp = 0;
};

enum Net_Event_Kind { NET_KIND_NEW_CONN = 0, NET_KIND_CONN_CFM = 1, NET_KIND_RECV = 2, NET_KIND_SENT = 3, NET_KIND_DISCONN = 4 };
enum Net_Event_Mask {
    NET_MASK_NEW_CONN = 0x01,
    NET_MASK_CONN_CFM = 0x02,
    NET_MASK_RECV = 0x04,
    NET_MASK_SENT = 0x08,
    NET_MASK_DISCONN = 0x10,
    NET_MASK_ALL = -1,
};

class Object : public Basic_Event_Handler, public Basic_Net_Handler {
public:
    Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() override;

    virtual void add_ref() { retain(); }
    virtual void remove_ref() { release(); }
    // Marks the object dead and deletes it whatever its count.
    virtual void destroy_now();
    // Count + 1; the new count.
    virtual uint32_t retain();
    // Deletes the object when the count is 1 (returns 0), else count - 1.
    virtual uint32_t release();

    uint32_t ref_count() const { return count_.load(std::memory_order_acquire); }
    int32_t get_object_id() const { return object_id_; }
    bool is_dead() const { return dead_; }
    bool trace_enabled() const { return trace_; }
    void set_trace(bool on) { trace_ = on; }
    void set_origin(const char* file, unsigned line) {
        origin_file_ = file;
        origin_line_ = line;
    }
    const char* origin_file() const { return origin_file_; }
    unsigned origin_line() const { return origin_line_; }

    // The class name as the run-time type information gives it, demangled.
    const char* class_name() const;

private:
    std::atomic<uint32_t> count_{1};
    bool dead_ = false;
    int32_t object_id_;
    bool trace_ = false;
    const char* origin_file_ = nullptr;
    unsigned origin_line_ = 0;
};

// Number of live objects of this library copy.
uint32_t global_object_count();

// The traced forms of creating, taking and dropping a reference; they write the
// object-trace lines with the holder's source position when the object's trace
// switch is on. Use them through the macros below.
void trace_new_object(Object* obj, const char* file, unsigned line);
void trace_add_ref(Object* obj, const char* file, unsigned line);
void trace_remove_ref(Object* obj, const char* file, unsigned line);

template <class T>
T* trace_created(T* obj, const char* file, unsigned line) {
    trace_new_object(obj, file, line);
    return obj;
}

#define P2F_NEW(T, ...) trace_created(new T(__VA_ARGS__), __FILE__, __LINE__)
#define P2F_ADD_REF(p) trace_add_ref((p), __FILE__, __LINE__)
// Drops one reference and clears the holder's pointer.
#define P2F_RELEASE(p)                                  \
    do {                                                \
        if (p) {                                        \
            auto* p2f_held_ = (p);                      \
            (p) = nullptr;                              \
            trace_remove_ref(p2f_held_, __FILE__, __LINE__); \
        }                                               \
    } while (0)

// A holder of one counted reference, for scopes and members.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already holds.
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Takes a new reference.
    explicit Ref(T* p) : p_(p) {
        if (p_) p_->add_ref();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_) {
            T* p = p_;
            p_ = nullptr;
            p->remove_ref();
        }
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};
