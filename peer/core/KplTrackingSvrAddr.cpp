#include "src/kplPeer/KplTrackingSvrAddr.h"

#include "src/p2framework/Trace.h"

namespace KPL_P2P {

CKplTrackingSvrAddr::~CKplTrackingSvrAddr() { log_trace("CKplTrackingSvrAddr destroyed"); }

}  // namespace KPL_P2P
