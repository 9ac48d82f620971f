/*
 * Builds TCP connection stacks by wrapping a bare reactor-driven TCP stream connection in further
 * layers, and makes TCP connectors and acceptors that build their connections with these creators.
 * Each create call builds the innermost layer first, wraps it, then drops the reference it got for
 * that inner layer, so the caller gets back only the outermost object. The block and message
 * stacks build their inner layers in the default domain and only the outermost layer in the
 * caller's domain. create_tcp_creator maps a transport kind number to one of the four creators.
 */
#include "net/tcp/TCP_Conn_Creators.h"

#include "net/core/Msg_Block_Connection.h"
#include "net/core/Stream_Block_Connection.h"
#include "net/core/Stream_Connection_Ex_Impl.h"
#include "net/tcp/TCP_Acceptor_Reactor_Impl.h"
#include "net/tcp/TCP_Connector_Reactor_Impl.h"
#include "net/tcp/TCP_Stream_Connection_Reactor_Impl.h"

namespace {
// Builds the inner stack with a temporary creator of the row below.
template <class Inner>
Connection* inner_stack(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                        Net_Event_Dispatcher* dispatcher) {
    // The creator lives only for this call: it is made, used once, and its only reference from
    // P2F_NEW is dropped before the built connection is returned.
    auto* creator = P2F_NEW(Inner);
    Connection* conn = creator->create(info, domain, engine, dispatcher);
    creator->remove_ref();
    return conn;
}
}  // namespace

Connection* TCP_Strm_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                          Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    return P2F_NEW(TCP_Stream_Connection_Reactor_Impl, info, domain, engine, dispatcher);
}

Connection* TCP_Stream_Connection_Ex_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                                     Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    // The bare stream is built in the caller's domain here, unlike the block and message stacks,
    // which build their inner layers in the default domain.
    Connection* tcp = inner_stack<TCP_Strm_Conn_Creator>(info, domain, engine, dispatcher);
    Connection* outer = P2F_NEW(Stream_Connection_Ex_Impl, TRANSPORT_STREAM_EX, tcp, domain, engine, dispatcher);
    // Drops the reference this function got from the inner creator; from here the extended layer
    // is what holds on to the bare stream.
    tcp->remove_ref();
    return outer;
}

Connection* TCP_Blk_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain, Event_Engine* engine,
                                         Net_Event_Dispatcher* dispatcher) {
    // Both inner layers (bare stream and extended stream) use the default domain, and only the
    // block layer on top uses the caller's domain.
    const Net_Domain& inner_domain = Net_Domain::default_domain();
    Connection* tcp = inner_stack<TCP_Strm_Conn_Creator>(info, inner_domain, engine, dispatcher);
    auto* ex = P2F_NEW(Stream_Connection_Ex_Impl, TRANSPORT_STREAM_EX, tcp, inner_domain, engine, dispatcher);
    tcp->remove_ref();
    // The stack is three deep: bare TCP stream, then extended stream, then block connection. Each
    // inner reference is dropped right after the next layer has been built around it.
    Connection* outer = P2F_NEW(Stream_Block_Connection, TRANSPORT_STREAM_BLOCKS, ex, domain, engine, dispatcher);
    ex->remove_ref();
    return outer;
}

Connection* TCP_Msg_Blk_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                             Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    // Reuses the whole three-layer block stack, built with the default domain, so even its
    // outermost block layer sits in the default domain and only the message layer gets the
    // caller's domain.
    Connection* blocks =
        inner_stack<TCP_Blk_Conn_Creator>(info, Net_Domain::default_domain(), engine, dispatcher);
    // The static_cast depends on TCP_Blk_Conn_Creator returning a Stream_Block_Connection.
    Connection* outer = P2F_NEW(Msg_Block_Connection, TRANSPORT_STREAM_MSGS, static_cast<Block_Connection*>(blocks),
                                domain, engine, dispatcher);
    blocks->remove_ref();
    return outer;
}

Connection_Creator* create_tcp_creator(int kind) {
    switch (kind) {
    case TRANSPORT_TCP_STREAM:
        return P2F_NEW(TCP_Strm_Conn_Creator);
    case TRANSPORT_STREAM_EX:
        return P2F_NEW(TCP_Stream_Connection_Ex_Creator);
    case TRANSPORT_STREAM_BLOCKS:
        return P2F_NEW(TCP_Blk_Conn_Creator);
    case TRANSPORT_STREAM_MSGS:
        return P2F_NEW(TCP_Msg_Blk_Conn_Creator);
    // Any kind outside the four transport constants yields null, and no object is allocated.
    default:
        return nullptr;
    }
}

Connector* create_tcp_connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                                Connection_Creator* creator) {
    // A caller-supplied creator is wrapped without adopting it, so the caller keeps its own
    // reference. A default bare-stream creator is adopted, so the local Ref is its only owner and
    // lets it go when this function returns.
    Ref<Connection_Creator> c = creator ? Ref<Connection_Creator>(creator)
                                        : Ref<Connection_Creator>::adopt(P2F_NEW(TCP_Strm_Conn_Creator));
    return P2F_NEW(TCP_Connector_Reactor_Impl, domain, engine, dispatcher, c.get());
}

Acceptor* create_tcp_acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                              Connection_Creator* creator) {
    // Same creator choice as the connector: the caller's creator if given, else a new bare-stream
    // creator owned only by the local Ref.
    Ref<Connection_Creator> c = creator ? Ref<Connection_Creator>(creator)
                                        : Ref<Connection_Creator>::adopt(P2F_NEW(TCP_Strm_Conn_Creator));
    return P2F_NEW(TCP_Acceptor_Reactor_Impl, domain, engine, dispatcher, c.get());
}
