/*
 * Keeps three maps, keyed by connection id, of basic UDP, TCP stream and reliable UDP connections,
 * and drives them with two repeating engine timers that the constructor starts and the destructor
 * cancels. The 5-second count timer runs count_pass, which traces counts, sends keep-alive probes
 * and closes basic UDP connections that received nothing for kIdlePasses passes. The 100 ms tick
 * timer calls tick on each reliable UDP connection. As the engine's stop hook, close_all
 * disconnects every basic UDP and TCP entry. One shared instance is handed out through acquire,
 * release, destroy and get under a recursive mutex.
 */
#include "net/core/Connection_Maintainer.h"

#include <mutex>

#include "net/core/Connection.h"
#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

namespace {
// Both the first delay and the interval are period_ms, and user_id lets on_timer tell the two
// timers apart. schedule_timer takes its own reference on the timer, so dropping ours leaves the
// engine as the only owner.
int32_t schedule_repeating(Event_Engine* engine, Basic_Event_Handler* handler, int64_t period_ms, int32_t user_id) {
    auto* timer = new Timer(Time_Value::from_msec(period_ms), Time_Value::from_msec(period_ms), user_id);
    int32_t id = engine->schedule_timer(timer, handler, 0);
    timer->remove_ref();
    return id;
}
}  // namespace

Connection_Maintainer::Connection_Maintainer(Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : engine_(engine->self()), dispatcher_(dispatcher ? dispatcher->self() : nullptr) {
    // Reserving buckets for 50 entries per map avoids rehashing while the first connections
    // register.
    basic_udp_.reserve(50);
    tcp_.reserve(50);
    reliable_udp_.reserve(50);
    // The ids are kept so the destructor can cancel both timers; -1 means no timer was scheduled.
    count_timer_ = schedule_repeating(engine_, this, kCountPeriodMs, kCountTimerId);
    tick_timer_ = schedule_repeating(engine_, this, kTickPeriodMs, kTickTimerId);
    // The engine's handle_stop calls on_engine_stop, and through it close_all, on each registered
    // hook. add_stop_hook refuses a duplicate with -1, and that result is ignored here.
    engine_->add_stop_hook(this);
}

Connection_Maintainer::~Connection_Maintainer() {
    // The hook is removed first, so an engine stop after this point cannot call into a
    // half-destroyed maintainer.
    engine_->remove_stop_hook(this);
    if (count_timer_ != -1) engine_->cancel_timer(count_timer_);
    if (tick_timer_ != -1) engine_->cancel_timer(tick_timer_);
}

int Connection_Maintainer::add_basic_udp(Maintained_Basic_UDP* conn) {
    // A second registration with the same connection id silently replaces the earlier pointer;
    // every add returns 0.
    basic_udp_[conn->maintained_connection()->get_id()] = conn;
    return 0;
}

int Connection_Maintainer::add_tcp_stream(Connection* conn) {
    tcp_[conn->get_id()] = conn;
    return 0;
}

int Connection_Maintainer::add_reliable_udp(Maintained_Reliable_UDP* conn) {
    reliable_udp_[conn->maintained_connection()->get_id()] = conn;
    return 0;
}

void Connection_Maintainer::remove_basic_udp(Maintained_Basic_UDP* conn) {
    auto it = basic_udp_.find(conn->maintained_connection()->get_id());
    // The entry is erased only when the stored pointer is this one, so a late remove from an old
    // connection leaves a newer registration under the same id alone.
    if (it != basic_udp_.end() && it->second == conn) basic_udp_.erase(it);
}

void Connection_Maintainer::remove_tcp_stream(Connection* conn) {
    auto it = tcp_.find(conn->get_id());
    if (it != tcp_.end() && it->second == conn) tcp_.erase(it);
}

void Connection_Maintainer::remove_reliable_udp(Maintained_Reliable_UDP* conn) {
    auto it = reliable_udp_.find(conn->maintained_connection()->get_id());
    if (it != reliable_udp_.end() && it->second == conn) reliable_udp_.erase(it);
}

void Connection_Maintainer::count_pass() {
    log_trace("total connection cnt %u, basic udp conn cnt %u, reliable udp conn cnt %u, global obj cnt %u",
              unsigned(Connection::live_count()), unsigned(basic_udp_.size()), unsigned(reliable_udp_.size()),
              unsigned(global_object_count()));
    // Each entry holds a reference: an earlier on_disconn may release a later connection.
    std::vector<Ref<Connection>> close_list;
    // A pass with received traffic resets the idle count; otherwise the count grows. With no
    // traffic at all, idle_passes goes 1, 2, 3 over three 5 s passes, and on the third (about 15
    // s) the entry is erased and queued for closing.
    for (auto it = basic_udp_.begin(); it != basic_udp_.end();) {
        Maintained_Basic_UDP* conn = it->second;
        Maintained_UDP_Flags& f = conn->maintainer_flags();
        if (f.received) {
            f.idle_passes = 0;
        } else if (++f.idle_passes >= kIdlePasses) {
            close_list.emplace_back(conn->maintained_connection());
            it = basic_udp_.erase(it);
            continue;
        }
        // Non-passive connections send a probe when either direction was quiet in the last window;
        // both flags are then cleared to open the next window.
        if (!f.passive && (!f.received || !f.sent)) conn->send_probe();
        f.received = f.sent = false;
        ++it;
    }
    // The closes run only after the walk is finished and the entries are erased, so on_disconn
    // callbacks that add or remove entries cannot invalidate the iterator.
    for (auto& conn : close_list) conn->on_disconn(nullptr, DISCONN_ERROR);
}

int Connection_Maintainer::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer) return 0;
    if (timer->get_user_id() == kCountTimerId) {
        // The hold keeps the maintainer alive while callbacks release references, possibly
        // including the last one.
        Ref<Object> hold(this);
        count_pass();
    } else if (timer->get_user_id() == kTickTimerId) {
        Ref<Object> hold(this);
        Time_Value now = engine_->get_time();
        // Each connection is snapshotted with a reference and then looked up again, with the
        // pointer compared, before it ticks. A tick that closes or removes other entries therefore
        // neither invalidates the walk nor reaches a connection that is no longer registered.
        std::vector<std::pair<Ref<Connection>, Maintained_Reliable_UDP*>> list;
        list.reserve(reliable_udp_.size());
        for (auto& [id, conn] : reliable_udp_) list.emplace_back(Ref<Connection>(conn->maintained_connection()), conn);
        for (auto& [ref, conn] : list) {
            auto it = reliable_udp_.find(ref->get_id());
            if (it != reliable_udp_.end() && it->second == conn) conn->tick(now);
        }
    }
    return 0;
}

