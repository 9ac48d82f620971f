#pragma once
// Connectors and acceptors by transport kind, each paired with the creator of
// its connection stack. Each returns a new object with one reference owned by
// the caller, or null. A null engine or dispatcher means the process-wide one.
#include "net/core/Connection.h"

Connector* create_connector(int kind, const Net_Domain& domain, Event_Engine* engine,
                            Net_Event_Dispatcher* dispatcher);
// A null creator builds bare TCP streams.
Connector* create_tcp_connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                                Connection_Creator* creator);
Acceptor* create_acceptor(int kind, const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
Acceptor* create_tcp_acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                              Connection_Creator* creator);
// A null creator builds basic UDP connections.
Acceptor* create_udp_acceptor(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                              Connection_Creator* creator);
// A null creator builds basic UDP connections.
Connector* create_udp_connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher,
                                Connection_Creator* creator);
