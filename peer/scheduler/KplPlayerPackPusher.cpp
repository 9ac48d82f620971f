/*
 * Turns the packet buffer's contents into an in-order stream for the library user. A 50 ms engine
 * timer runs Tick, which moves packets into a pending list by sequence number, skipping gaps that
 * have waited too long. It releases each pending packet once it is at least the guaranteed delay
 * old. Released packets are cloned, stamped and posted to a queue under queueLock_, and a delivery
 * thread of its own hands them to the handler. lastSeq_, lastTimestamp_ and pending_ are used only
 * on the timer's thread; queue_ and threadEnded_ are shared with the delivery thread under the
 * lock.
 */
#include "peer/scheduler/KplPlayerPackPusher.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/Tick.h"
#include "peer/scheduler/KplPacketBuf.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "net/core/Event_Engine.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

namespace {
void WriteLine(const char* text) {
    // Writes straight to stdout and flushes, so the line shows even if the process ends soon
    // after.
    std::fputs(text, stdout);
    std::fflush(stdout);
}
}  // namespace

CKplPlayerPackPusher::CKplPlayerPackPusher(const std::shared_ptr<CKplPeerGlobalParams>& params)
    : CKplPeerObject(params) {}

CKplPlayerPackPusher::~CKplPlayerPackPusher() {
    // The pending list's references are released and the timer cancelled before the thread is
    // joined.
    ClearPending();
    cancel_handler_timer(tickTimer_);
    // Never leave a thread that runs this object's code behind.
    if (thread_.joinable()) {
        stopped_ = true;
        Post(kExitThread, nullptr);
        thread_.join();
    }
    // Whatever the thread left in the queue is released last, after the join.
    ReleaseQueued();
}

int CKplPlayerPackPusher::StartThread(CKplPeerEventHandler* handler, CKplStrmNbrs* nbrs, CKplPacketBuf* buf,
                                      CKplStrmMonitor* monitor, CKplAbsentPackList* absent) {
    handler_ = handler;
    nbrs_ = nbrs;
    buf_ = buf;
    monitor_ = monitor;
    absent_ = absent;
    // The tick timer is scheduled only once: it first fires at once, then every kTickMs.
    if (Event_Engine* engine = get_event_engine(); engine && tickTimer_ == -1) {
        auto* timer = new Timer(Time_Value::zero, Time_Value::from_msec(kTickMs), kTickTimerId);
        tickTimer_ = engine->schedule_timer(timer, this, 0);
        timer->remove_ref();
    }
    // A running thread is reused; the parts passed in still replace the old ones.
    if (thread_.joinable()) return 0;
    try {
        {
            std::lock_guard g(queueLock_);
            // Reset under the lock before the thread exists, so Post accepts messages again after
            // a previous thread ended.
            threadEnded_ = false;
        }
        thread_ = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error&) {
        log_trace("can not create pack pushing thread");
        return -1;
    }
    return 0;
}

void CKplPlayerPackPusher::ClearPending() {
    for (auto* p : pending_) p->Release();
    pending_.clear();
}

void CKplPlayerPackPusher::SetStartPoint(uint16_t seq, uint32_t timestamp) {
    // The packet that sets the start point is delivered too: it is often the head of the
    // stream's first frame, which would otherwise be lost at every start and reset.
    lastSeq_ = uint16_t(seq - 1);
    lastTimestamp_ = timestamp;
    started_ = true;
    ClearPending();
}

int CKplPlayerPackPusher::Stop() {
    stopped_ = true;
    cancel_handler_timer(tickTimer_);
    // Does not join; returns -1 when the thread has already ended or never ran.
    return Post(kExitThread, nullptr) ? 0 : -1;
}

void CKplPlayerPackPusher::WaitThread() {
    if (!thread_.joinable()) return;
    WriteLine("packet pushing thread waiting\n");
    {
        // The copy is unloaded next: the thread is waited for however long it takes.
        std::unique_lock g(queueLock_);
        // Waits at most 1000 ms for the thread to report its end, then unlocks before logging and
        // joins anyway.
        if (!queueSignal_.wait_for(g, std::chrono::milliseconds(1000), [this] { return threadEnded_; })) {
            g.unlock();
            log_trace("packet pushing thread still busy after 1000 ms, waiting on");
        }
    }
    thread_.join();
    WriteLine("packet pushing thread waiting finished\n");
}

bool CKplPlayerPackPusher::Post(uint32_t code, CKplMediaPacketImpl* packet) {
    CKplMediaPacketImpl* dropped = nullptr;
    {
        std::lock_guard g(queueLock_);
        // Refused once the thread has ended, so the caller keeps its reference.
        if (threadEnded_ || !thread_.joinable()) return false;
        if (queue_.size() >= kQueueLimit) {
            // The oldest packet goes; an exit request stays.
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (it->first == kDeliverPacket) {
                    dropped = it->second;
                    queue_.erase(it);
                    break;
                }
            }
        }
        queue_.emplace_back(code, packet);
    }
    queueSignal_.notify_all();
    // The dropped packet is released outside the lock.
    if (dropped) dropped->Release();
    return true;
}

