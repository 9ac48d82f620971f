/*
 * Runs a poll reactor loop and delivers events from three local queues, first then second then
 * priority, either to a target object or to the handlers registered for the event's type in a
 * two-key map. Posts from other threads only mark an event; the poster's last release pushes it
 * into a pipe, and handle_input drains the pipe into the priority queue. Registering and removing
 * handlers are themselves events queued first to the engine, so the map changes only between
 * deliveries. The engine owns one reference per scheduled timer and tracks the firing timer so
 * cancels made inside its callback are deferred. Global functions share one engine.
 */
#include "net/core/Event_Engine.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "platform/Random.h"

Event_Engine_Reactor_Impl::Event_Engine_Reactor_Impl()
    : reactor_(new Reactor_Poll_Impl), handlers_(new Two_Keys_To_Handlers_Map(1, 20)) {
    // The cycle handler makes handle_cycle_end run each reactor cycle. The pipe is watched only if
    // it opened.
    reactor_->set_cycle_handler(this);
    if (pipe_.handle() != -1) reactor_->register_handle(pipe_.handle(), this, REACTOR_READ);
}

Event_Engine_Reactor_Impl::~Event_Engine_Reactor_Impl() {
    // Queued timers and events are released before the handler map and the reactor they belong
    // with.
    drop_all_timers();
    drop_all_events();
    handlers_->remove_ref();
    reactor_->end_loop();
    pipe_.close();
    set_holder(nullptr);
    reactor_->remove_ref();
}

int Event_Engine_Reactor_Impl::run() {
    // Without the pipe, no cross-thread post or stop could ever arrive, so the engine refuses to
    // run.
    if (!pipe_.is_open()) {
        log_trace("event pipe not ready, event engine running failed");
        return -1;
    }
    register_handler(stop_type_, this, 0);
    // Events queued before run are flushed synchronously. dispatching_ then makes later enqueues
    // wait for the loop instead of dispatching inline.
    dispatch_pending();
    dispatching_ = true;

    auto* watchdog = new Timer(Time_Value::from_msec(kWatchdogPeriodMs), Time_Value::from_msec(kWatchdogPeriodMs),
                               kWatchdogTimerId);
    watchdog_id_ = schedule_timer(watchdog, this, 0);
    watchdog->remove_ref();

    reactor_->run_loop();

    dispatching_ = false;
    drop_all_timers();
    drop_all_events();
    return 0;
}

void Event_Engine_Reactor_Impl::stop() {
    if (stopping_.exchange(true)) return;
    auto* ev = new Event(stop_type_, Event::kMaxPriority);
    if (post(ev, 0) != 0) log_trace("event engine already stopped");
    ev->remove_ref();
}

int Event_Engine_Reactor_Impl::register_handler(const Event_Type& type, Object* handler, int priority) {
    // Bad input is refused at once with -1. The change itself is queued first, and it applies
    // immediately when no dispatch is under way.
    if (!handler || !Two_Keys_To_Handlers_Map::is_legal_key(0, type.id())) return -1;
    auto* ev = new Event_Reg_Handler(reg_type_, type, handler, priority);
    int rc = queue_event_first(ev, this, 0);
    ev->remove_ref();
    return rc;
}

int Event_Engine_Reactor_Impl::remove_handler(const Event_Type& type, Object* handler) {
    // The mark is set at once, so a dispatch walk already holding a snapshot skips this handler
    // before the queued purge runs.
    handlers_->mark_removed(0, type.id(), handler);
    auto* ev = new Event_Rm_Handler(rm_type_, type, handler);
    int rc = queue_event_first(ev, this, 0);
    ev->remove_ref();
    return rc;
}

int Event_Engine_Reactor_Impl::add_close_handler(Object* obj) {
    // The set refuses duplicates, and close_order_ keeps insertion order for handle_stop.
    if (!obj || !close_set_.insert(obj).second) return -1;
    close_order_.push_back(obj);
    return 0;
}

void Event_Engine_Reactor_Impl::remove_close_handler(Object* obj) {
    if (close_set_.erase(obj) == 0) return;
    std::erase(close_order_, obj);
}

int Event_Engine_Reactor_Impl::add_stop_hook(Engine_Stop_Hook* hook) {
    if (!hook || std::find(stop_hooks_.begin(), stop_hooks_.end(), hook) != stop_hooks_.end()) return -1;
    stop_hooks_.push_back(hook);
    return 0;
}

void Event_Engine_Reactor_Impl::remove_stop_hook(Engine_Stop_Hook* hook) { std::erase(stop_hooks_, hook); }

int Event_Engine_Reactor_Impl::post(Event* event, Event_Arg arg) {
    // Nothing is queued here: the event travels only when its last reference drops
    // (Event::remove_ref). After handle_stop closes the pipe, this returns -1.
    if (!event || !pipe_.is_open()) return -1;
    event->set_arg(arg);
    event->mark_posted(this, true);
    return 0;
}

