// TavPeer.so: the peer-to-peer live-stream peer behind its function table.
#include "peer/lib/TavPeerTable.h"
#include "tav/VelaMusicLibs.h"

TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() { return const_cast<PeerFunctionTable*>(TavPeerFunctionTable()); }
