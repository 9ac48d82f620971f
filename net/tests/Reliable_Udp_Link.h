#pragma once
// Two reliable UDP pack connections joined by a simulated link on a clock of
// its own. A fate function decides for each datagram whether it is lost,
// repeated or let overtake earlier ones, so a run with the same fates is the
// same run. Used by the unit tests and the fuzz target.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/tunnel/Framework.h"
#include "net/tests/Unmetered.h"

namespace reliable_link {

// An engine whose clock only the simulation moves; its timers run on that clock.
class Sim_Engine : public Event_Engine_Reactor_Impl {
public:
    ~Sim_Engine() override { drop_timers(); }
    Time_Value get_time() const override { return now; }
    int32_t schedule_timer(Timer* timer, Basic_Event_Handler* handler, Event_Arg arg) override {
        if (!timer) return -1;
        int32_t id = next_id++;
        timer->add_ref();
        timer->set_schedule(id, handler, arg);
        timers[id] = Sim_Timer{timer, now + timer->get_first_delay()};
        return id;
    }
    int cancel_timer(int32_t id, Event_Arg* out_arg = nullptr) override {
        auto it = timers.find(id);
        if (out_arg) *out_arg = it == timers.end() ? 0 : it->second.timer->get_arg();
        if (it == timers.end()) return -1;
        it->second.timer->remove_ref();
        timers.erase(it);
        return 0;
    }
    void detach_handler(Object* obj) override {
        for (auto it = timers.begin(); it != timers.end();)
            if (it->second.timer->get_handler() == static_cast<Basic_Event_Handler*>(obj)) {
                it->second.timer->remove_ref();
                it = timers.erase(it);
            } else {
                ++it;
            }
        Event_Engine_Reactor_Impl::detach_handler(obj);
    }
    // The earliest timer's expiry, or `after` when none is earlier.
    Time_Value next_due(const Time_Value& after) const {
        Time_Value next = after;
        for (auto& [id, t] : timers)
            if (t.due < next) next = t.due;
        return next;
    }
    // Runs every timer due by now, in the order of their expiry.
    void run_due() {
        for (;;) {
            auto due = timers.end();
            for (auto it = timers.begin(); it != timers.end(); ++it)
                if (it->second.due <= now && (due == timers.end() || it->second.due < due->second.due)) due = it;
            if (due == timers.end()) return;
            Ref<Timer> timer(due->second.timer);
            timer->fired();
            if (timer->is_done() || timer->get_interval() == Time_Value::zero) {
                timers.erase(due);
                timer->remove_ref();  // the schedule's; the handler may cancel a repeating one
            } else {
                due->second.due = due->second.due + timer->get_interval();
            }
            if (Basic_Event_Handler* h = timer->get_handler()) h->on_timer(timer.get(), now, timer->get_arg());
        }
    }
    void drop_timers() {
        for (auto& [id, t] : timers) t.timer->remove_ref();
        timers.clear();
    }
    Time_Value now = Time_Value::from_sec(100000);

private:
    struct Sim_Timer {
        Timer* timer;
        Time_Value due;
    };
    std::map<int32_t, Sim_Timer> timers;
    int32_t next_id = 1;
};

class Link;

// The typed-datagram connection under one side: its sends go onto the link.
class Link_End : public Unmetered<Msg_Connection> {
public:
    Link_End(Link* l, int s, Event_Engine* e, Net_Event_Dispatcher* d) : Unmetered(Net_Domain(0), e, d), link(l), side(s) {}
    using Connection::close;
    using Msg_Connection::send;
    using Msg_Connection::send_unordered;
    using Msg_Connection::send_unreliable;

    int get_conn_type() const override { return CONN_CLASS_MSG; }
    int get_transport_kind() const override { return TRANSPORT_BASIC_UDP; }
    int is_datagram() const override { return 1; }
    int send(Data_Block** blocks, int count) override { return send(uint8_t(0), blocks, count); }
    int send_unordered(Data_Block** blocks, int count) override { return send(blocks, count); }
    int send_unreliable(Data_Block** blocks, int count, const Time_Value*) override { return send(blocks, count); }
    inline int send(uint8_t type, Data_Block** blocks, int count) override;
    int send_unordered(uint8_t t, Data_Block** b, int c) override { return send(t, b, c); }
    int send_unreliable(uint8_t t, Data_Block** b, int c, const Time_Value*) override { return send(t, b, c); }
    int get_max_block_length() const override { return 1399; }
    void set_max_block_length(int) override {}
    int get_peer_addr(INet_Addr&) override { return -1; }
    int get_local_addr(INet_Addr&) override { return -1; }
    int set_option(int, int, const void*, int) override { return -1; }
    int get_option(int, int, void*, int*) override { return -1; }
    int close(bool, bool notify) override {
        if (state_ == CONN_CLOSED) return -1;
        state_ = CONN_CLOSED;
        if (notify) get_dispatcher()->dispatch_disconn(this, DISCONN_LOCAL);
        return 0;
    }

