/*
 * Event type ids come from one allocator of this library copy, guarded by a mutex because types
 * may be made on any thread. Events hold a counted reference on their target. A posted event's
 * last release does not destroy it but hands it to its engine's channel.
 */
#include "net/core/Event.h"

#include <mutex>

#include "net/core/Event_Engine.h"

namespace {
// Event-type ids of this library copy; types may be made on any thread.
std::mutex& type_lock() {
    static std::mutex m;
    return m;
}
Local_ID_Allocator<int32_t>& type_ids() {
    static Local_ID_Allocator<int32_t> a;
    return a;
}
}  // namespace

const Net_Domain& Net_Domain::default_domain() {
    static const Net_Domain d(0);
    return d;
}

const Net_Domain& Net_Domain::peer_domain() {
    static const Net_Domain d(1);
    return d;
}

// Only a default-constructed type owns its id; copies share that id and never release it.
Event_Type::Event_Type() : owns_(true) {
    auto& ids = type_ids();
    std::lock_guard guard(type_lock());
    id_ = ids.allocate();
}

Event_Type::~Event_Type() {
    if (!owns_) return;
    auto& ids = type_ids();
    std::lock_guard guard(type_lock());
    ids.release(id_);
}

Event::Event(const Event_Type& type, int priority)
    : type_(type),
      priority_(int8_t(priority > kMaxPriority ? kMaxPriority : (priority < kMinPriority ? kMinPriority : priority))) {}

Event::~Event() { P2F_RELEASE(target_); }

void Event::set_target(Object* target) {
    if (target == target_) return;
    // The new target gains its reference before the old one is released, and the same target
    // returns early, so setting the current target never drops it.
    if (target) P2F_ADD_REF(target);
    Object* old = target_;
    target_ = target;
    P2F_RELEASE(old);
}

void Event::remove_ref() {
    if (posted_ && ref_count() == 1) {
        // The reference travels with the event into the engine's channel.
        Event_Engine* engine = engine_;
        // Clearing the posted mark first means the engine's later release of this reference takes
        // the ordinary path and destroys the event.
        mark_posted(nullptr, false);
        engine->post_event(this);
        return;
    }
    Object::remove_ref();
}

const Event_Type& Event_UDP_Local_Disonn::type() {
    static const Event_Type t;
    return t;
}
