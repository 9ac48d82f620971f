#pragma once
// The single-threaded heart of the framework: the reactor with its timers,
// queues and dispatch of events to handler objects, and the wake-up channel
// through which other threads post events. One engine per library copy.
#include <atomic>
#include <deque>
#include <unordered_set>
#include <vector>

#include "net/core/Event.h"
#include "net/core/Event_Pipe.h"
#include "net/core/Reactor.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"
#include "net/core/Two_Keys_To_Handlers_Map.h"

// Told when its engine stops, before the events still queued are dispatched and
// before the close set hears handle_close. Engine thread; a layer above the engine
// registers one to close what it keeps.
class Engine_Stop_Hook : public Object {
public:
    virtual void on_engine_stop() = 0;
};

class Event_Engine : public Object {
public:
    virtual Reactor* get_reactor() = 0;
    // Runs the loop on the calling thread until stopped; 0, or -1 when the
    // wake-up channel is not open.
    virtual int run() = 0;
    // Any thread. Posts one stop event (priority 16).
    virtual void stop() = 0;
    // -1 when the registration cannot be applied.
    virtual int register_handler(const Event_Type& type, Object* handler, int priority) = 0;
    // Null handler: every handler of the type.
    virtual int remove_handler(const Event_Type& type, Object* handler) = 0;
    // Objects told (handle_close) when the engine stops; -1 when already there.
    virtual int add_close_handler(Object* obj) = 0;
    virtual void remove_close_handler(Object* obj) = 0;
    // Engine thread. Hooks run in the order added; -1 when already there.
    virtual int add_stop_hook(Engine_Stop_Hook* hook) = 0;
    virtual void remove_stop_hook(Engine_Stop_Hook* hook) = 0;
    // Any thread: marks the event posted; the poster's last release delivers it.
    // -1 (nothing marked) once the engine has stopped.
    virtual int post(Event* event, Event_Arg arg) = 0;
    // Engine thread: delivery to one target through the priority list.
    virtual int queue_event(Event* event, Object* target, Event_Arg arg) = 0;
    // Local FIFO queues 0 and 1; both are served before the priority list.
    virtual int queue_event_first(Event* event, Object* target, Event_Arg arg) = 0;
    virtual int queue_event_second(Event* event, Object* target, Event_Arg arg) = 0;
    virtual int32_t schedule_timer(Timer* timer, Basic_Event_Handler* handler, Event_Arg arg) = 0;
    virtual int cancel_timer(int32_t timer_id, Event_Arg* out_arg = nullptr) = 0;
    virtual void cancel_timers_by_id(int32_t user_id) = 0;
    // Cancels the object's timers, removes its type registrations and queued
    // events, and takes it out of the close set.
    virtual void detach_handler(Object* obj) = 0;
    virtual void dispatch_pending() = 0;
    virtual Event_Engine* self() = 0;
    virtual void destroy() { destroy_now(); }
    virtual Thread_Lock& get_lock() = 0;
    // The cached wall-clock time, refreshed every 20 ms.
    virtual Time_Value get_time() const = 0;
    // The hand-over at a posted event's last release; takes the event's reference.
    virtual int post_event(Event* event) = 0;
};

class Event_Engine_Reactor_Impl : public Event_Engine, public Reactor_Handler {
public:
    static constexpr int32_t kWatchdogTimerId = 100061;
    static constexpr int64_t kWatchdogPeriodMs = 100;

    Event_Engine_Reactor_Impl();
    ~Event_Engine_Reactor_Impl() override;

    Reactor* get_reactor() override { return reactor_; }
    int run() override;
    void stop() override;
    int register_handler(const Event_Type& type, Object* handler, int priority) override;
    int remove_handler(const Event_Type& type, Object* handler) override;
    int add_close_handler(Object* obj) override;
    void remove_close_handler(Object* obj) override;
    int add_stop_hook(Engine_Stop_Hook* hook) override;
    void remove_stop_hook(Engine_Stop_Hook* hook) override;
    int post(Event* event, Event_Arg arg) override;
    int queue_event(Event* event, Object* target, Event_Arg arg) override;
    int queue_event_first(Event* event, Object* target, Event_Arg arg) override;
    int queue_event_second(Event* event, Object* target, Event_Arg arg) override;
    int32_t schedule_timer(Timer* timer, Basic_Event_Handler* handler, Event_Arg arg) override;
    int cancel_timer(int32_t timer_id, Event_Arg* out_arg = nullptr) override;
    void cancel_timers_by_id(int32_t user_id) override;
    void detach_handler(Object* obj) override;
    void dispatch_pending() override;
    Event_Engine* self() override { return this; }
    Thread_Lock& get_lock() override { return pipe_.lock(); }
    Time_Value get_time() const override { return reactor_->get_time(); }
    int post_event(Event* event) override;

    bool is_stopping() const { return stopping_.load(); }
    bool is_dispatching() const { return dispatching_; }
    size_t pending_count() const { return first_.size() + second_.size() + priority_.size(); }

    // Object side: control events and the freeze watchdog.
    int handle_event(Event* event, Event_Arg arg) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    // Reactor side: the wake-up channel, due timers, end of an I/O cycle.
    int handle_input(int handle) override;
    int handle_timeout(const Time_Value& now, Timer* timer) override;
    void handle_cycle_end() override;

    using Object::add_ref;
    using Object::remove_ref;

private:
    enum Which { PRIORITY, FIRST, SECOND };
    int enqueue(Event* event, Object* target, Event_Arg arg, Which which);
    void insert_by_priority(Event* event);
    Event* pop_next();
    void handle_stop();
    void drop_events_of(Object* target);
    void drop_all_timers();
    void drop_all_events();

    Reactor_Poll_Impl* reactor_;
    std::deque<Event*> first_, second_, priority_;
    int32_t current_timer_ = -1;
    bool current_cancelled_ = false;
    Two_Keys_To_Handlers_Map* handlers_;
    std::unordered_set<Object*> close_set_;
    std::vector<Object*> close_order_;
    std::vector<Engine_Stop_Hook*> stop_hooks_;
    Event_Pipe pipe_;
    bool dispatching_ = false;
    int dispatch_depth_ = 0;
    std::atomic<bool> stopping_{false};
    Event_Type reg_type_, rm_type_, rm_all_type_, stop_type_;
    int32_t watchdog_id_ = -1;
    int64_t last_watchdog_ms_ = 0;
};

Event_Engine* create_event_engine();
// The process-wide engine of this library copy.
Event_Engine* get_event_engine();
Event_Engine* acquire_event_engine();
void release_event_engine();
void destroy_event_engine();

// A timer for `handler` on this copy's engine: its id, or -1 without an engine.
int32_t schedule_handler_timer(Basic_Event_Handler* handler, int32_t user_id, const Time_Value& first,
                               const Time_Value& interval, int32_t count);
// Cancels timer `id` unless it is -1, and sets it to -1.
void cancel_handler_timer(int32_t& id);
