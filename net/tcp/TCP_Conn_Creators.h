#pragma once
// The creators of the four TCP stacks: a bare stream (kind 0), an extended
// stream (1), blocks (2) and typed messages (3). Inner layers of the block and
// message stacks live in the default domain, the outermost in the caller's.
#include "net/core/Connection.h"

class TCP_Strm_Conn_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

class TCP_Stream_Connection_Ex_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

class TCP_Blk_Conn_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

class TCP_Msg_Blk_Conn_Creator : public Connection_Creator {
public:
    Connection* create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher) override;
};

// The creator of a TCP transport kind (0..3), or null; one reference owned by the caller.
Connection_Creator* create_tcp_creator(int kind);

// Connectors and acceptors over TCP. Each returns a new object with one reference owned
// by the caller. A null engine or dispatcher means the process-wide one; a null creator
// builds bare TCP streams.
Connector* create_tcp_connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                                Connection_Creator* creator);
Acceptor* create_tcp_acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                              Connection_Creator* creator);
