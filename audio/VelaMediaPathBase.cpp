/*
 * Runs the node list of a path. Open, Start and Stop call the path's own hook first and then walk
 * the list, and each tick calls every node's OnTimer in list order. Add and remove commands from
 * the timer thread change the list. The path's state (new, opened, started) decides how far a node
 * added later is brought up, and Stop deletes every listed node and drops back to opened.
 */
#include "audio/VelaMediaPathBase.h"

#include <algorithm>

#include "audio/VelaSoundEngine.h"

namespace velamedia {

CVelaMediaPathBase::~CVelaMediaPathBase() {
    for (auto* node : m_nodes) delete node;
    m_nodes.clear();
}

// A failing OnOpen returns at once and leaves the state alone. A failing node stops the walk, so
// the nodes after it stay unopened, but the state still becomes opened and that node's result is
// returned.
int CVelaMediaPathBase::Open() {
    int result = OnOpen();
    if (result != 0) return result;
    for (auto* node : m_nodes) {
        result = node->Open();
        if (result != 0) break;
    }
    m_state = kOpened;
    return result;
}

// Only an opened path starts. Node Start results are ignored, and the state moves to started only
// when OnStart gives 0.
int CVelaMediaPathBase::Start() {
    if (m_state != kOpened) return -1;
    int result = OnStart();
    for (auto* node : m_nodes) node->Start();
    if (result == 0) m_state = kStarted;
    return result;
}

// After Stop the list is empty, because every node is deleted here. Starting again runs no nodes
// until new ones are added.
int CVelaMediaPathBase::Stop() {
    if (m_state != kStarted) return -1;
    int result = OnStop();
    for (auto* node : m_nodes) {
        node->Stop();
        delete node;
    }
    m_nodes.clear();
    m_state = kOpened;
    return result;
}

int CVelaMediaPathBase::OnTimer() {
    for (auto* node : m_nodes) node->OnTimer();
    return 0;
}

// Ordering follows the enum values kEvent < kDevice < kTick. An empty path yields kEvent, which
// lets the engine sleep until something arrives.
TickNeed CVelaMediaPathBase::Need() const {
    TickNeed need = TickNeed::kEvent;
    for (auto* node : m_nodes) need = std::max(need, node->Need());
    return need;
}

int CVelaMediaPathBase::OnCommand(MediaCommand* command) {
    // For add and remove commands the node pointer travels in the intptr_t argument field; other
    // command types ignore it.
    auto* node = reinterpret_cast<CVelaMediaNodeBase*>(command->argument);
    if (command->type == MediaCommand::kAddNode) return AddNode(node);
    if (command->type == MediaCommand::kRemoveNode) return RemoveNode(node);
    return 0;
}

int CVelaMediaPathBase::AddNode(CVelaMediaNodeBase* node) {
    if (node == nullptr) return -1;
    node->SetPath(this);
    if (m_state == kOpened) {
        node->Open();
    } else if (m_state == kStarted) {
        node->Open();
        node->Start();
    }
    if (std::find(m_nodes.begin(), m_nodes.end(), node) != m_nodes.end()) return -1;
    m_nodes.push_back(node);
    if (Engine() != nullptr) Engine()->Wake();  // its first tick comes at once
    return 0;
}

// Erasing a node that is not in the list changes nothing, yet the node is still detached and
// stopped and 0 is returned.
int CVelaMediaPathBase::RemoveNode(CVelaMediaNodeBase* node) {
    if (node == nullptr) return -1;
    std::erase(m_nodes, node);
    node->SetPath(nullptr);
    node->Stop();
    return 0;
}

}  // namespace velamedia
