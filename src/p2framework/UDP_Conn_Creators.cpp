/*
 * Connection creators for UDP: one returns a bare Basic_UDP_Connection, and the other wraps one in
 * a Msg_Block_Connection.
 */
#include "src/p2framework/UDP_Conn_Creators.h"

#include "src/p2framework/Basic_UDP_Connection.h"
#include "src/p2framework/Msg_Block_Connection.h"

Connection* Basic_UDP_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                           Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    return P2F_NEW(Basic_UDP_Connection, info, domain, engine, dispatcher);
}

// The inner connection gets the default domain and the wrapper gets the requested one. The
// creator's own reference to the inner connection is dropped once the wrapper has been given it.
Connection* Basic_UDP_Msg_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                               Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    auto* basic = P2F_NEW(Basic_UDP_Connection, info, Net_Domain::default_domain(), engine, dispatcher);
    Connection* outer = P2F_NEW(Msg_Block_Connection, TRANSPORT_BASIC_UDP, basic, domain, engine, dispatcher);
    basic->remove_ref();
    return outer;
}
