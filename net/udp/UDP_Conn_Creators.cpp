/*
 * Builds UDP connection stacks by layering. Each creator builds the layer below in the default
 * domain, wraps it in its own layer in the caller's domain, and drops its own reference to the
 * lower layer after wrapping it. Reliable messages sit on reliable packs, which sit on typed
 * messages over a basic UDP connection. The factory functions pick a creator by kind, or fall back
 * to basic UDP, and build acceptors and connectors around that creator.
 */
#include "net/udp/UDP_Conn_Creators.h"

#include "net/core/Msg_Block_Connection.h"
#include "net/udp/Basic_UDP_Connection.h"
#include "net/udp/UDP_Acceptor.h"
#include "net/udp/UDP_Connector.h"
#include "net/udp/UDP_Reliable_Pack_Connection.h"

Connection* Basic_UDP_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                           Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    return P2F_NEW(Basic_UDP_Connection, info, domain, engine, dispatcher);
}

Connection* Basic_UDP_Msg_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                               Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    // Only the outer message layer takes the caller's domain; the basic connection below always
    // uses the default domain.
    auto* basic = P2F_NEW(Basic_UDP_Connection, info, Net_Domain::default_domain(), engine, dispatcher);
    Connection* outer = P2F_NEW(Msg_Block_Connection, TRANSPORT_BASIC_UDP, basic, domain, engine, dispatcher);
    // The creator's reference to the basic connection is dropped once it is wrapped; the caller
    // receives only the outer layer.
    basic->remove_ref();
    return outer;
}

Connection* UDP_Reliable_Pack_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                                   Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    // The lower creator lives on the stack; only the connection it returns outlives this call.
    Basic_UDP_Msg_Conn_Creator lower_creator;
    Connection* msgs = lower_creator.create(info, Net_Domain::default_domain(), engine, dispatcher);
    // If the lower layers cannot be built, null is returned without building the reliable layer.
    if (!msgs) return nullptr;
    Connection* outer = P2F_NEW(UDP_Reliable_Pack_Connection, static_cast<Msg_Connection*>(msgs), domain, engine,
                                dispatcher);
    msgs->remove_ref();
    return outer;
}

Connection* UDP_Reliable_Msg_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                                  Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    UDP_Reliable_Pack_Conn_Creator lower_creator;
    Connection* packs = lower_creator.create(info, Net_Domain::default_domain(), engine, dispatcher);
    if (!packs) return nullptr;
    // The cast holds because the pack creator returns either a UDP_Reliable_Pack_Connection or
    // null, and null was handled above.
    Connection* outer = P2F_NEW(Msg_Block_Connection, TRANSPORT_RELIABLE_UDP_MSGS, static_cast<Block_Connection*>(packs),
                                domain, engine, dispatcher);
    packs->remove_ref();
    return outer;
}

// Any other kind, including the basic UDP kinds, gives null.
Connection_Creator* create_reliable_udp_creator(int kind) {
    if (kind == TRANSPORT_RELIABLE_UDP) return P2F_NEW(UDP_Reliable_Pack_Conn_Creator);
    if (kind == TRANSPORT_RELIABLE_UDP_MSGS) return P2F_NEW(UDP_Reliable_Msg_Conn_Creator);
    return nullptr;
}

Acceptor* create_udp_acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                              Connection_Creator* creator) {
    // Ref(creator) holds the caller's creator for the call, while adopt takes over the new default
    // creator's only reference. Either way c releases its hold on return, so the creator outlives
    // this call only if the acceptor keeps a reference of its own.
    Ref<Connection_Creator> c = creator ? Ref<Connection_Creator>(creator)
                                        : Ref<Connection_Creator>::adopt(P2F_NEW(Basic_UDP_Conn_Creator));
    return P2F_NEW(UDP_Acceptor, domain, engine, dispatcher, c.get());
}

Connector* create_udp_connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                                Connection_Creator* creator) {
    // Same creator handling as for the acceptor.
    Ref<Connection_Creator> c = creator ? Ref<Connection_Creator>(creator)
                                        : Ref<Connection_Creator>::adopt(P2F_NEW(Basic_UDP_Conn_Creator));
    return P2F_NEW(UDP_Connector, domain, engine, dispatcher, c.get());
}