void Connection_Maintainer::close_all() {
    Ref<Object> hold(this);
    // Each entry is erased before its on_disconn and begin() is read again each round, so entries
    // that callbacks add or remove are still handled. Reliable UDP entries are not touched.
    while (!basic_udp_.empty()) {
        auto it = basic_udp_.begin();
        Ref<Connection> conn(it->second->maintained_connection());
        basic_udp_.erase(it);
        conn->on_disconn(nullptr, DISCONN_ERROR);
    }
    while (!tcp_.empty()) {
        auto it = tcp_.begin();
        Ref<Connection> conn(it->second);
        tcp_.erase(it);
        conn->on_disconn(nullptr, DISCONN_ERROR);
    }
}

namespace {
std::recursive_mutex g_maintainer_lock;
Connection_Maintainer* g_maintainer = nullptr;
// Acquisitions not yet released; other references (a caller's hold) do not
// keep the pointer once the last acquirer is gone.
int g_acquired = 0;
}  // namespace

// Only the first call uses engine and dispatcher to build the maintainer; later calls ignore them
// and add a reference.
Connection_Maintainer* acquire_connection_maintainer(Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    std::lock_guard guard(g_maintainer_lock);
    if (!g_maintainer) {
        g_maintainer = P2F_NEW(Connection_Maintainer, engine, dispatcher);
        g_acquired = 1;
    } else {
        P2F_ADD_REF(g_maintainer);
        ++g_acquired;
    }
    return g_maintainer;
}

void release_connection_maintainer() {
    std::lock_guard guard(g_maintainer_lock);
    if (!g_maintainer) return;
    Connection_Maintainer* m = g_maintainer;
    // Example: after two acquires, g_acquired goes 2→1→0 over two releases, and the global is
    // cleared on the second. From then on get returns null, even if other holds keep the object
    // alive. A release with no maintainer does nothing.
    if (--g_acquired <= 0) g_maintainer = nullptr;
    P2F_RELEASE(m);
}

// Clears the global pointer and the count, then calls destroy_now on the object, whatever the
// number of outstanding acquisitions.
void destroy_connection_maintainer() {
    std::lock_guard guard(g_maintainer_lock);
    if (!g_maintainer) return;
    Connection_Maintainer* m = g_maintainer;
    g_maintainer = nullptr;
    g_acquired = 0;
    m->destroy_now();
}

// Returns the current pointer without adding a reference; it is null before the first acquire and
// after the last release.
Connection_Maintainer* get_connection_maintainer() {
    std::lock_guard guard(g_maintainer_lock);
    return g_maintainer;
}