void CKplPlayerPackPusher::Deliver(CKplMediaPacketImpl* packet) {
    if (stopped_ || !packet) return;
    // The handler gets a clone, so the buffer's packet is never touched by the delivery thread;
    // the arrival tick lets the thread drop clones that wait too long.
    CKplMediaPacketImpl* clone = packet->Clone();
    if (!clone) return;
    clone->SetArrivalTick(tav::TickCount());
    // A clone that cannot be posted is released here.
    if (stopped_ || !Post(kDeliverPacket, clone)) clone->Release();
}

int CKplPlayerPackPusher::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_user_id() != kTickTimerId || stopped_) return 0;
    Tick();
    return 0;
}

void CKplPlayerPackPusher::Tick() {
    if (!started_) {
        log_trace("m_isInitialled NOT");
        return;
    }
    auto params = LockParams();
    if (!params || !buf_) return;
    // Without a stream clock nothing can be judged due.
    if (params->GetStreamTime() < 0) return;
    const int64_t delay = params->guaranteedDelay ? params->guaranteedDelay->msec() : 0;

    const uint16_t newest = buf_->GetNewestSeqNo();
    // Sequence comparison handles wrap: from 65535 the next number taken is 0.
    while (SeqNoCompare(lastSeq_, newest) < 0) {
        const uint16_t s = uint16_t(lastSeq_ + 1);
        if (CKplMediaPacketImpl* p = buf_->GetPacket(s)) {
            lastSeq_ = s;
            lastTimestamp_ = p->GetPackTimestamp();
            p->add_ref();
            pending_.push_back(p);
            continue;
        }
        const int64_t now = params->GetStreamTime();
        // A missing number is given up on only once the stream time is at least the guaranteed
        // delay past the last timestamp taken; with delay 2000 and last timestamp 10000, a stream
        // time of 12500 skips it, while 11500 stops the walk.
        if (now >= 0 && TimeSignedDistance(uint32_t(now), lastTimestamp_) >= delay) {
            lastSeq_ = s;
            continue;
        }
        // Waits for the missing packet on a later tick, keeping the order.
        break;
    }

    while (!pending_.empty()) {
        CKplMediaPacketImpl* p = pending_.front();
        const int64_t now = params->GetStreamTime();
        if (now < 0) break;
        const int64_t age = TimeSignedDistance(uint32_t(now), p->GetPackTimestamp());
        // The list is in sequence order, so the first packet not yet due holds back the rest.
        if (age < delay) break;
        pending_.pop_front();
        if (monitor_) monitor_->OnDelivered(p);
        if (handler_) {
            // With delay 2000, a packet 2300 ms old is delivered, but one 2700 ms old (at least
            // 600 past the delay) is only counted by the monitor.
            if (age < delay + kLateMs) Deliver(p);
        } else {
            log_trace("m_packHandler == NULL");
        }
        // Releases the reference taken when the packet joined the pending list.
        p->Release();
    }
}

void CKplPlayerPackPusher::ThreadMain() {
    for (;;) {
        std::pair<uint32_t, CKplMediaPacketImpl*> msg;
        {
            std::unique_lock g(queueLock_);
            // Blocks until a message arrives.
            queueSignal_.wait(g, [this] { return !queue_.empty(); });
            msg = queue_.front();
            queue_.pop_front();
        }
        // Leaves at the first exit message; what is queued behind it is released after the loop.
        if (msg.first == kExitThread) break;
        if (msg.first != kDeliverPacket || !msg.second) continue;
        CKplMediaPacketImpl* p = msg.second;
        if (!handler_) {
            log_trace("packPusher->m_packHandler == NULL");
        } else if (!stopped_ && uint32_t(tav::TickCount() - p->GetArrivalTick()) < kQueueAgeMs) {
            handler_->OnMediaPacket(p);
        }
        p->Release();
    }
    WriteLine("packet pushing thread exit\n");
    {
        std::lock_guard g(queueLock_);
        // Set under the lock and then signalled, so WaitThread sees the end and Post refuses new
        // messages.
        threadEnded_ = true;
    }
    queueSignal_.notify_all();
    ReleaseQueued();
}

void CKplPlayerPackPusher::ReleaseQueued() {
    std::deque<std::pair<uint32_t, CKplMediaPacketImpl*>> left;
    {
        std::lock_guard g(queueLock_);
        // The queue is emptied under the lock; the packets are released outside it.
        left.swap(queue_);
    }
    for (auto& m : left) {
        if (m.second) m.second->Release();
    }
}

}  // namespace KPL_P2P
