/*
 * Paces the answers to packet requests. Each CKplSndTask holds a connection reference, the
 * requested packets and a time window; Submit stamps its start and packet count and keeps a
 * reference to it. A periodic timer runs Tick, which sends each task's share of its packets for
 * the time passed, so its packets are spread over its window. A task leaves the smoother when it
 * is empty, when its connection reports a disconnect, or when a newer task for the same connection
 * pushes it out.
 */
#include "peer/scheduler/KplSndTrafficSmoother.h"

#include <algorithm>

#include "peer/core/KplMediaPacketMsg.h"
#include "peer/core/KplPeerGlobalParams.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/scheduler/KplStrmMonitor.h"
#include "net/core/Connection.h"
#include "net/core/Event_Engine.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"

namespace KPL_P2P {

CKplSndTask::CKplSndTask(uint32_t peerId, uint32_t windowMs, Connection* conn)
    : peerId_(peerId), window_(windowMs), conn_(conn) {
    if (conn_) {
        conn_->add_ref();
        // The task listens for its connection's disconnect so it can leave the smoother.
        conn_->register_handler(this, NET_MASK_DISCONN, 0);
    }
}

CKplSndTask::~CKplSndTask() {
    if (conn_) {
        conn_->remove_handler(this, -1);
        conn_->remove_ref();
        conn_ = nullptr;
    }
    // Releases the references AddPacket took on every packet still unsent.
    for (CKplMediaPacketImpl* p : packets_) p->Release();
    packets_.clear();
}

void CKplSndTask::AddPacket(CKplMediaPacketImpl* packet) {
    if (!packet) return;
    packet->add_ref();
    packets_.push_back(packet);
}

int CKplSndTask::on_disconn(Connection* conn, int) {
    // Disconnects of any other connection are ignored.
    if (conn != conn_) return 0;
    // The smoother's reference is the one that keeps the task.
    if (smoother_) smoother_->Drop(this);
    return 0;
}

CKplSndTrafficSmoother::CKplSndTrafficSmoother(const std::shared_ptr<CKplPeerGlobalParams>& params)
    : CKplPeerObject(params) {}

CKplSndTrafficSmoother::~CKplSndTrafficSmoother() {
    cancel_handler_timer(timer_);
    while (!tasks_.empty()) Drop(tasks_.front());
}

int CKplSndTrafficSmoother::Start(CKplStrmMonitor* monitor) {
    monitor_ = monitor;
    if (Event_Engine* engine = get_event_engine(); engine && timer_ == -1) {
        // Scheduled only once: it first fires after one pacing period, then once each period.
        auto* timer = new Timer(Time_Value::from_msec(kPacingMs), Time_Value::from_msec(kPacingMs), kPacingTimerId);
        timer_ = engine->schedule_timer(timer, this, 0);
        timer->remove_ref();
    }
    return 0;
}

void CKplSndTrafficSmoother::Submit(CKplSndTask* task) {
    // A task that is already in a smoother is not submitted again.
    if (!task || task->smoother_) return;
    size_t same = 0;
    for (CKplSndTask* t : tasks_) same += t->conn_ == task->conn_;
    // When the connection already has the maximum number of tasks, its oldest task is dropped to
    // make room.
    if (same >= kMaxTasksPerConn) {
        auto oldest = std::find_if(tasks_.begin(), tasks_.end(), [&](CKplSndTask* t) { return t->conn_ == task->conn_; });
        log_trace("send tasks of peer %u beyond %u, the oldest dropped", unsigned(task->peerId_),
                  unsigned(kMaxTasksPerConn));
        Drop(*oldest);
    }
    auto params = LockParams();
    task->add_ref();
    task->start_ = params ? params->MonotonicNow() : Time_Value::zero;
    // total_ is the count at submission; Tick works out how many were sent from it and what is
    // left.
    task->total_ = int(task->packets_.size());
    task->smoother_ = this;
    tasks_.push_back(task);
}

void CKplSndTrafficSmoother::Drop(CKplSndTask* task) {
    auto it = std::find(tasks_.begin(), tasks_.end(), task);
    // Dropping a task that is not in the list does nothing.
    if (it == tasks_.end()) return;
    tasks_.erase(it);
    task->smoother_ = nullptr;
    task->remove_ref();
}

int CKplSndTrafficSmoother::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_user_id() != kPacingTimerId) return 0;
    Tick();
    return 0;
}

void CKplSndTrafficSmoother::Tick() {
    auto params = LockParams();
    const Time_Value now = params ? params->MonotonicNow() : Time_Value::zero;
    // A send may report a disconnect that drops a task: walk a held copy.
    std::vector<CKplSndTask*> tasks(tasks_.begin(), tasks_.end());
    for (CKplSndTask* t : tasks) t->add_ref();
    for (CKplSndTask* t : tasks) {
        if (t->smoother_ == this && !t->packets_.empty()) {
            const int64_t elapsed = std::max<int64_t>((now - t->start_).msec(), 0);
            const int64_t total = t->total_;
            // Sends due so far are the elapsed share of the window plus one, capped at the total:
            // 10 packets over 250 ms after 100 ms gives 10*100/250+1 = 5, and with 2 already sent,
            // 3 go now; a window of 0 sends them all at once.
            int64_t due = t->window_ ? total * elapsed / int64_t(t->window_) + 1 : total;
            due = std::min(due, total);
            int64_t toSend = due - (total - int64_t(t->packets_.size()));
            while (toSend-- > 0 && !t->packets_.empty()) {
                CKplMediaPacketImpl* p = t->packets_.front();
                auto* conn = dynamic_cast<Msg_Connection*>(t->conn_);
                if (conn) {
                    auto* head = new Data_Block(2);
                    head->set_length(2);
                    // The top bit of byte 1 is set here, unlike in the relayer's pushed header,
                    // which leaves it clear.
                    head->data()[1] = uint8_t(((p->GetHopCount() + 1) & 0x7F) | 0x80);
                    Data_Block* blocks[2] = {head, p};
                    head->data()[0] = CalcCheckByteChain(blocks, 2, 1);
                    conn->set_charge_data(true);
                    const Time_Value wait = Time_Value::from_msec(kSendWaitMs);
                    const int bytes = 2 + p->length();
                    // The id is read before the send, and bytes are counted only when the send
                    // succeeds and the monitor is still running.
                    const int32_t connId = conn->get_id();
                    if (conn->send_unreliable(MSG_MEDIA_PACKET, blocks, 2, &wait) != -1 && monitor_ &&
                        !monitor_->IsStopped())
                        monitor_->CountSentOnConnection(connId, bytes);
                    head->remove_ref();
                }
                // The send may have dropped the task's packets with it.
                if (t->packets_.empty() || t->packets_.front() != p) break;
                t->packets_.pop_front();
                p->Release();
            }
        }
        // A task with nothing left to send leaves the smoother.
        if (t->smoother_ == this && t->packets_.empty()) Drop(t);
    }
    // Drops the walk's references; a task already dropped may be destroyed here.
    for (CKplSndTask* t : tasks) t->remove_ref();
}

}  // namespace KPL_P2P
