/*
 * Runs a poll loop over registered socket handles and a heap of timers ordered by monotonic due
 * time. Each pass rebuilds the pollfd list from the handle map and waits only until the earliest
 * timer. It then fires at most one timer and sorts ready handles into input, output and exception
 * lists, which it reports in that order before telling the cycle handler. Per-registration serials
 * let a pass skip handles removed or re-registered by earlier callbacks. A side thread refreshes
 * the cached wall-clock time every 20 ms until end_loop clears the running flag.
 */
#include "net/core/Reactor.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "net/core/Trace.h"

Reactor_Handler::~Reactor_Handler() { P2F_RELEASE(holder_); }
int Reactor_Handler::handle_input(int) { return -1; }
int Reactor_Handler::handle_output(int) { return -1; }
int Reactor_Handler::handle_exception(int) { return -1; }
int Reactor_Handler::handle_timeout(const Time_Value&, Timer*) { return -1; }

// The new reference is taken before the old one is dropped, so the new holder survives even if the
// old one held its last other reference; passing the same pointer changes nothing.
void Reactor_Handler::set_holder(Object* obj) {
    if (obj == holder_) return;
    if (obj) P2F_ADD_REF(obj);
    Object* old = holder_;
    holder_ = obj;
    P2F_RELEASE(old);
}

namespace {
// Comparing by later due time turns the std heap functions, which build a max-heap, into one with
// the earliest due node at the front.
bool later(const Timer_Node* a, const Timer_Node* b) { return a->due_ms > b->due_ms; }
}  // namespace

Timer_Queue::~Timer_Queue() { clear(); }

void Timer_Queue::push(Timer_Node* node) {
    heap_.push_back(node);
    std::push_heap(heap_.begin(), heap_.end(), later);
}

Timer_Node* Timer_Queue::pop() {
    if (heap_.empty()) return nullptr;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Timer_Node* node = heap_.back();
    heap_.pop_back();
    return node;
}

Timer_Node* Timer_Queue::find(int32_t timer_id) const {
    for (Timer_Node* n : heap_)
        if (n->timer_id == timer_id) return n;
    return nullptr;
}

Timer_Node* Timer_Queue::remove(int32_t timer_id) {
    auto it = std::find_if(heap_.begin(), heap_.end(), [&](Timer_Node* n) { return n->timer_id == timer_id; });
    if (it == heap_.end()) return nullptr;
    Timer_Node* node = *it;
    heap_.erase(it);
    std::make_heap(heap_.begin(), heap_.end(), later);
    return node;
}

// keep_id spares the node being fired even if it is listed. Matched nodes are deleted inside the
// predicate because remove_if leaves the tail slots unspecified. The return value is the number
// removed.
size_t Timer_Queue::remove_ids(const std::vector<int32_t>& ids, int32_t keep_id) {
    size_t before = heap_.size();
    auto it = std::remove_if(heap_.begin(), heap_.end(), [&](Timer_Node* n) {
        if (n->timer_id == keep_id) return false;
        if (std::find(ids.begin(), ids.end(), n->timer_id) == ids.end()) return false;
        delete n;
        return true;
    });
    heap_.erase(it, heap_.end());
    if (heap_.size() != before) std::make_heap(heap_.begin(), heap_.end(), later);
    return before - heap_.size();
}

void Timer_Queue::clear() {
    for (Timer_Node* n : heap_) delete n;
    heap_.clear();
    cursor_ = 0;
}

int64_t Reactor_Poll_Impl::monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Reactor_Poll_Impl::Reactor_Poll_Impl() { refresh_time(); }

Reactor_Poll_Impl::~Reactor_Poll_Impl() {
    end_loop();
    timers_.clear();
}

void Reactor_Poll_Impl::refresh_time() { cached_ms_.store(Time_Value::now().msec(), std::memory_order_relaxed); }

int Reactor_Poll_Impl::registered_mask(int handle) const {
    auto it = handles_.find(handle);
    return it == handles_.end() ? 0 : it->second.mask;
}

int Reactor_Poll_Impl::register_handle(int handle, Reactor_Handler* handler, int mask) {
    // A zero mask is a successful no-op. Registering a known handle again only widens its mask,
    // must name the same handler, and keeps the serial, so a pass in progress still reports it.
    if (mask == 0) return 0;
    if (handle < 0 || !handler) return -1;
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        handles_.emplace(handle, Handle_Info{mask, handler, next_serial_++});
        return 0;
    }
    if (it->second.handler != handler) return -1;
    it->second.mask |= mask;
    return 0;
}

