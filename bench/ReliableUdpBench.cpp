// Goodput of reliable UDP messages (kind 5) through a relay thread with seeded
// loss, beside the same messages over TCP (kind 3) through the same reactor.
// Prints each goodput, the ratio UDP/TCP and the retransmitted bytes per
// payload byte. Usage: reliable_udp_bench [MiB at 0 % loss] [MiB at 5 % loss]
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "src/p2framework/Framework.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessage = 1024;

class Call_Event : public Event {
public:
    Call_Event(const Event_Type& t, std::function<void()> f) : Event(t), fn(std::move(f)) {}
    std::function<void()> fn;
};

class Caller : public Object {
public:
    int handle_event(Event* e, Event_Arg) override {
        static_cast<Call_Event*>(e)->fn();
        return 0;
    }
};

// Sends count messages as fast as the connection takes them; counts what
// arrives on the other side.
class Pump : public Object {
public:
    Msg_Connection* sender = nullptr;
    Msg_Connection* receiver = nullptr;
    Data_Block* payload = nullptr;
    int64_t to_send = 0;
    int64_t sent = 0;
    std::atomic<int64_t> received{0};
    std::atomic<bool> up{false};
    std::atomic<bool> failed{false};
    Connection* held[2] = {nullptr, nullptr};

    void fill() {
        while (sender && sent < to_send) {
            if (sender->send(0x42, payload) < 0) return;
            ++sent;
        }
    }
    void hold(Connection* c, int i) {
        c->add_ref();
        held[i] = c;
        c->register_handler(this, NET_MASK_RECV | NET_MASK_SENT | NET_MASK_DISCONN, 0);
    }
    int on_new_conn(Acceptor*, Connection* c) override {
        receiver = static_cast<Msg_Connection*>(c);
        hold(c, 1);
        return 0;
    }
    int on_conn_cfm(Connector*, bool ok, Connection* c) override {
        if (!ok || !c) {
            failed = true;
            return 0;
        }
        sender = static_cast<Msg_Connection*>(c);
        hold(c, 0);
        up = true;
        return 0;
    }
    int on_recv_msg(Connection* c, Data_Block* b, uint8_t) override {
        if (c == receiver) received += b->length();
        return 0;
    }
    int on_sent(Connection* c, Data_Block**, int, int, uint8_t) override {
        if (c == sender) fill();
        return 0;
    }
    int on_disconn(Connection*, int) override {
        failed = true;
        return 0;
    }
    void drop_connections() {
        for (Connection*& c : held)
            if (c) {
                c->remove_handler(this, NET_MASK_ALL);
                c->close(false, false);
                c->remove_ref();
                c = nullptr;
            }
        sender = receiver = nullptr;
    }
};

// Forwards datagrams between one client and the server, dropping each with a
// seeded probability; counts the retransmitted data packs from the client.
class Relay {
public:
    Relay(uint16_t server_port, double loss, uint32_t seed) : loss_(loss), rng_(seed) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        INet_Addr local(0, "127.0.0.1");
        bind(fd_, reinterpret_cast<const sockaddr*>(&local.sockaddr()), INet_Addr::kLength);
        socklen_t len = INet_Addr::kLength;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local.sockaddr()), &len);
        port = local.get_port();
        server_ = INet_Addr(server_port, "127.0.0.1");
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port = 0;
    std::atomic<int64_t> resent_bytes{0};
    std::atomic<int64_t> needless_bytes{0};

private:
    void run() {
        uint8_t buf[2048];
        sockaddr_in client{};
        bool have_client = false;
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            bool from_server = from.sin_port == server_.sockaddr().sin_port &&
                               from.sin_addr.s_addr == server_.sockaddr().sin_addr.s_addr;
            if (!from_server) {
                client = from;
                have_client = true;
                // A basic data datagram (1) whose pack type is a retransmission (1 or 3).
                if (n >= 6 && buf[0] == 1 && buf[1] <= 3) {
                    uint16_t seq = uint16_t(((buf[4] << 8) | buf[5]) >> 1);
                    if (buf[1] == 1 || buf[1] == 3) {
                        resent_bytes += n;
                        // Resent although the first copy went through.
                        if (forwarded_[seq]) needless_bytes += n;
                    }
                    if (coin(rng_) < loss_) continue;
                    forwarded_[seq] = true;
                    forward(from_server, have_client, client, buf, n);
                    continue;
                }
            }
            if (coin(rng_) < loss_) continue;
            forward(from_server, have_client, client, buf, n);
        }
    }
    void forward(bool from_server, bool have_client, const sockaddr_in& client, const uint8_t* buf, ssize_t n) {
        {
            const sockaddr_in* to = from_server ? (have_client ? &client : nullptr) : &server_.sockaddr();
            if (to) sendto(fd_, buf, size_t(n), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof *to);
        }
    }
    std::vector<bool> forwarded_ = std::vector<bool>(32768);
    int fd_ = -1;
    double loss_;
    std::mt19937 rng_;
    INet_Addr server_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

