#pragma once
// Connectors and acceptors by transport kind, each paired with the creator of
// its connection stack: the TCP kinds (0..3) and the reliable UDP kinds (4, 5).
// Each returns a new object with one reference owned by the caller, or null. A
// null engine or dispatcher means the process-wide one.
#include "net/tcp/TCP_Conn_Creators.h"
#include "net/udp/UDP_Conn_Creators.h"

Connector* create_connector(int kind, const Net_Domain& domain, Event_Engine* engine,
                            Net_Event_Dispatcher* dispatcher);
Acceptor* create_acceptor(int kind, const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
