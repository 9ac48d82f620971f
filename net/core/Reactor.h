#pragma once
// The engine's demultiplexer: poll over the registered socket handles, and a
// heap of timers on a monotonic clock. A clock thread refreshes the cached
// wall-clock time every 20 ms.
#include <atomic>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/core/Object.h"
#include "net/core/Timer.h"

class Reactor_Handler {
public:
    virtual ~Reactor_Handler();
    virtual int handle_input(int handle);
    virtual int handle_output(int handle);
    virtual int handle_exception(int handle);
    virtual int handle_timeout(const Time_Value& now, Timer* timer);
    // Called after each cycle that reported readiness on some handle.
    virtual void handle_cycle_end() {}
    // Holds one reference on the object (none: holds nothing).
    virtual void set_holder(Object* obj);
    Object* get_holder() const { return holder_; }

private:
    Object* holder_ = nullptr;
};

// Interest bits.
enum Reactor_Mask {
    REACTOR_READ = 1,
    REACTOR_WRITE = 2,
    REACTOR_EXCEPT = 4,
    REACTOR_ACCEPT = 8,
    REACTOR_CONNECT = 16,
};

struct Timer_Node {
    Reactor_Handler* handler;
    Time_Value first_delay;
    Time_Value interval;
    Timer* timer;      // the engine holds the reference
    int64_t due_ms;    // monotonic
    int32_t timer_id;
};

// Earliest due time on top; iteration in storage order.
class Timer_Queue {
public:
    ~Timer_Queue();
    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    Timer_Node* top() const { return heap_.empty() ? nullptr : heap_.front(); }
    void push(Timer_Node* node);
    // Takes the top node out (the caller owns it).
    Timer_Node* pop();
    // Takes the node of that id out (the caller owns it), or null.
    Timer_Node* remove(int32_t timer_id);
    Timer_Node* find(int32_t timer_id) const;
    void rewind() { cursor_ = 0; }
    Timer_Node* next() { return cursor_ < heap_.size() ? heap_[cursor_++] : nullptr; }
    // Deletes every node whose id is in the list.
    size_t remove_ids(const std::vector<int32_t>& ids, int32_t keep_id);
    void clear();

private:
    std::vector<Timer_Node*> heap_;
    size_t cursor_ = 0;
};

class Basic_Reactor : public Object {
public:
    virtual int register_handle(int handle, Reactor_Handler* handler, int mask) = 0;
    virtual int remove_handle(int handle, int mask) = 0;
    virtual Time_Value get_time() const = 0;
};

class Reactor : public Basic_Reactor {
public:
    virtual int32_t schedule(Reactor_Handler* handler, Timer* timer, const Time_Value& first,
                             const Time_Value& interval) = 0;
    virtual int cancel(int32_t timer_id, Timer** out_timer) = 0;
    virtual void cancel_list(std::vector<int32_t>& ids) = 0;
    virtual Timer_Queue& timer_queue() = 0;
    virtual int run_loop() = 0;
    virtual void end_loop() = 0;
};

class Reactor_Poll_Impl : public Reactor {
public:
    // Overdue periodic timers catch up at most this many intervals; a longer
    // stall skips to the latest missed slot.
    static constexpr int kMaxCatchUp = 5;

    Reactor_Poll_Impl();
    ~Reactor_Poll_Impl() override;

    int register_handle(int handle, Reactor_Handler* handler, int mask) override;
    int remove_handle(int handle, int mask) override;
    Time_Value get_time() const override { return Time_Value::from_msec(cached_ms_.load(std::memory_order_relaxed)); }
    int32_t schedule(Reactor_Handler* handler, Timer* timer, const Time_Value& first,
                     const Time_Value& interval) override;
    int cancel(int32_t timer_id, Timer** out_timer) override;
    void cancel_list(std::vector<int32_t>& ids) override;
    Timer_Queue& timer_queue() override { return timers_; }
    int run_loop() override;
    void end_loop() override;

    // Told after each cycle that reported readiness (the engine drains its queues).
    void set_cycle_handler(Reactor_Handler* h) { cycle_handler_ = h; }
    bool is_running() const { return running_.load(); }
    bool is_registered(int handle) const { return handles_.count(handle) != 0; }
    int registered_mask(int handle) const;
    static int64_t monotonic_ms();

private:
    struct Handle_Info {
        int mask;
        Reactor_Handler* handler;
        uint64_t serial;
    };
    struct Ready {
        int handle;
        uint64_t serial;
    };

    void refresh_time();
    void fire_one_timer();
    void report(const std::vector<Ready>& list, int bit_mask, int which);

    std::unordered_map<int, Handle_Info> handles_;
    uint64_t next_serial_ = 1;
    Timer_Queue timers_;
    std::atomic<int64_t> cached_ms_{0};
    std::atomic<bool> running_{false};
    int32_t next_timer_id_ = 0;
    int32_t firing_id_ = -1;
    Timer* firing_timer_ = nullptr;
    Timer_Node* firing_node_ = nullptr;
    bool firing_cancelled_ = false;
    std::thread clock_thread_;
    Reactor_Handler* cycle_handler_ = nullptr;
};
