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
