#pragma once
// The answer to one packet request, spread over the send window: each pacing tick sends a
// task's share so that its packets leave evenly over the window. Engine thread.
#include <cstdint>
#include <deque>
#include <list>
#include <memory>

#include "peer/core/KplPeerObject.h"
#include "net/core/Object.h"

class Connection;

namespace KPL_P2P {

class CKplMediaPacketImpl;
class CKplStrmMonitor;
class CKplSndTrafficSmoother;

class CKplSndTask : public Object {
public:
    CKplSndTask(uint32_t peerId, uint32_t windowMs, Connection* conn);
    ~CKplSndTask() override;

    void AddPacket(CKplMediaPacketImpl* packet);
    int on_disconn(Connection* conn, int reason) override;

    uint32_t PeerId() const { return peerId_; }
    Connection* GetConnection() const { return conn_; }
    size_t PacketsLeft() const { return packets_.size(); }

private:
    friend class CKplSndTrafficSmoother;
    uint32_t peerId_;
    uint32_t window_;
    Time_Value start_;
    std::deque<CKplMediaPacketImpl*> packets_;
    int total_ = 0;
    Connection* conn_ = nullptr;
    CKplSndTrafficSmoother* smoother_ = nullptr;
};

class CKplSndTrafficSmoother : public CKplPeerObject {
public:
    static constexpr int32_t kPacingTimerId = 91;
    static constexpr int kPacingMs = 50;
    static constexpr int kSendWaitMs = 300;
    // A connection keeps at most this many tasks: a flood of requests cannot pin memory.
    static constexpr size_t kMaxTasksPerConn = 4;

    explicit CKplSndTrafficSmoother(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplSndTrafficSmoother() override;

    int Start(CKplStrmMonitor* monitor);
    void Submit(CKplSndTask* task);
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    // Takes the task out of the list and drops the list's reference.
    void Drop(CKplSndTask* task);
    size_t Tasks() const { return tasks_.size(); }

private:
    void Tick();

    int32_t timer_ = -1;
    std::list<CKplSndTask*> tasks_;
    CKplStrmMonitor* monitor_ = nullptr;
};

}  // namespace KPL_P2P