int Event_Engine_Reactor_Impl::post_event(Event* event) {
    // This call owns the reference handed in, so it releases it when the push fails.
    if (pipe_.push(event) == 0) return 0;
    // Only after the engine has stopped: nobody is left to deliver it.
    log_trace("event engine stopped, posted event dropped");
    event->remove_ref();
    return -1;
}

int Event_Engine_Reactor_Impl::enqueue(Event* event, Object* target, Event_Arg arg, Which which) {
    if (!event) return -1;
    // The queue owns this reference until dispatch_pending or a drop releases it.
    event->add_ref();
    event->set_target(target);
    event->set_arg(arg);
    if (which == FIRST)
        first_.push_back(event);
    else if (which == SECOND)
        second_.push_back(event);
    else
        insert_by_priority(event);
    // Outside the loop deliveries are synchronous, but never inside a dispatch
    // that is already under way.
    if (!dispatching_ && dispatch_depth_ == 0) dispatch_pending();
    return 0;
}

int Event_Engine_Reactor_Impl::queue_event(Event* event, Object* target, Event_Arg arg) {
    return enqueue(event, target, arg, PRIORITY);
}
int Event_Engine_Reactor_Impl::queue_event_first(Event* event, Object* target, Event_Arg arg) {
    return enqueue(event, target, arg, FIRST);
}
int Event_Engine_Reactor_Impl::queue_event_second(Event* event, Object* target, Event_Arg arg) {
    return enqueue(event, target, arg, SECOND);
}

void Event_Engine_Reactor_Impl::insert_by_priority(Event* event) {
    // Highest priority first; equal priorities in arrival order.
    auto it = priority_.end();
    while (it != priority_.begin() && (*(it - 1))->get_priority() < event->get_priority()) --it;
    priority_.insert(it, event);
}

Event* Event_Engine_Reactor_Impl::pop_next() {
    // first_ empties completely before second_ is read, and second_ before priority_.
    for (auto* q : {&first_, &second_, &priority_}) {
        if (!q->empty()) {
            Event* e = q->front();
            q->pop_front();
            return e;
        }
    }
    return nullptr;
}

void Event_Engine_Reactor_Impl::dispatch_pending() {
    // The depth counter stops enqueue from starting a nested dispatch while this one runs.
    ++dispatch_depth_;
    std::vector<Two_Keys_To_Handlers_Map::Basic_Hanlder_Info*> entries;
    while (Event* ev = pop_next()) {
        if (Object* target = ev->get_target()) {
            target->handle_event(ev, ev->get_arg());
        } else {
            // An untargeted event goes to a snapshot of the handlers for its type. Each snapshot
            // entry carries a reference that is released after use.
            handlers_->snapshot(0, ev->get_type().id(), entries);
            for (auto* info : entries) {
                // Skips entries marked removed by an earlier handler of this walk.
                if (Object* h = info->handler) {
                    Ref<Object> hold(h);
                    h->handle_event(ev, ev->get_arg());
                }
                info->remove_ref();
            }
            entries.clear();
        }
        // The target reference is dropped here even if something else keeps the event alive.
        ev->set_target(nullptr);
        ev->remove_ref();
    }
    --dispatch_depth_;
}

int Event_Engine_Reactor_Impl::handle_event(Event* event, Event_Arg) {
    int32_t type = event->get_type().id();
    if (type == reg_type_.id()) {
        // The casts rely on each engine type id being used only with its matching record struct.
        auto* e = static_cast<Event_Reg_Handler*>(event);
        handlers_->add_handler(0, e->handled_type.id(), e->handler, e->priority);
    } else if (type == rm_type_.id()) {
        auto* e = static_cast<Event_Rm_Handler*>(event);
        if (e->handler)
            handlers_->purge(0, e->handled_type.id(), e->handler);
        else
            handlers_->clear_cell(0, e->handled_type.id());
    } else if (type == rm_all_type_.id()) {
        auto* e = static_cast<Event_Rm_All_Handler*>(event);
        handlers_->purge_everywhere(e->handler);
        // Removing all registrations of a handler also drops every queued event aimed at it.
        drop_events_of(e->handler);
    } else if (type == stop_type_.id()) {
        handle_stop();
    }
    return 0;
}

void Event_Engine_Reactor_Impl::drop_events_of(Object* target) {
    for (auto* q : {&first_, &second_, &priority_}) {
        std::vector<Event*> dropped;
        for (auto it = q->begin(); it != q->end();) {
            if ((*it)->get_target() == target) {
                dropped.push_back(*it);
                it = q->erase(it);
            } else {
                ++it;
            }
        }
        // The releases come only after the queue walk, so the erase loop never sees changes that a
        // release could cause.
        for (Event* e : dropped) {
            e->set_target(nullptr);
            e->remove_ref();
        }
    }
}

