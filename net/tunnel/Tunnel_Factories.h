#pragma once
// Connectors and acceptors of the proxy tunnels, by tunnel kind: 1 to 3 an
// HTTPS CONNECT tunnel carrying the stack of the same transport kind, 256 the
// HTTP tunnel. Each returns a new object with one reference owned by the
// caller, or null for another kind.
#include "net/core/Connection.h"

// proxy null: a direct connect; credentials "user:password" or null.
Connector* create_tunnel_connector(int tunnel_kind, const INet_Addr* proxy, const char* credentials,
                                   const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
// Kinds 1 to 3: the plain TCP acceptor of that transport kind (the proxy
// relays the tunnel as an ordinary TCP connection).
Acceptor* create_tunnel_acceptor(int tunnel_kind, const Net_Domain& domain, Event_Engine* engine,
                                 Net_Event_Dispatcher* dispatcher);
