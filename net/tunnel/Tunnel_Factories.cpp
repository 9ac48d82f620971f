/*
 * Maps a tunnel kind to a connection creator and the connector that uses it. The three stream
 * kinds put HTTPS tunnel creators inside an HTTPS_Tunnel_Connector, while the HTTP tunnel kind has
 * its own connector and creator. Each creator is adopted into a Ref, so the factory's creation
 * reference is released on return.
 */
#include "net/tunnel/Tunnel_Factories.h"

#include "net/tunnel/HTTPS_Tunnel_Connector.h"
#include "net/tunnel/HTTP_Tunnel_Acceptor.h"
#include "net/tunnel/HTTP_Tunnel_Connection.h"
#include "net/tunnel/HTTP_Tunnel_Connector.h"
#include "net/tunnel/Net_Factories.h"

Connector* create_tunnel_connector(int tunnel_kind, const INet_Addr* proxy, const char* credentials,
                                   const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    Ref<Connection_Creator> creator;
    switch (tunnel_kind) {
    case TRANSPORT_STREAM_EX:
        creator = Ref<Connection_Creator>::adopt(P2F_NEW(HTTPS_Tunnel_Strm_Conn_Ex_Creator));
        break;
    case TRANSPORT_STREAM_BLOCKS:
        creator = Ref<Connection_Creator>::adopt(P2F_NEW(HTTPS_Tunnel_Blk_Conn_Creator));
        break;
    case TRANSPORT_STREAM_MSGS:
        creator = Ref<Connection_Creator>::adopt(P2F_NEW(HTTPS_Tunnel_Msg_Blk_Conn_Creator));
        break;
    case TRANSPORT_HTTP_TUNNEL: {
        creator = Ref<Connection_Creator>::adopt(P2F_NEW(HTTP_Tunnel_Strm_Conn_Creator));
        // Returns from inside the switch because this kind needs a different connector class; the
        // other kinds break to the shared return below.
        return P2F_NEW(HTTP_Tunnel_Connector, proxy, credentials, domain, engine, dispatcher, creator.get());
    }
    default:
        return nullptr;
    }
    return P2F_NEW(HTTPS_Tunnel_Connector, proxy, credentials, domain, engine, dispatcher, creator.get());
}

Acceptor* create_tunnel_acceptor(int tunnel_kind, const Net_Domain& domain, Event_Engine* engine,
                                 Net_Event_Dispatcher* dispatcher) {
    // Relies on the HTTPS tunnel kinds forming a contiguous range that create_acceptor also
    // accepts.
    if (tunnel_kind >= TRANSPORT_STREAM_EX && tunnel_kind <= TRANSPORT_STREAM_MSGS)
        return create_acceptor(tunnel_kind, domain, engine, dispatcher);
    if (tunnel_kind == TRANSPORT_HTTP_TUNNEL) {
        Ref<Connection_Creator> creator = Ref<Connection_Creator>::adopt(P2F_NEW(HTTP_Tunnel_Strm_Conn_Creator));
        return P2F_NEW(HTTP_Tunnel_Acceptor, domain, engine, dispatcher, creator.get());
    }
    // Any other kind gives null, as in the connector factory's default case.
    return nullptr;
}