void Event_Engine_Reactor_Impl::handle_stop() {
    if (watchdog_id_ != -1) {
        cancel_timer(watchdog_id_);
        watchdog_id_ = -1;
    }
    // Nothing posted before this point is lost: refuse new posts, then take
    // what is still in the channel.
    pipe_.close();
    std::deque<Event*> left;
    pipe_.take_all(left);
    for (Event* e : left) insert_by_priority(e);
    reactor_->remove_handle(pipe_.handle(), -1);

    // The stop hooks (the connection maintainer closes what it keeps) run before
    // the close set is told.
    std::vector<Engine_Stop_Hook*> hooks = stop_hooks_;
    for (Engine_Stop_Hook* hook : hooks) {
        if (std::find(stop_hooks_.begin(), stop_hooks_.end(), hook) == stop_hooks_.end()) continue;
        Ref<Engine_Stop_Hook> hold(hook);
        hook->on_engine_stop();
    }
    // Delivers what the hooks queued, plus the pipe leftovers, before any close handler runs.
    dispatch_pending();

    std::vector<Object*> order = close_order_;
    // The same copy-and-recheck pattern: each close handler is told in insertion order and then
    // removed.
    for (Object* obj : order) {
        if (!close_set_.count(obj)) continue;
        Ref<Object> hold(obj);
        obj->handle_close();
        remove_close_handler(obj);
    }
    close_set_.clear();
    close_order_.clear();

    reactor_->end_loop();
}

int Event_Engine_Reactor_Impl::handle_input(int handle) {
    // Other handles, and a pipe already closed, are ignored.
    if (handle != pipe_.handle() || pipe_.handle() == -1) return 0;
    std::deque<Event*> arrived;
    pipe_.take_all(arrived);
    for (Event* e : arrived) insert_by_priority(e);
    dispatch_pending();
    return 0;
}

void Event_Engine_Reactor_Impl::handle_cycle_end() {
    // Deliveries queued by I/O callbacks go out in the same cycle.
    if (pending_count()) dispatch_pending();
}

int32_t Event_Engine_Reactor_Impl::schedule_timer(Timer* timer, Basic_Event_Handler* handler, Event_Arg arg) {
    if (!timer) return -1;
    // The reactor reports timeouts to the engine, which forwards them to handler. The engine's own
    // reference is dropped on cancel, on completion, or in drop_all_timers.
    int32_t id = reactor_->schedule(this, timer, timer->get_first_delay(), timer->get_interval());
    timer->add_ref();
    timer->set_schedule(id, handler, arg);
    return id;
}

int Event_Engine_Reactor_Impl::cancel_timer(int32_t timer_id, Event_Arg* out_arg) {
    if (out_arg) *out_arg = 0;
    Timer* timer = nullptr;
    int rc = reactor_->cancel(timer_id, &timer);
    if (rc != 0 || !timer) return -1;
    if (out_arg) *out_arg = timer->get_arg();
    // When the timer being cancelled is firing right now, its reference is kept until
    // handle_timeout returns.
    if (timer_id == current_timer_)
        current_cancelled_ = true;
    else
        timer->remove_ref();
    return 0;
}

void Event_Engine_Reactor_Impl::cancel_timers_by_id(int32_t user_id) {
    std::vector<int32_t> ids;
    Timer_Queue& q = reactor_->timer_queue();
    q.rewind();
    while (Timer_Node* node = q.next()) {
        // Released nodes are nulled so that later walks skip them; cancel_list then takes them out
        // of the reactor.
        if (!node->timer || node->timer->get_user_id() != user_id) continue;
        ids.push_back(node->timer_id);
        if (node->timer_id == current_timer_) {
            current_cancelled_ = true;
        } else {
            node->timer->remove_ref();
            node->timer = nullptr;
        }
    }
    reactor_->cancel_list(ids);
}

void Event_Engine_Reactor_Impl::detach_handler(Object* obj) {
    if (!obj) return;
    std::vector<int32_t> ids;
    Timer_Queue& q = reactor_->timer_queue();
    q.rewind();
    auto* as_handler = static_cast<Basic_Event_Handler*>(obj);
    while (Timer_Node* node = q.next()) {
        if (!node->timer || node->timer->get_handler() != as_handler) continue;
        ids.push_back(node->timer_id);
        if (node->timer_id == current_timer_) {
            current_cancelled_ = true;
            node->timer->clear_handler();
        } else {
            node->timer->remove_ref();
            node->timer = nullptr;
        }
    }
    reactor_->cancel_list(ids);
    // The handler is marked removed everywhere at once. A queued event then purges its
    // registrations and queued events, and it leaves the close set.
    handlers_->mark_removed_everywhere(obj);
    auto* ev = new Event_Rm_All_Handler(rm_all_type_, obj);
    queue_event_first(ev, this, 0);
    ev->remove_ref();
    remove_close_handler(obj);
}

