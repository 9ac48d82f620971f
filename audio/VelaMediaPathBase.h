#pragma once
// The base of a path: an ordered list of nodes that the engine ticks in order.
#include <vector>

#include "audio/VelaMediaObject.h"

namespace velamedia {

// An ordered list of nodes; each tick runs them in list order, so producers come before
// their consumers. The path owns the nodes in its list and deletes them when it stops.
class CVelaMediaPathBase : public CVelaMediaTimerObject {
public:
    enum : int32_t { kNew = 0, kOpened = 1, kStarted = 2 };

    using CVelaMediaTimerObject::CVelaMediaTimerObject;
    ~CVelaMediaPathBase() override;

    int Open() override;
    int Start() override;
    int Stop() override;
    int OnTimer() override;
    // The most any node needs.
    TickNeed Need() const override;
    virtual int OnTask(void* /*task*/) { return 0; }
    virtual int OnCommand(MediaCommand* command);

    // -1 for a null node or one already in the list (which is still opened or started).
    int AddNode(CVelaMediaNodeBase* node);
    // Takes the node out of the list and stops it; its owner deletes or reuses it.
    int RemoveNode(CVelaMediaNodeBase* node);
    const std::vector<CVelaMediaNodeBase*>& Nodes() const { return m_nodes; }

protected:
    virtual int OnOpen() { return 0; }
    virtual int OnStart() { return 0; }
    virtual int OnStop() { return 0; }

    std::vector<CVelaMediaNodeBase*> m_nodes;
};

}  // namespace velamedia
