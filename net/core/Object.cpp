/*
 * Implements the reference-counted root object and the default no-op callbacks. Each Object takes
 * the next process-wide number and bumps a live counter when constructed. release deletes it when
 * it drops the last reference, while destroy_now deletes it regardless. The trace functions wrap
 * add_ref and remove_ref, store the creator's source position, and log each step while the
 * object's trace switch is on.
 */
#include "net/core/Object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

#include "net/core/Trace.h"

// The defaults do nothing and return 0, so a subclass overrides only the callbacks it needs.
int Basic_Event_Handler::handle_event(Event*, Event_Arg) { return 0; }
int Basic_Event_Handler::on_timer(Timer*, const Time_Value&, Event_Arg) { return 0; }
void Basic_Event_Handler::handle_close() {}

int Basic_Net_Handler::on_new_conn(Acceptor*, Connection*) { return 0; }
int Basic_Net_Handler::on_conn_cfm(Connector*, bool, Connection*) { return 0; }
int Basic_Net_Handler::on_recv_dgram(Net_Object*, Data_Block*, INet_Addr*, uint8_t) { return 0; }
int Basic_Net_Handler::on_recv_msg(Connection*, Data_Block*, uint8_t) { return 0; }
int Basic_Net_Handler::on_recv_msg_blocks(Connection*, Data_Block**, int, int, uint8_t) { return 0; }
int Basic_Net_Handler::on_sent(Connection*, Data_Block**, int, int, uint8_t) { return 0; }
int Basic_Net_Handler::on_disconn(Connection*, int) { return 0; }

namespace {
// Ids start at 1 and are never reused; objects may be made on any thread.
std::atomic<int32_t> g_next_object_id{1};
std::atomic<uint32_t> g_live_objects{0};
}  // namespace

// Relaxed atomics are enough here: they give each object a distinct number and order nothing else.
Object::Object() : object_id_(g_next_object_id.fetch_add(1, std::memory_order_relaxed)) {
    g_live_objects.fetch_add(1, std::memory_order_relaxed);
}

Object::~Object() { g_live_objects.fetch_sub(1, std::memory_order_relaxed); }

void Object::destroy_now() {
    dead_ = true;
    delete this;
}

uint32_t Object::retain() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t Object::release() {
    // acq_rel makes the deleting thread see writes other threads made before their release. For
    // example, a count of 2 returns 1, and a count of 1 deletes the object and returns 0.
    uint32_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        dead_ = true;
        delete this;
        return 0;
    }
    return before - 1;
}

const char* Object::class_name() const {
    // One demangled copy per type, kept for the life of the library copy.
    thread_local std::string last;
    const char* mangled = typeid(*this).name();
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence free; on a nonzero status the mangled name
    // is kept. The returned pointer stays valid until the next call on the same thread.
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    last = (status == 0 && plain) ? plain : mangled;
    std::free(plain);
    return last.c_str();
}

uint32_t global_object_count() { return g_live_objects.load(std::memory_order_relaxed); }

void trace_new_object(Object* obj, const char* file, unsigned line) {
    if (!obj) return;
    obj->set_origin(file, line);
    if (obj->trace_enabled())
        log_object_trace("NEW OBJ \"%s\", id %d, ptr %p, ref cnt %u, at %s:%u", obj->class_name(),
                         obj->get_object_id(), static_cast<void*>(obj), obj->ref_count(),
                         trace_base_name(file), line);
}

void trace_add_ref(Object* obj, const char* file, unsigned line) {
    if (!obj) return;
    obj->add_ref();
    if (obj->trace_enabled())
        log_object_trace("NEW REF \"%s\", id %d, ptr %p, ref cnt %u, at %s:%u", obj->class_name(),
                         obj->get_object_id(), static_cast<void*>(obj), obj->ref_count(),
                         trace_base_name(file), line);
}

void trace_remove_ref(Object* obj, const char* file, unsigned line) {
    if (!obj) return;
    if (obj->trace_enabled()) {
        // The logged count is count - 1 and is taken before remove_ref, because that call may
        // delete the object; a count of 1 means it will.
        uint32_t count = obj->ref_count();
        log_object_trace("DEL REF \"%s\", id %d, ptr %p, ref cnt %u, at %s:%u", obj->class_name(),
                         obj->get_object_id(), static_cast<void*>(obj), count - 1, trace_base_name(file),
                         line);
        if (count == 1)
            log_object_trace("DEL OBJ \"%s\", id %d, ptr %p", obj->class_name(), obj->get_object_id(),
                             static_cast<void*>(obj));
    }
    obj->remove_ref();
}
