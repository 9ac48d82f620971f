#pragma once
// The common part of the concrete connectors: the creator that builds the
// connection stack once the transport is up, and the connector state.
#include "net/core/Connection.h"

enum Connector_State { CONNECTOR_IDLE = 0, CONNECTOR_CONNECTING = 1, CONNECTOR_FINISHED = 2 };

class Connector_Impl : public Connector {
public:
    Connector_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                   Connection_Creator* creator);
    ~Connector_Impl() override;

    Connection_Creator* get_creator() const { return creator_; }
    int get_state() const { return connector_state_; }

protected:
    Connection_Creator* creator_;
    int32_t connector_state_ = CONNECTOR_IDLE;
};
