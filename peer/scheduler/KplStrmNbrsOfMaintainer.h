#pragma once
// The neighbour maintainer seen through CKplStrmNbrs: its neighbour handler is the view,
// which hands each admitted neighbour on to the scheduler.
#include <memory>

#include "peer/scheduler/KplStrmNbrs.h"

namespace KPL_P2P {

class CKplNbrMaintainer;

std::unique_ptr<CKplStrmNbrs> MakeStrmNbrsOfMaintainer(CKplNbrMaintainer* maintainer);

}  // namespace KPL_P2P
