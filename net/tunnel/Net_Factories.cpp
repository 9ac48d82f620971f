#include "net/tunnel/Net_Factories.h"

#include "net/tcp/TCP_Acceptor_Reactor_Impl.h"
#include "net/tcp/TCP_Conn_Creators.h"
#include "net/tcp/TCP_Connector_Reactor_Impl.h"
#include "net/udp/UDP_Acceptor.h"
#include "net/udp/UDP_Conn_Creators.h"
#include "net/udp/UDP_Connector.h"

namespace {
// The creator of a TCP transport kind (0..3), or null.
Connection_Creator* tcp_creator(int kind) {
    switch (kind) {
    case TRANSPORT_TCP_STREAM:
        return P2F_NEW(TCP_Strm_Conn_Creator);
    case TRANSPORT_STREAM_EX:
        return P2F_NEW(TCP_Stream_Connection_Ex_Creator);
    case TRANSPORT_STREAM_BLOCKS:
        return P2F_NEW(TCP_Blk_Conn_Creator);
    case TRANSPORT_STREAM_MSGS:
        return P2F_NEW(TCP_Msg_Blk_Conn_Creator);
    default:
        return nullptr;
    }
}

// The creator of a reliable UDP kind (4, 5), or null.
Connection_Creator* udp_creator(int kind) {
    if (kind == TRANSPORT_RELIABLE_UDP) return P2F_NEW(UDP_Reliable_Pack_Conn_Creator);
    if (kind == TRANSPORT_RELIABLE_UDP_MSGS) return P2F_NEW(UDP_Reliable_Msg_Conn_Creator);
    return nullptr;
}
}  // namespace

Connector* create_tcp_connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                                Connection_Creator* creator) {
    Ref<Connection_Creator> c = creator ? Ref<Connection_Creator>(creator)
                                        : Ref<Connection_Creator>::adopt(P2F_NEW(TCP_Strm_Conn_Creator));
    return P2F_NEW(TCP_Connector_Reactor_Impl, domain, engine, dispatcher, c.get());
}

Acceptor* create_tcp_acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                              Connection_Creator* creator) {
    Ref<Connection_Creator> c = creator ? Ref<Connection_Creator>(creator)
                                        : Ref<Connection_Creator>::adopt(P2F_NEW(TCP_Strm_Conn_Creator));
    return P2F_NEW(TCP_Acceptor_Reactor_Impl, domain, engine, dispatcher, c.get());
}

Connector* create_connector(int kind, const Net_Domain& domain, Event_Engine* engine,
                            Net_Event_Dispatcher* dispatcher) {
    if (Ref<Connection_Creator> u = Ref<Connection_Creator>::adopt(udp_creator(kind)))
        return create_udp_connector(domain, engine, dispatcher, u.get());
    Ref<Connection_Creator> c = Ref<Connection_Creator>::adopt(tcp_creator(kind));
    if (!c) return nullptr;
    return create_tcp_connector(domain, engine, dispatcher, c.get());
}

Acceptor* create_acceptor(int kind, const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    if (Ref<Connection_Creator> u = Ref<Connection_Creator>::adopt(udp_creator(kind)))
        return create_udp_acceptor(domain, engine, dispatcher, u.get());
    Ref<Connection_Creator> c = Ref<Connection_Creator>::adopt(tcp_creator(kind));
    if (!c) return nullptr;
    return create_tcp_acceptor(domain, engine, dispatcher, c.get());
}

Acceptor* create_udp_acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                              Connection_Creator* creator) {
    Ref<Connection_Creator> c = creator ? Ref<Connection_Creator>(creator)
                                        : Ref<Connection_Creator>::adopt(P2F_NEW(Basic_UDP_Conn_Creator));
    return P2F_NEW(UDP_Acceptor, domain, engine, dispatcher, c.get());
}

Connector* create_udp_connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                                Connection_Creator* creator) {
    Ref<Connection_Creator> c = creator ? Ref<Connection_Creator>(creator)
                                        : Ref<Connection_Creator>::adopt(P2F_NEW(Basic_UDP_Conn_Creator));
    return P2F_NEW(UDP_Connector, domain, engine, dispatcher, c.get());
}