int Reactor_Poll_Impl::remove_handle(int handle, int mask) {
    // Clearing some bits keeps the entry; once no bit remains it is erased, and the loop then
    // ignores any readiness already collected for it.
    if (handle == -1) return 0;
    auto it = handles_.find(handle);
    if (it == handles_.end() || (it->second.mask & mask) == 0) return 0;
    it->second.mask &= ~mask;
    if (it->second.mask == 0) handles_.erase(it);
    return 0;
}

int32_t Reactor_Poll_Impl::schedule(Reactor_Handler* handler, Timer* timer, const Time_Value& first,
                                    const Time_Value& interval) {
    int32_t id = next_timer_id_;
    next_timer_id_ = (next_timer_id_ == INT32_MAX) ? 0 : next_timer_id_ + 1;
    timers_.push(new Timer_Node{handler, first, interval, timer, monotonic_ms() + first.msec(), id});
    return id;
}

int Reactor_Poll_Impl::cancel(int32_t timer_id, Timer** out_timer) {
    if (out_timer) *out_timer = nullptr;
    if (timer_id < 0) return -1;
    if (timer_id == firing_id_) {
        // Dropped when its handler returns. The caller may release the timer at once (a
        // cancel from work the handler queued), so the node forgets it: queue walks skip it.
        firing_cancelled_ = true;
        if (out_timer) *out_timer = firing_timer_;
        if (firing_node_) firing_node_->timer = nullptr;
        return 0;
    }
    Timer_Node* node = timers_.remove(timer_id);
    if (!node) return -1;
    if (out_timer) *out_timer = node->timer;
    delete node;
    return 0;
}

void Reactor_Poll_Impl::cancel_list(std::vector<int32_t>& ids) {
    if (ids.empty()) return;
    // The firing timer is only flagged here, because fire_one_timer still uses its node;
    // remove_ids leaves it in place through keep_id.
    if (firing_id_ != -1 && std::find(ids.begin(), ids.end(), firing_id_) != ids.end()) firing_cancelled_ = true;
    timers_.remove_ids(ids, firing_id_);
}

void Reactor_Poll_Impl::fire_one_timer() {
    // The firing fields let cancel and cancel_list, when called from inside the handler, recognize
    // this node. The handler may schedule an earlier timer, so afterwards the node may not be on
    // top and is then removed by id instead of popped.
    Timer_Node* node = timers_.top();
    firing_cancelled_ = false;
    firing_id_ = node->timer_id;
    firing_timer_ = node->timer;
    firing_node_ = node;
    if (node->handler) node->handler->handle_timeout(get_time(), node->timer);
    firing_id_ = -1;
    firing_timer_ = nullptr;
    firing_node_ = nullptr;
    if (timers_.top() == node)
        timers_.pop();
    else
        timers_.remove(node->timer_id);
    int64_t interval = node->interval.msec();
    if (firing_cancelled_ || interval <= 0) {
        delete node;
        return;
    }
    // Re-armed from its previous due time, so a late loop catches up; a stall
    // longer than kMaxCatchUp intervals skips to the latest missed slot.
    node->due_ms += interval;
    int64_t behind = monotonic_ms() - node->due_ms;
    // For example, with interval 100, previous due 1000 and now 1750, due becomes 1100 and behind
    // is 650 ≥ 500, so due grows by 600 to 1700. With now 1250, behind is 150 and the timer fires
    // on consecutive passes to catch up.
    if (behind >= kMaxCatchUp * interval) node->due_ms += (behind / interval) * interval;
    timers_.push(node);
}

void Reactor_Poll_Impl::report(const std::vector<Ready>& list, int bit_mask, int which) {
    for (const Ready& r : list) {
        auto it = handles_.find(r.handle);
        // A handle removed (or replaced) by an earlier call of this cycle is skipped.
        if (it == handles_.end() || it->second.serial != r.serial || (it->second.mask & bit_mask) == 0) continue;
        Reactor_Handler* h = it->second.handler;
        if (which == 0)
            h->handle_input(r.handle);
        else if (which == 1)
            h->handle_output(r.handle);
        else
            h->handle_exception(r.handle);
    }
}