int Event_Engine_Reactor_Impl::handle_timeout(const Time_Value& now, Timer* timer) {
    if (!timer || !timer->get_handler()) return 0;
    timer->fired();
    int32_t id = timer->get_timer_id();
    // Recording the firing timer lets cancels made inside the callback defer the release to the
    // code below.
    current_timer_ = id;
    current_cancelled_ = false;
    {
        Basic_Event_Handler* handler = timer->get_handler();
        // The hold keeps the handler alive through its own callback.
        Ref<Object> hold(dynamic_cast<Object*>(handler));
        handler->on_timer(timer, now, timer->get_arg());
    }
    current_timer_ = -1;
    // A timer cancelled during its callback loses its reference now. A timer whose is_done()
    // reports completion is also removed from the reactor.
    if (current_cancelled_) {
        timer->remove_ref();
    } else if (timer->is_done()) {
        reactor_->cancel(id, nullptr);
        timer->remove_ref();
    }
    current_cancelled_ = false;
    // Events queued by the callback are delivered in the same turn.
    dispatch_pending();
    return 0;
}

int Event_Engine_Reactor_Impl::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (timer->get_user_id() != kWatchdogTimerId) return 0;
    // The system clock, not the cached time: the cache is what may be stale.
    int64_t now = Reactor_Poll_Impl::monotonic_ms();
    // The value 0 marks the first tick, which has no gap to measure. A gap over twice the period,
    // for example three periods, is logged as a freeze.
    if (last_watchdog_ms_ != 0 && now - last_watchdog_ms_ > 2 * kWatchdogPeriodMs) {
        log_trace("**********************************");
        log_trace("*  FREEZING LAST FOR %5u msec  *", unsigned(now - last_watchdog_ms_));
        log_trace("**********************************");
    }
    last_watchdog_ms_ = now;
    return 0;
}

void Event_Engine_Reactor_Impl::drop_all_timers() {
    Timer_Queue& q = reactor_->timer_queue();
    q.rewind();
    while (Timer_Node* node = q.next()) {
        if (node->timer) {
            node->timer->remove_ref();
            node->timer = nullptr;
        }
    }
    q.clear();
}

void Event_Engine_Reactor_Impl::drop_all_events() {
    for (auto* q : {&first_, &second_, &priority_}) {
        std::deque<Event*> left;
        left.swap(*q);
        for (Event* e : left) {
            e->set_target(nullptr);
            e->remove_ref();
        }
    }
}

namespace {
// Recursive: the last release may run destructors that release again.
std::recursive_mutex g_engine_lock;
Event_Engine* g_engine = nullptr;
}  // namespace

Event_Engine* create_event_engine() { return new Event_Engine_Reactor_Impl; }

Event_Engine* get_event_engine() {
    std::lock_guard guard(g_engine_lock);
    return g_engine;
}

Event_Engine* acquire_event_engine() {
    std::lock_guard guard(g_engine_lock);
    if (!g_engine) {
        // Only the call that creates the engine seeds the random generator from the current time;
        // later calls add a reference.
        tav::SeedRandom(unsigned(std::time(nullptr)));
        g_engine = create_event_engine();
    } else {
        P2F_ADD_REF(g_engine);
    }
    return g_engine;
}

void release_event_engine() {
    std::lock_guard guard(g_engine_lock);
    if (!g_engine) return;
    Event_Engine* e = g_engine;
    // When this release drops the last reference, the global is cleared as well, so the next
    // acquire builds a new engine.
    if (e->ref_count() == 1) g_engine = nullptr;
    P2F_RELEASE(e);
}

void destroy_event_engine() {
    std::lock_guard guard(g_engine_lock);
    if (!g_engine) return;
    Event_Engine* e = g_engine;
    // The global is cleared before destroy is called, whatever the reference count.
    g_engine = nullptr;
    e->destroy();
}

int32_t schedule_handler_timer(Basic_Event_Handler* handler, int32_t user_id, const Time_Value& first,
                               const Time_Value& interval, int32_t count) {
    Event_Engine* engine = get_event_engine();
    if (!engine) return -1;
    // Uses the shared engine and returns -1 when there is none; count is the number of firings.
    auto* timer = new Timer(first, interval, count, user_id);
    const int32_t id = engine->schedule_timer(timer, handler, 0);
    timer->remove_ref();
    return id;
}

void cancel_handler_timer(int32_t& id) {
    if (id == -1) return;
    if (Event_Engine* engine = get_event_engine()) engine->cancel_timer(id);
    // id is reset even when no engine exists, so repeated calls do nothing.
    id = -1;
}
