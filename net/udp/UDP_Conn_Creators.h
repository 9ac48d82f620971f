#pragma once
// The creators of the basic UDP stacks: a bare basic UDP connection (kind -1)
// and typed messages over one (kind -1, the message layer in the caller's
// domain, the connection below in the default domain).
#include "net/core/Connection.h"

class Basic_UDP_Conn_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

class Basic_UDP_Msg_Conn_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

// Reliable UDP packs (kind 4): the reliable layer in the caller's domain over
// typed messages over a basic UDP connection, both in the default domain.
class UDP_Reliable_Pack_Conn_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

// Reliable UDP messages (kind 5): typed messages over reliable UDP packs.
class UDP_Reliable_Msg_Conn_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

// The creator of a reliable UDP kind (4, 5), or null; one reference owned by the caller.
Connection_Creator* create_reliable_udp_creator(int kind);

// The UDP acceptor and connector. Each returns a new object with one reference owned by
// the caller. A null engine or dispatcher means the process-wide one; a null creator
// builds basic UDP connections.
Acceptor* create_udp_acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                              Connection_Creator* creator);
Connector* create_udp_connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                                Connection_Creator* creator);
