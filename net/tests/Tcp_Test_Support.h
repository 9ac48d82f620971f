#pragma once
// An engine thread with its own dispatcher, and a handler that records what
// the TCP stacks report, for the TCP stack tests.
#include <dirent.h>

#include <future>
#include <mutex>

#include "Peer_Process.h"
#include "Test_Support.h"

inline int open_fd_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Byte i of a test stream.
inline uint8_t pattern_byte(int64_t i) { return uint8_t(i % 251); }

inline Data_Block* make_block(const std::string& bytes) {
    auto* b = new Data_Block;
    b->assign(bytes.data(), int32_t(bytes.size()));
    return b;
}

inline Data_Block* pattern_block(int64_t start, int32_t length) {
    auto* b = new Data_Block(length);
    for (int32_t i = 0; i < length; ++i) b->data()[i] = pattern_byte(start + i);
    return b;
}

// The message i of the Python peer's message echo: type i % 256 and
// pattern_payload(i).
inline int32_t echo_payload_length(int i) { return i == 999 ? 65533 : int32_t((int64_t(i) * 7919) % 65534); }
inline std::string echo_payload(int i) {
    std::string s(size_t(echo_payload_length(i)), '\0');
    for (size_t j = 0; j < s.size(); ++j) s[j] = char((i + int(j)) % 251);
    return s;
}

class Probe : public Object {
public:
    struct Msg {
        Connection* conn;
        int type;
        std::string bytes;
    };
    std::mutex mu;
    std::vector<std::string> log;
    std::vector<Msg> msgs;
    std::vector<std::pair<int, int>> sent;  // block count, bytes
    std::vector<int> sent_types;
    std::vector<Connection*> conns;  // one reference each
    std::function<void(Connection*)> on_ready;
    std::function<void(Connection*, Data_Block*, uint8_t)> on_msg;
    std::function<void(Connection*)> on_sent_hook;
    std::function<void(Connection*, int)> on_gone;

    ~Probe() override { release_all(); }

    // Noted after the connection is held: a test that waits for the note then takes conn().
    int on_conn_cfm(Connector*, bool ok, Connection* c) override {
        std::string what = std::string(ok ? "cfm:ok" : "cfm:fail") + (c && ok ? ":state" + std::to_string(c->get_state()) : "");
        if (ok && c) adopt(c);
        note(what);
        return 0;
    }
    int on_new_conn(Acceptor*, Connection* c) override {
        adopt(c);
        note("new");
        return 0;
    }
    // The test's callback runs before the message is counted: a test that waits for the
    // count then reads what its callback wrote.
    int on_recv_msg(Connection* c, Data_Block* b, uint8_t type) override {
        std::string bytes(reinterpret_cast<const char*>(b->data()), size_t(b->length()));
        if (on_msg) on_msg(c, b, type);
        std::lock_guard g(mu);
        msgs.push_back({c, type, std::move(bytes)});
        return 0;
    }
    int on_sent(Connection* c, Data_Block**, int count, int bytes, uint8_t type) override {
        {
            std::lock_guard g(mu);
            sent.emplace_back(count, bytes);
            sent_types.push_back(type);
        }
        if (on_sent_hook) on_sent_hook(c);
        return 0;
    }
    int on_disconn(Connection* c, int reason) override {
        note("disconn:" + std::to_string(reason));
        if (on_gone) on_gone(c, reason);
        return 0;
    }

    void adopt(Connection* c) {
        c->add_ref();
        {
            std::lock_guard g(mu);
            conns.push_back(c);
        }
        c->register_handler(this, NET_MASK_RECV | NET_MASK_SENT | NET_MASK_DISCONN, 0);
        if (on_ready) on_ready(c);
    }
    void note(const std::string& what) {
        std::lock_guard g(mu);
        log.push_back(what);
    }
    size_t count(const std::string& what) {
        std::lock_guard g(mu);
        return size_t(std::count(log.begin(), log.end(), what));
    }
    std::vector<std::string> log_copy() {
        std::lock_guard g(mu);
        return log;
    }
    size_t msg_count() {
        std::lock_guard g(mu);
        return msgs.size();
    }
    size_t sent_count() {
        std::lock_guard g(mu);
        return sent.size();
    }
    Connection* conn(size_t i = 0) {
        std::lock_guard g(mu);
        return i < conns.size() ? conns[i] : nullptr;
    }
    void release_all() {
        std::vector<Connection*> held;
        {
            std::lock_guard g(mu);
            held.swap(conns);
        }
        for (Connection* c : held) {
            c->close(false, false);
            c->remove_ref();
        }
    }
};

class TcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        disp = create_net_event_dispatcher(et.engine);
        et.start();
    }
    void TearDown() override {
        on_engine([&] {
            for (Probe* p : probes) {
                p->on_ready = nullptr;
                p->on_msg = nullptr;
                p->on_sent_hook = nullptr;
                p->on_gone = nullptr;
                p->release_all();
            }
            for (Object* o : objects) {
                if (auto* a = dynamic_cast<Acceptor*>(o)) a->close();
                o->remove_ref();
            }
            objects.clear();
        });
        EXPECT_TRUE(et.stop());
        for (Probe* p : probes) p->remove_ref();
        disp->remove_ref();
        destroy_connection_maintainer();
    }

    // Runs fn on the engine thread and waits for it.
    template <class F>
    auto on_engine(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(fn);
        auto result = task.get_future();
        // Once the engine has stopped, the calling thread is the only one left.
        if (et.call([&] { task(); }) != 0) task();
        result.wait();
        return result.get();
    }
    Probe* probe() {
        probes.push_back(new Probe);
        return probes.back();
    }
    // Keeps an object until the end of the test (released on the engine thread).
    template <class T>
    T* keep(T* obj) {
        objects.push_back(obj);
        return obj;
    }
    // A connector of the kind, started towards 127.0.0.1:port on the engine thread.
    Connector* connect(int kind, int port, Probe* p, const Time_Value* timeout = nullptr) {
        return on_engine([&] {
            Connector* c = keep(create_connector(kind, Net_Domain(1), et.engine, disp));
            c->connect(INet_Addr(uint16_t(port), "127.0.0.1"), p, timeout, Net_Addr::any(), false);
            return c;
        });
    }
    // An acceptor of the kind listening on 127.0.0.1 with a free port.
    Acceptor* listen(int kind, Probe* p, int& port) {
        return on_engine([&] {
            Acceptor* a = keep(create_acceptor(kind, Net_Domain(1), et.engine, disp));
            EXPECT_EQ(a->open(INet_Addr(0, "127.0.0.1"), p, true, 128), 0);
            INet_Addr local;
            a->get_local_addr(local);
            port = local.get_port();
            return a;
        });
    }

    Engine_Thread et;
    Net_Event_Dispatcher* disp = nullptr;
    std::vector<Probe*> probes;
    std::vector<Object*> objects;
};
