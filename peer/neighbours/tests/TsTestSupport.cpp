/*
 * Holds the one Record that all the doubles write to, and the table of part factories that build
 * the recording doubles.
 */
#include "TsTestSupport.h"

namespace KPL_P2P::test {

// A function-local static is built on first use and shared by every test in the process, so tests
// see calls left over from earlier tests unless they clear them.
Record& Rec() {
    static Record r;
    return r;
}

const CKplPeerParts& RecordingParts() {
    static const CKplPeerParts parts = {
        [](const ParamsRef& p) -> CKplNbrMaintainer* { return P2F_NEW(RecNbrMaintainer, p); },
        [](const ParamsRef& p) -> CKplMemberMaintainer* { return P2F_NEW(RecMemberMaintainer, p); },
        [](const ParamsRef& p) -> CKplPeerMsgRoutingMgr* { return P2F_NEW(RecRouting, p); },
        [](const ParamsRef& p) -> CKplPeerMsgFlooder* { return P2F_NEW(RecFlooder, p); },
        [](const ParamsRef& p) -> CKplPeerStrmScheduler* { return P2F_NEW(RecScheduler, p); },
        nullptr,
        nullptr,
        nullptr,
    };
    return parts;
}

}  // namespace KPL_P2P::test
