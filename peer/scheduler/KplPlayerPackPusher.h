#pragma once
// Takes the packets collected in the packet buffer, releases them in sequence order once
// they have waited the guaranteed delay, and hands clones of them to the library user's
// event handler on a delivery thread of its own, so that the client's frame callback never
// runs on the peer thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "peer/packet/KplMediaPacketImpl.h"
#include "peer/core/KplPeerEventHandler.h"
#include "peer/core/KplPeerObject.h"

namespace KPL_P2P {

class CKplPacketBuf;
class CKplStrmMonitor;
class CKplStrmNbrs;
class CKplAbsentPackList;

class CKplPlayerPackPusher : public CKplPeerObject {
public:
    static constexpr int32_t kTickTimerId = 9591;
    static constexpr int kTickMs = 50;
    static constexpr uint32_t kDeliverPacket = 1025;
    static constexpr uint32_t kExitThread = 1026;
    // Clones waiting for the delivery thread; when full the oldest goes.
    static constexpr size_t kQueueLimit = 4096;
    // Later than the guaranteed delay by this much, a packet is not delivered.
    static constexpr int64_t kLateMs = 600;
    // Waited this long in the delivery queue, a packet is not delivered.
    static constexpr uint32_t kQueueAgeMs = 1000;

    explicit CKplPlayerPackPusher(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplPlayerPackPusher() override;

    // -1 when the delivery thread cannot be created (the tick stays scheduled).
    int StartThread(CKplPeerEventHandler* handler, CKplStrmNbrs* nbrs, CKplPacketBuf* buf, CKplStrmMonitor* monitor,
                    CKplAbsentPackList* absent);
    void SetStartPoint(uint16_t seq, uint32_t timestamp);
    int Stop();
    void WaitThread();
    void Deliver(CKplMediaPacketImpl* packet);

    bool IsStarted() const { return started_; }
    uint16_t GetLastPushedSeq() const { return lastSeq_; }
    size_t PendingCount() const { return pending_.size(); }

    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;

private:
    void Tick();
    void ClearPending();
    bool Post(uint32_t code, CKplMediaPacketImpl* packet);
    void ThreadMain();
    void ReleaseQueued();

    CKplPeerEventHandler* handler_ = nullptr;
    CKplStrmNbrs* nbrs_ = nullptr;
    CKplPacketBuf* buf_ = nullptr;
    CKplStrmMonitor* monitor_ = nullptr;
    CKplAbsentPackList* absent_ = nullptr;
    uint16_t lastSeq_ = 0;
    uint32_t lastTimestamp_ = 0;
    int32_t tickTimer_ = -1;
    std::deque<CKplMediaPacketImpl*> pending_;
    bool started_ = false;
    std::atomic<bool> stopped_{false};

    std::thread thread_;
    std::mutex queueLock_;
    std::condition_variable queueSignal_;
    std::deque<std::pair<uint32_t, CKplMediaPacketImpl*>> queue_;
    bool threadEnded_ = false;
};

}  // namespace KPL_P2P
