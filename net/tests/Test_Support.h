/*
 * Test doubles for the framework tests. Recorder turns each handler call into a short text, and
 * the fake connection and acceptor satisfy the interfaces with stubs that mostly refuse.
 * Engine_Thread runs an event engine on its own thread. Its call posts a Call_Event aimed at the
 * Caller, whose handle_event runs the carried function on that thread. wait_for polls a condition
 * from the calling thread.
 */
#pragma once
// Test doubles shared by the framework tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/tunnel/Framework.h"

// Records the notifications it receives as short texts.
class Recorder : public Object {
public:
    // Without a log the Recorder only counts calls.
    explicit Recorder(std::string name, std::vector<std::string>* log = nullptr) : name_(std::move(name)), log_(log) {}
    // Runs after every notification, once the count and log are updated.
    std::function<void(Recorder*)> on_call;
    int calls = 0;

    int handle_event(Event*, Event_Arg arg) override { return note("event:" + std::to_string(arg)); }
    int on_new_conn(Acceptor*, Connection*) override { return note("new_conn"); }
    int on_conn_cfm(Connector*, bool ok, Connection*) override { return note(ok ? "cfm:ok" : "cfm:fail"); }
    int on_recv_dgram(Net_Object*, Data_Block*, INet_Addr*, uint8_t type) override {
        return note("dgram:" + std::to_string(type));
    }
    int on_recv_msg(Connection*, Data_Block*, uint8_t type) override { return note("msg:" + std::to_string(type)); }
    int on_sent(Connection*, Data_Block**, int count, int bytes, uint8_t) override {
        return note("sent:" + std::to_string(count) + "/" + std::to_string(bytes));
    }
    int on_disconn(Connection*, int reason) override { return note("disconn:" + std::to_string(reason)); }

private:
    // Every handler goes through here and returns its 0. The log entry is the name, a space and
    // the event text, for example "peer sent:2/300".
    int note(const std::string& what) {
        ++calls;
        if (log_) log_->push_back(name_ + " " + what);
        if (on_call) on_call(this);
        return 0;
    }
    std::string name_;
    std::vector<std::string>* log_;
};

// A message connection that only exists to carry an id.
class Fake_Connection : public Msg_Connection {
public:
    Fake_Connection(Event_Engine* e, Net_Event_Dispatcher* d, const Net_Domain& domain = Net_Domain(1))
        : Msg_Connection(domain, e, d) {}
    using Msg_Connection::close;
    using Msg_Connection::send;
    using Msg_Connection::send_unordered;
    using Msg_Connection::send_unreliable;
    int get_conn_type() const override { return CONN_CLASS_MSG; }
    int get_transport_kind() const override { return TRANSPORT_STREAM_MSGS; }
    int is_datagram() const override { return 0; }
    // The untyped batch send is refused; only the typed send below succeeds.
    int send(Data_Block**, int) override { return -1; }
    int get_peer_addr(INet_Addr&) override { return -1; }
    int get_local_addr(INet_Addr&) override { return -1; }
    int set_option(int, int, const void*, int) override { return -1; }
    int get_option(int, int, void*, int*) override { return -1; }
    int close(bool, bool) override { return -1; }
    Token_Bucket_Mgr* get_token_bucket_mgr() override { return nullptr; }
    void set_token_bucket_mgr(Token_Bucket_Mgr*) override {}
    // The token flags are only stored, so that the getters return what was set.
    void set_check_tokens(bool on) override { check_ = on; }
    bool get_check_tokens() const override { return check_; }
    void set_charge_tokens(bool on) override { charge_ = on; }
    bool get_charge_tokens() const override { return charge_; }
    Traffic_Monitor_Mgr* get_traffic_monitor_mgr() override { return nullptr; }
    void set_traffic_monitor_mgr(Traffic_Monitor_Mgr*) override {}
    int open() override { return 0; }
    int start(int) override { return 0; }
    int get_max_block_length() const override { return 1400; }
    void set_max_block_length(int) override {}
    int send_unordered(Data_Block**, int) override { return -1; }
    int send_unreliable(Data_Block**, int, const Time_Value*) override { return -1; }
    // Records only the type and block count and accepts; the blocks are neither written nor kept.
    int send(uint8_t type, Data_Block** blocks, int count) override {
        sent_type = type;
        sent_count = count;
        (void)blocks;
        return 0;
    }
    int send_unordered(uint8_t, Data_Block**, int) override { return -1; }
    int send_unreliable(uint8_t, Data_Block**, int, const Time_Value*) override { return -1; }

    int sent_type = -1;
    int sent_count = -1;

private:
    bool check_ = false, charge_ = false;
};

// Every operation returns -1, and it reports itself as ACCEPTOR_TCP.
class Fake_Acceptor : public Acceptor_Impl {
public:
    Fake_Acceptor(Event_Engine* e, Net_Event_Dispatcher* d, Connection_Creator* c = nullptr)
        : Acceptor_Impl(Net_Domain(1), e, d, c) {}
    int close() override { return -1; }
    int open(const Net_Addr&, Object*, bool, int) override { return -1; }
    int open_random_port(const char*, Object*, bool, int) override { return -1; }
    int stop() override { return -1; }
    int get_local_addr(INet_Addr&) override { return -1; }
    int get_type() const override { return ACCEPTOR_TCP; }
};

// Runs a function on the engine thread when posted.
class Call_Event : public Event {
public:
    Call_Event(const Event_Type& t, std::function<void()> f) : Event(t), fn(std::move(f)) {}
    std::function<void()> fn;
};

class Caller : public Object {
public:
    int handle_event(Event* e, Event_Arg) override {
        // Assumes every event aimed at a Caller is a Call_Event, as call() posts.
        static_cast<Call_Event*>(e)->fn();
        return 0;
    }
};

// An engine running on its own thread.
class Engine_Thread {
public:
    Engine_Thread() : engine(new Event_Engine_Reactor_Impl), caller(new Caller) {}
    // Stops and joins the thread before releasing the engine it runs.
    ~Engine_Thread() {
        stop();
        caller->remove_ref();
        engine->remove_ref();
    }
    void start() {
        // run_result is written before finished is set, so once stop sees finished the result is
        // in place.
        thread = std::thread([this] {
            run_result = engine->run();
            finished.store(true);
        });
    }
    // Runs fn on the engine thread.
    int call(std::function<void()> fn) {
        // The engine is given the event after this function drops its own reference; a nonzero rc
        // means the post failed and fn will not run.
        auto* ev = new Call_Event(type, std::move(fn));
        ev->set_target(caller);
        int rc = engine->post(ev, 0);
        ev->remove_ref();
        return rc;
    }
    // Stops and joins; false when the engine did not stop within the limit.
    bool stop(int limit_ms = 5000) {
        // Nothing to do when the thread was never started or has already been joined.
        if (!thread.joinable()) return true;
        engine->stop();
        // Polls in 5 ms steps; past the limit it returns false and leaves the thread unjoined.
        for (int waited = 0; !finished.load() && waited < limit_ms; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!finished.load()) return false;
        thread.join();
        return true;
    }

    Event_Engine_Reactor_Impl* engine;
    Caller* caller;
    Event_Type type;
    std::thread thread;
    std::atomic<bool> finished{false};
    // Stays -2 until run returns.
    int run_result = -2;
};

// Waits until pred holds or the limit passes.
inline bool wait_for(const std::function<bool()>& pred, int limit_ms = 5000) {
    // Polls every 2 ms, then tests once more after the limit so that a condition that has just
    // become true still counts.
    for (int waited = 0; waited < limit_ms; waited += 2) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}
