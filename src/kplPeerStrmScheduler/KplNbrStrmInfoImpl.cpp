/*
 * Builds a neighbour's sending and receiving rate averagers and reads their rates, reporting a
 * negative average as 0.
 */
#include "src/kplPeerStrmScheduler/KplNbrStrmInfoImpl.h"

#include <cstdio>

#include "src/kplPeerStrmScheduler/KplStrmNbrs.h"

namespace KPL_P2P {

CKplNbrStrmInfoImpl::CKplNbrStrmInfoImpl(const std::shared_ptr<CKplPeerGlobalParams>& params, CKplStrmNbr* nbr)
    : CKplNbrStrmInfo(params) {
    // Without params the window falls back to five seconds, and without a neighbour the id falls
    // back to 0xFFFFFFFF. The %% leaves a literal %.2f in each label for the averager.
    const Time_Value window = params ? params->monitorWindow : Time_Value::from_sec(5);
    const unsigned id = nbr ? nbr->GetPeerId() : 0xFFFFFFFFu;
    char text[96];
    std::snprintf(text, sizeof text, "neighbor %u sending rate %%.2f kbps", id);
    sending_ = P2F_NEW(Timed_Averager, window, text, true, 1.0);
    std::snprintf(text, sizeof text, "neighbor %u receiving rate %%.2f kbps", id);
    receiving_ = P2F_NEW(Timed_Averager, window, text, true, 1.0);
}

// Releases the two averagers created in the constructor.
CKplNbrStrmInfoImpl::~CKplNbrStrmInfoImpl() {
    P2F_RELEASE(sending_);
    P2F_RELEASE(receiving_);
}

double CKplNbrStrmInfoImpl::GetSendingRate() const { return sending_->average() < 0 ? 0 : sending_->average(); }
double CKplNbrStrmInfoImpl::GetReceivingRate() const { return receiving_->average() < 0 ? 0 : receiving_->average(); }

}  // namespace KPL_P2P
