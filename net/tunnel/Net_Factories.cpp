/*
 * Picks the stack for a transport kind: a reliable UDP creator is tried first, then a TCP creator,
 * and null when the kind has neither. Each creator is adopted into a Ref, so this function's
 * creation reference is dropped when it returns.
 */
#include "net/tunnel/Net_Factories.h"

Connector* create_connector(int kind, const Net_Domain& domain, Event_Engine* engine,
                            Net_Event_Dispatcher* dispatcher) {
    // u tests false when that kind has no reliable UDP creator, so TCP kinds fall through.
    if (Ref<Connection_Creator> u = Ref<Connection_Creator>::adopt(create_reliable_udp_creator(kind)))
        return create_udp_connector(domain, engine, dispatcher, u.get());
    Ref<Connection_Creator> c = Ref<Connection_Creator>::adopt(create_tcp_creator(kind));
    if (!c) return nullptr;
    return create_tcp_connector(domain, engine, dispatcher, c.get());
}

Acceptor* create_acceptor(int kind, const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    if (Ref<Connection_Creator> u = Ref<Connection_Creator>::adopt(create_reliable_udp_creator(kind)))
        return create_udp_acceptor(domain, engine, dispatcher, u.get());
    Ref<Connection_Creator> c = Ref<Connection_Creator>::adopt(create_tcp_creator(kind));
    if (!c) return nullptr;
    return create_tcp_acceptor(domain, engine, dispatcher, c.get());
}
