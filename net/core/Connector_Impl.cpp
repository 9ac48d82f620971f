/*
 * A concrete connector keeps a counted reference on its creator for as long as it lives. It also
 * gets two event types and a helper that queues notices of those types to itself through the
 * engine.
 */
#include "net/core/Connector_Impl.h"

#include "net/core/Event_Engine.h"

Connector_Impl::Connector_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                               Connection_Creator* creator)
    : Connector(domain, engine, dispatcher), creator_(creator) {
    if (creator_) P2F_ADD_REF(creator_);
}

Connector_Impl::~Connector_Impl() { P2F_RELEASE(creator_); }

const Event_Type& Connector_Impl::cancelled_type() {
    // Each function-local static is built once, so each of the two types allocates its own
    // distinct id.
    static const Event_Type t;
    return t;
}

const Event_Type& Connector_Impl::failed_type() {
    static const Event_Type t;
    return t;
}

void Connector_Impl::queue_notice(const Event_Type& type, bool first) {
    auto* ev = new Event(type);
    if (first)
        get_engine()->queue_event_first(ev, this, 0);
    else
        get_engine()->queue_event(ev, this, 0);
    // The engine's queue holds its own reference, so this creator reference is dropped straight
    // away.
    ev->remove_ref();
}
