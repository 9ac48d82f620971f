/*
 * Binds each network object to an engine and a dispatcher and, for Net_Object, to a dispatcher id
 * in its domain. An engine or dispatcher passed in gets a traced extra reference that the
 * destructor drops. A null one means the process-wide instance is acquired and later released, and
 * the shared flags remember which path was taken.
 */
#include "net/core/Net_Object.h"

#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

Basic_Net_Object::Basic_Net_Object(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : domain_(domain), engine_shared_(engine == nullptr), dispatcher_shared_(dispatcher == nullptr) {
    if (engine) {
        engine_ = engine->self();
        P2F_ADD_REF(engine_);
    } else {
        engine_ = acquire_event_engine();
    }
    if (dispatcher) {
        dispatcher_ = dispatcher->self();
        P2F_ADD_REF(dispatcher_);
    } else {
        dispatcher_ = acquire_net_event_dispatcher();
    }
}

Basic_Net_Object::~Basic_Net_Object() {
    if (engine_shared_)
        release_event_engine();
    else
        P2F_RELEASE(engine_);
    if (dispatcher_shared_)
        release_net_event_dispatcher();
    else
        P2F_RELEASE(dispatcher_);
}

void release_net_object(Basic_Net_Object* obj, const char* file, unsigned line) {
    // A null object or a second call does nothing, so the open reference is dropped at most once.
    if (!obj || obj->closed_) return;
    obj->closed_ = true;
    trace_remove_ref(obj, file, line);
}

Net_Object::Net_Object(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Basic_Net_Object(domain, engine, dispatcher) {
    id_ = get_dispatcher()->allocate_id();
    get_dispatcher()->bind_id(id_, domain);
}

Net_Object::~Net_Object() {
    if (id_ != -1) {
        get_dispatcher()->recycle_id(id_);
        get_dispatcher()->release_id(id_);
        id_ = -1;
    }
}
