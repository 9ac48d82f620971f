/*
 * Holds only the out-of-line destructor, which traces each destruction.
 */
#include "peer/core/KplTrackingSvrAddr.h"

#include "net/core/Trace.h"

namespace KPL_P2P {

CKplTrackingSvrAddr::~CKplTrackingSvrAddr() { log_trace("CKplTrackingSvrAddr destroyed"); }

}  // namespace KPL_P2P
