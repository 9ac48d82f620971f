#pragma once
// The neighbour maintainer seen through CKplStrmNbrs.
#include <memory>

#include "src/kplPeerStrmScheduler/KplStrmNbrs.h"

namespace KPL_P2P {

class CKplNbrMaintainer;

std::unique_ptr<CKplStrmNbrs> MakeStrmNbrsOfMaintainer(CKplNbrMaintainer* maintainer);

}  // namespace KPL_P2P