struct Engine {
    Engine() : engine(new Event_Engine_Reactor_Impl), caller(new Caller) {
        dispatcher = create_net_event_dispatcher(engine);
        thread = std::thread([this] { engine->run(); });
    }
    ~Engine() {
        engine->stop();
        thread.join();
        dispatcher->remove_ref();
        caller->remove_ref();
        engine->remove_ref();
        destroy_connection_maintainer();
    }
    // Runs fn on the engine thread and waits for it.
    void call(std::function<void()> fn) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        auto* ev = new Call_Event(type, [&] {
            fn();
            std::lock_guard g(m);
            done = true;
            cv.notify_one();
        });
        ev->set_target(caller);
        engine->post(ev, 0);
        ev->remove_ref();
        std::unique_lock g(m);
        cv.wait(g, [&] { return done; });
    }
    Event_Engine_Reactor_Impl* engine;
    Caller* caller;
    Net_Event_Dispatcher* dispatcher;
    Event_Type type;
    std::thread thread;
};

struct Result {
    double mbit = 0;
    double resent_per_byte = 0;
    double needless_per_byte = 0;
    bool ok = false;
};

// Sends bytes as 1 KiB messages of the kind, through a lossy relay for UDP.
Result run(Engine& e, int kind, int64_t bytes, double loss, uint32_t seed) {
    Result r;
    Pump* pump = new Pump;
    pump->to_send = bytes / kMessage;
    pump->payload = new Data_Block(kMessage);
    for (int i = 0; i < kMessage; ++i) pump->payload->data()[i] = uint8_t(i);
    Acceptor* acceptor = nullptr;
    Connector* connector = nullptr;
    uint16_t server_port = 0;
    e.call([&] {
        acceptor = create_acceptor(kind, Net_Domain(1), e.engine, e.dispatcher);
        acceptor->open(INet_Addr(0, "127.0.0.1"), pump, true, 16);
        INet_Addr local;
        acceptor->get_local_addr(local);
        server_port = local.get_port();
    });
    Relay* relay = kind == TRANSPORT_RELIABLE_UDP_MSGS ? new Relay(server_port, loss, seed) : nullptr;
    e.call([&] {
        connector = create_connector(kind, Net_Domain(1), e.engine, e.dispatcher);
        connector->connect(INet_Addr(relay ? relay->port : server_port, "127.0.0.1"), pump, nullptr, Net_Addr::any(),
                           false);
    });
    auto limit = Clock::now() + std::chrono::seconds(30);
    while (!pump->up && !pump->failed && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (pump->up) {
        while (pump->receiver == nullptr && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto start = Clock::now();
        e.call([&] { pump->fill(); });
        auto deadline = start + std::chrono::seconds(600);
        while (pump->received < pump->to_send * kMessage && !pump->failed && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        r.ok = pump->received == pump->to_send * kMessage;
        r.mbit = double(pump->received) * 8 / secs / 1e6;
        if (relay) {
            r.resent_per_byte = double(relay->resent_bytes) / double(pump->to_send * kMessage);
            r.needless_per_byte = double(relay->needless_bytes) / double(pump->to_send * kMessage);
        }
    }
    e.call([&] {
        pump->drop_connections();
        connector->remove_ref();
        acceptor->close();
        acceptor->remove_ref();
    });
    delete relay;
    pump->payload->remove_ref();
    pump->remove_ref();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t clean_mib = argc > 1 ? std::atoll(argv[1]) : 32;
    int64_t lossy_mib = argc > 2 ? std::atoll(argv[2]) : 8;
    // The framework traces to standard output; the figures go to the original one.
    FILE* out = fdopen(dup(1), "w");
    if (FILE* null = std::freopen("/dev/null", "w", stdout); !null || !out) return 1;
    Engine e;
    Result udp = run(e, TRANSPORT_RELIABLE_UDP_MSGS, clean_mib << 20, 0.0, 1);
    std::fprintf(out, "reliable udp, 0 %% loss: %lld MiB in 1 KiB messages: %.2f Mbit/s, retransmitted %.4f B/B%s\n",
                (long long)clean_mib, udp.mbit, udp.resent_per_byte, udp.ok ? "" : " (INCOMPLETE)");
    std::fflush(out);
    Result lossy = run(e, TRANSPORT_RELIABLE_UDP_MSGS, lossy_mib << 20, 0.05, 20261214);
    std::fprintf(out, "reliable udp, 5 %% loss: %lld MiB in 1 KiB messages: %.2f Mbit/s, retransmitted %.4f B/B (%.4f needless)%s\n",
                (long long)lossy_mib, lossy.mbit, lossy.resent_per_byte, lossy.needless_per_byte, lossy.ok ? "" : " (INCOMPLETE)");
    std::fflush(out);
    Result tcp = run(e, TRANSPORT_STREAM_MSGS, clean_mib << 20, 0.0, 0);
    std::fprintf(out, "tcp messages: %lld MiB in 1 KiB messages: %.2f Mbit/s%s\n", (long long)clean_mib, tcp.mbit,
                tcp.ok ? "" : " (INCOMPLETE)");
    if (tcp.mbit > 0) std::fprintf(out, "ratio udp/tcp at 0 %% loss: %.3f\n", udp.mbit / tcp.mbit);
    return udp.ok && lossy.ok && tcp.ok ? 0 : 1;
}
