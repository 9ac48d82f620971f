#include "net/core/Connector_Impl.h"

Connector_Impl::Connector_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                               Connection_Creator* creator)
    : Connector(domain, engine, dispatcher), creator_(creator) {
    if (creator_) P2F_ADD_REF(creator_);
}

Connector_Impl::~Connector_Impl() { P2F_RELEASE(creator_); }
