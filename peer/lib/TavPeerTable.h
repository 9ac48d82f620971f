#pragma once
// The eight table functions of this library copy, working on its one peer client.
#include "tav/PeerFunctionTable.h"

// The copy's table: constant, the same address on every call.
const PeerFunctionTable* TavPeerFunctionTable();
