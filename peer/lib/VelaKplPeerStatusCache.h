#pragma once
// "Tav.cache" in the current directory, shared by every copy and process that runs
// there. Writers exclude every other open; readers exclude writers (flock, not waiting):
// an open that meets a conflicting one fails with -1.
#include "peer/core/KplPeerStatusCache.h"

class CVelaKplPeerStatusCache : public KPL_P2P::CKplPeerStatusCache {
public:
    static constexpr const char* kFileName = "Tav.cache";

    int SaveStatus(const void* bytes, int length) override;
    int LoadStatus(void* buffer, int size, int* count) override;
};