    Link* link;
    int side;
};

// Message i carries its index in its first four bytes and a pattern after
// them, so the receiver can tell which message it got and that it is intact.
inline uint8_t pattern_byte(uint32_t index, int at) { return uint8_t(index * 31 + uint32_t(at) * 7 + 1); }

// What one side receives, checked as it arrives.
class Receiver : public Object {
public:
    int on_recv_msg(Connection*, Data_Block* block, uint8_t) override {
        const uint8_t* p = block->data();
        if (block->length() < 4) {
            fault = "a message shorter than its index";
            return 0;
        }
        uint32_t index = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (index >= lengths.size() || block->length() != lengths[index]) {
            fault = "message " + std::to_string(index) + " has the wrong length";
            return 0;
        }
        for (int i = 4; i < block->length(); ++i)
            if (p[i] != pattern_byte(index, i)) {
                fault = "message " + std::to_string(index) + " is damaged at byte " + std::to_string(i);
                return 0;
            }
        if (++times[index] > 1) fault = "message " + std::to_string(index) + " arrived twice";
        if (ordered[index]) {
            if (last_ordered >= int64_t(index)) fault = "ordered message " + std::to_string(index) + " out of order";
            last_ordered = index;
        }
        ++arrived;
        return 0;
    }
    int on_disconn(Connection*, int) override {
        closed = true;
        return 0;
    }
    std::vector<int32_t> lengths;  // what the other side sends
    std::vector<bool> ordered;
    std::vector<int> times;
    size_t arrived = 0;
    int64_t last_ordered = -1;
    bool closed = false;
    std::string fault;
};

// What happens to one datagram.
struct Fate {
    bool lost = false;
    bool repeated = false;
    int overtakes = 0;  // earlier datagrams still on the link that it passes
};

// Figures of one direction of the link.
struct Direction_Counts {
    int64_t data = 0;         // data datagrams offered to the link
    int64_t resent = 0;       // of which marked retransmitted
    int64_t resent_bytes = 0;
    int64_t lost = 0;
    int largest = 0;          // longest datagram, with the two bytes under the pack header
};

class Link {
public:
    using Fate_Fn = std::function<Fate(int from_side, uint8_t type, const std::string& bytes)>;