int Reactor_Poll_Impl::run_loop() {
    running_.store(true);
    refresh_time();
    try {
        // std::thread throws when a thread cannot start; the loop then returns -1 without running.
        clock_thread_ = std::thread([this] {
            while (running_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                refresh_time();
            }
        });
    } catch (...) {
        log_trace("can not create get sys time thread");
        running_.store(false);
        return -1;
    }

    std::vector<pollfd> fds;
    std::vector<uint64_t> serials;
    std::vector<Ready> input, output, exception;
    while (running_.load()) {
        fds.clear();
        serials.clear();
        // Serials are recorded in step with the pollfds, so readiness from this poll is matched to
        // the registration that asked for it.
        for (const auto& [handle, info] : handles_) {
            short events = 0;
            if (info.mask & (REACTOR_READ | REACTOR_ACCEPT)) events |= POLLIN;
            if (info.mask & (REACTOR_WRITE | REACTOR_CONNECT)) events |= POLLOUT;
            if (info.mask & REACTOR_EXCEPT) events |= POLLPRI;
            fds.push_back(pollfd{handle, events, 0});
            serials.push_back(info.serial);
        }

        // With no timer, poll waits forever; an overdue timer skips poll; otherwise the wait is
        // the time to the earliest due, clamped to int. For example, due 1500 and now 1480 give a
        // 20 ms timeout.
        int timeout = -1;
        bool skip_poll = false;
        if (Timer_Node* top = timers_.top()) {
            int64_t span = top->due_ms - monotonic_ms();
            if (span <= 0)
                skip_poll = true;
            else
                timeout = span > INT_MAX ? INT_MAX : int(span);
        }

        int result = 0;
        if (!skip_poll) {
            result = ::poll(fds.data(), fds.size(), timeout);
            if (result < 0) {
                int err = errno;
                if (err == EINTR)
                    log_trace("error in select, errno %u (EINTR)", unsigned(err));
                else if (err == EINVAL)
                    log_trace("error in select, errno %u (EINVAL)", unsigned(err));
                continue;
            }
        }

        if (Timer_Node* top = timers_.top()) {
            // Only one timer fires per pass, after a poll timeout, a skipped poll, or once the top
            // is due. Further overdue timers fire on later passes, each of which skips poll.
            if (result == 0 || monotonic_ms() >= top->due_ms) fire_one_timer();
        }

        if (result > 0) {
            input.clear();
            output.clear();
            exception.clear();
            for (size_t i = 0; i < fds.size(); ++i) {
                short rev = fds[i].revents;
                if (!rev) continue;
                int handle = fds[i].fd;
                auto it = handles_.find(handle);
                if (it == handles_.end() || it->second.serial != serials[i]) continue;
                int mask = it->second.mask;
                if (rev & POLLNVAL) {
                    log_trace("invalid handle %d dropped from the reactor", handle);
                    handles_.erase(it);
                    continue;
                }
                Ready ready{handle, serials[i]};
                bool wants_read = mask & (REACTOR_READ | REACTOR_ACCEPT);
                // A connecting socket shows completion by becoming writable. When poll raised no
                // POLLERR, SO_ERROR tells success from failure. A failure goes to output when no
                // exception interest is registered.
                if ((mask & REACTOR_CONNECT) && (rev & (POLLOUT | POLLERR | POLLHUP))) {
                    // A pending connect: failure goes to the exception call.
                    bool failed = rev & POLLERR;
                    if (!failed) {
                        int err = 0;
                        socklen_t len = sizeof err;
                        failed = getsockopt(handle, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
                    }
                    if (failed && (mask & REACTOR_EXCEPT))
                        exception.push_back(ready);
                    else
                        output.push_back(ready);
                    if (wants_read && (rev & POLLIN)) input.push_back(ready);
                    continue;
                }
                // A closed or reset socket reads as input.
                if (wants_read && (rev & (POLLIN | POLLHUP | POLLERR | POLLRDHUP))) input.push_back(ready);
                // An error or hangup reaches output only without read interest, and reaches
                // exception only without read or write interest, so no error is reported through
                // two callbacks.
                if ((mask & REACTOR_WRITE) && ((rev & POLLOUT) || (!wants_read && (rev & (POLLERR | POLLHUP)))))
                    output.push_back(ready);
                if ((mask & REACTOR_EXCEPT) &&
                    ((rev & POLLPRI) || (!wants_read && !(mask & REACTOR_WRITE) && (rev & POLLERR))))
                    exception.push_back(ready);
            }
            // All input is reported before any output or exception, and the cycle handler runs
            // only on passes that saw readiness.
            report(input, REACTOR_READ | REACTOR_ACCEPT, 0);
            report(output, REACTOR_WRITE | REACTOR_CONNECT, 1);
            report(exception, REACTOR_EXCEPT, 2);
            if (cycle_handler_) cycle_handler_->handle_cycle_end();
        }
    }
    return 0;
}

void Reactor_Poll_Impl::end_loop() {
    running_.store(false);
    // Joining is skipped when end_loop runs on the clock thread itself, since a thread cannot join
    // itself.
    if (clock_thread_.joinable() && clock_thread_.get_id() != std::this_thread::get_id()) clock_thread_.join();
}
