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
    // The notices a connector queues to itself, so that the confirmation of a cancel
    // or of an early failure never comes from inside the call that caused it.
    static const Event_Type& cancelled_type();
    static const Event_Type& failed_type();
    // Queues an event of `type` to this connector: on local queue 0, ahead of the
    // priority list, or with `first` false on the priority list.
    void queue_notice(const Event_Type& type, bool first = true);

    Connection_Creator* creator_;
    int32_t connector_state_ = CONNECTOR_IDLE;
};