    explicit Link(int64_t one_way_ms = 5) : delay_ms(one_way_ms) {
        engine = new Sim_Engine;
        disp = create_net_event_dispatcher(engine);
        for (int s = 0; s < 2; ++s) {
            ends[s] = new Link_End(this, s, engine, disp);
            conns[s] = new UDP_Reliable_Pack_Connection(ends[s], Net_Domain(1), engine, disp);
            receivers[s] = new Receiver;
            conns[s]->register_handler(receivers[s], NET_MASK_ALL, 0);
            conns[s]->open();
        }
        next_tick = engine->now + Time_Value::from_msec(100);
    }
    ~Link() {
        for (int s = 0; s < 2; ++s) {
            if (conns[s]->get_state() != CONN_CLOSED) conns[s]->close(false, false);
            if (conns[s]->get_state() != CONN_CLOSED) disp->dispatch_disconn(ends[s], DISCONN_ERROR);
            engine->detach_handler(conns[s]);
        }
        engine->drop_timers();
        for (int s = 0; s < 2; ++s) {
            conns[s]->remove_ref();
            ends[s]->remove_ref();
            receivers[s]->remove_ref();
        }
        disp->remove_ref();
        engine->remove_ref();
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Queues a message from side s; it is offered to the connection in turn.
    void add_message(int s, int32_t length, bool ordered) {
        Receiver* r = receivers[1 - s];
        r->lengths.push_back(std::max<int32_t>(length, 4));
        r->ordered.push_back(ordered);
        r->times.push_back(0);
    }
    size_t messages(int s) const { return receivers[1 - s]->lengths.size(); }

    // Offers waiting messages until the connection refuses one.
    void offer() {
        for (int s = 0; s < 2; ++s) {
            Receiver* r = receivers[1 - s];
            while (offered[s] < r->lengths.size() && conns[s]->get_state() == CONN_OPEN) {
                uint32_t i = uint32_t(offered[s]);
                auto* b = new Data_Block(r->lengths[i]);
                uint8_t* p = b->data();
                p[0] = uint8_t(i >> 24), p[1] = uint8_t(i >> 16), p[2] = uint8_t(i >> 8), p[3] = uint8_t(i);
                for (int k = 4; k < r->lengths[i]; ++k) p[k] = pattern_byte(i, k);
                int rc = r->ordered[i] ? conns[s]->send(b) : conns[s]->send_unordered(b);
                b->remove_ref();
                if (rc != 0) break;
                ++offered[s];
            }
        }
    }

    void carry(int from, uint8_t type, std::string bytes) {
        Direction_Counts& c = counts[from];
        int size = int(bytes.size()) + 2;
        c.largest = std::max(c.largest, size);
        if (type <= UDP_Reliable_Pack_Connection::PACK_DATA_BASE_RESENT) {
            ++c.data;
            if (type == UDP_Reliable_Pack_Connection::PACK_DATA_RESENT ||
                type == UDP_Reliable_Pack_Connection::PACK_DATA_BASE_RESENT) {
                ++c.resent;
                c.resent_bytes += size;
            }
        }
        Fate f = fate ? fate(from, type, bytes) : Fate{};
        if (f.lost || silent[from] || silent[1 - from]) {
            ++c.lost;
            return;
        }
        auto& q = wire[from];
        Datagram d{engine->now + Time_Value::from_msec(delay_ms), type, std::move(bytes)};
        for (int copy = f.repeated ? 2 : 1; copy > 0; --copy) {
            size_t at = q.size() - std::min<size_t>(size_t(std::max(f.overtakes, 0)), q.size());
            q.insert(q.begin() + std::ptrdiff_t(at), d);
        }
    }

    // Moves the clock to the next arrival or tick and handles what is due.
    void step() {
        offer();
        Time_Value next = engine->next_due(next_tick);
        for (auto& q : wire)
            if (!q.empty() && q.front().due < next) next = q.front().due;
        if (next > engine->now) engine->now = next;
        for (int s = 0; s < 2; ++s) {
            auto& q = wire[s];
            while (!q.empty() && q.front().due <= engine->now) {
                Datagram d = std::move(q.front());
                q.pop_front();
                auto* b = new Data_Block(int32_t(d.bytes.size()));
                if (!d.bytes.empty()) std::memcpy(b->data(), d.bytes.data(), d.bytes.size());
                disp->dispatch_msg(ends[1 - s], b, d.type);
                b->remove_ref();
            }
        }
        if (engine->now >= next_tick) {
            for (auto* c : conns) c->tick(engine->now);
            next_tick = next_tick + Time_Value::from_msec(100);
        }
        engine->run_due();
        engine->dispatch_pending();
    }

    // Steps until everything offered arrived and was acknowledged, or the
    // clock passed the limit; true when it all arrived.
    bool run(int64_t limit_ms) {
        Time_Value end = engine->now + Time_Value::from_msec(limit_ms);
        while (engine->now < end && !settled()) step();
        return settled();
    }
    bool settled() const {
        for (int s = 0; s < 2; ++s)
            if (offered[s] < messages(s) || receivers[1 - s]->arrived < messages(s) || conns[s]->unacked_packs() != 0)
                return false;
        return true;
    }
    // The first fault either receiver saw, or "".
    std::string fault() const { return receivers[0]->fault.empty() ? receivers[1]->fault : receivers[0]->fault; }
    int64_t payload(int s) const {
        int64_t n = 0;
        for (int32_t l : receivers[1 - s]->lengths) n += l;
        return n;
    }

    struct Datagram {
        Time_Value due;
        uint8_t type;
        std::string bytes;
    };
    Sim_Engine* engine;
    Net_Event_Dispatcher* disp;
    Link_End* ends[2];
    UDP_Reliable_Pack_Connection* conns[2];
    Receiver* receivers[2];
    std::deque<Datagram> wire[2];
    Direction_Counts counts[2];
    size_t offered[2] = {0, 0};
    bool silent[2] = {false, false};  // a silent side neither sends nor receives
    Fate_Fn fate;
    int64_t delay_ms;
    Time_Value next_tick;
};

int Link_End::send(uint8_t type, Data_Block** blocks, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i)
        if (blocks[i]) bytes.append(reinterpret_cast<const char*>(blocks[i]->data()), size_t(blocks[i]->length()));
    int n = int(bytes.size()) + 1;
    link->carry(side, type, std::move(bytes));
    return n;
}

}  // namespace reliable_link
