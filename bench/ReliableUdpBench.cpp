// Goodput of reliable UDP messages (kind 5) through a relay thread with seeded
// loss, duplicates, reordering and delay, beside the same messages over TCP
// (kind 3) through the same reactor; at 0 % loss without delay also straight, as
// TCP runs (three turns of each, their medians compared). For 1 KiB messages and
// mixed sizes up to 32 KiB it prints each goodput, the retransmitted bytes per
// payload byte, the most bytes the sender had in flight, and each figure as a
// ratio to its target.
// Usage: reliable_udp_bench [MiB without delay] [MiB with 25 ms each way]
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/tunnel/Framework.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessage = 1024;
constexpr int kLargest = 32766;  // the kind-5 type byte makes the pack's 32767

// Message i of a run: 1 KiB, or mixed sizes up to the largest.
int message_length(bool mixed, int64_t i) {
    if (!mixed) return kMessage;
    static const int edges[] = {kLargest, 1, 1399, 1400, 16384};
    if (i < int64_t(std::size(edges))) return edges[i];
    return 1 + int((uint64_t(i) * 2654435761u) % kLargest);
}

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
    Data_Block* payload = nullptr;  // the largest message; shorter ones are views of it
    bool mixed = false;
    int64_t to_send = 0;  // messages
    int64_t sent = 0;
    std::atomic<int64_t> received{0};
    std::atomic<bool> up{false};
    std::atomic<bool> failed{false};
    Connection* held[2] = {nullptr, nullptr};

    void fill() {
        while (sender && sent < to_send) {
            Ref<Data_Block> b = Ref<Data_Block>::adopt(new Data_Block(payload, 0, message_length(mixed, sent)));
            if (sender->send(0x42, b.get()) < 0) return;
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

// How the relay treats datagrams, each way.
struct Impairment {
    double loss = 0;
    double repeat = 0;
    double reorder = 0;  // share held back behind up to 3 later datagrams
    int delay_ms = 0;
};

// Forwards datagrams between one client and the server through a seeded
// impairment; counts the retransmitted data packs from the client.
class Relay {
public:
    Relay(uint16_t server_port, const Impairment& how, uint32_t seed) : how_(how), rng_(seed) {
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
    struct Datagram {
        Clock::time_point due;
        bool from_server;
        std::vector<uint8_t> bytes;
        int behind = 0;  // later datagrams to let pass first
    };
    // Datagrams in batches both ways, so that the relay costs little beside the connection.
    void run() {
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        mmsghdr msgs[kBatch];
        iovec parts[kBatch];
        sockaddr_in froms[kBatch];
        while (!stop_) {
            int wait = 50;
            if (!line_.empty() || !held_.empty()) wait = 1;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, wait) > 0) {
                for (;;) {
                    for (int i = 0; i < kBatch; ++i) {
                        parts[i] = iovec{bufs_[i], sizeof bufs_[i]};
                        msgs[i] = mmsghdr{};
                        msgs[i].msg_hdr.msg_name = &froms[i];
                        msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
                        msgs[i].msg_hdr.msg_iov = &parts[i];
                        msgs[i].msg_hdr.msg_iovlen = 1;
                    }
                    int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
                    for (int i = 0; i < n; ++i) take(froms[i], bufs_[i], msgs[i].msg_len, coin);
                    if (n < kBatch) break;
                }
            }
            release(Clock::now());
            flush();
        }
    }
    void take(const sockaddr_in& from, const uint8_t* buf, ssize_t n, std::uniform_real_distribution<double>& coin) {
        bool from_server = from.sin_port == server_.sockaddr().sin_port &&
                           from.sin_addr.s_addr == server_.sockaddr().sin_addr.s_addr;
        bool counted = false;
        uint16_t seq = 0;
        if (!from_server) {
            client_ = from;
            have_client_ = true;
            // A basic data datagram (1) whose pack type is data (0 to 3).
            if (n >= 6 && buf[0] == 1 && buf[1] <= 3) {
                counted = true;
                seq = uint16_t(((buf[4] << 8) | buf[5]) >> 1);
                if (buf[1] == 1 || buf[1] == 3) {
                    resent_bytes += n;
                    // Resent although a copy went through already.
                    if (forwarded_[seq]) needless_bytes += n;
                }
            }
        }
        if (coin(rng_) < how_.loss) return;
        if (counted) forwarded_[seq] = true;
        Datagram d{Clock::now() + std::chrono::milliseconds(how_.delay_ms), from_server, {buf, buf + n}};
        for (int copies = coin(rng_) < how_.repeat ? 2 : 1; copies > 0; --copies) {
            d.behind = coin(rng_) < how_.reorder ? 1 + int(coin(rng_) * 3) : 0;
            line_.push_back(d);
        }
    }
    void release(Clock::time_point now) {
        while (!line_.empty() && line_.front().due <= now) {
            Datagram d = std::move(line_.front());
            line_.pop_front();
            if (d.behind > 0) {
                held_.push_back(std::move(d));
                continue;
            }
            forward(d);
            for (auto it = held_.begin(); it != held_.end();) {
                if (it->from_server == d.from_server && --it->behind <= 0) {
                    forward(*it);
                    it = held_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // A held datagram that nothing passes goes after 20 ms.
        for (auto it = held_.begin(); it != held_.end();) {
            if (now - it->due > std::chrono::milliseconds(20)) {
                forward(*it);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Moves the bytes out of d.
    void forward(Datagram& d) {
        if (d.from_server && !have_client_) return;
        out_.push_back(std::move(d));
    }
    void flush() {
        std::vector<mmsghdr> msgs(out_.size());
        std::vector<iovec> parts(out_.size());
        for (size_t i = 0; i < out_.size(); ++i) {
            parts[i] = iovec{out_[i].bytes.data(), out_[i].bytes.size()};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = out_[i].from_server ? &client_ : const_cast<sockaddr_in*>(&server_.sockaddr());
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs[i].msg_hdr.msg_iov = &parts[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (size_t done = 0; done < msgs.size();) {
            int n = sendmmsg(fd_, msgs.data() + done, unsigned(msgs.size() - done), MSG_NOSIGNAL);
            done += n > 0 ? size_t(n) : 1;
        }
        out_.clear();
    }
    std::vector<bool> forwarded_ = std::vector<bool>(32768);
    std::deque<Datagram> line_;
    std::vector<Datagram> out_;  // forwarded at the end of the relay's turn
    static constexpr int kBatch = 64;
    uint8_t bufs_[kBatch][2048];
    std::list<Datagram> held_;
    sockaddr_in client_{};
    bool have_client_ = false;
    int fd_ = -1;
    Impairment how_;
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
    int32_t most_in_flight = 0;
    bool ok = false;
};

// Sends about bytes in messages of the kind, through the relay for UDP unless direct.
Result run(Engine& e, int kind, int64_t bytes, bool mixed, const Impairment& how, uint32_t seed, bool direct = false) {
    Result r;
    Pump* pump = new Pump;
    pump->mixed = mixed;
    int64_t payload_bytes = 0;
    while (payload_bytes < bytes) payload_bytes += message_length(mixed, pump->to_send++);
    pump->payload = new Data_Block(kLargest);
    for (int i = 0; i < kLargest; ++i) pump->payload->data()[i] = uint8_t(i);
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
    Relay* relay = kind == TRANSPORT_RELIABLE_UDP_MSGS && !direct ? new Relay(server_port, how, seed) : nullptr;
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
        while (pump->received < payload_bytes && !pump->failed && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        r.ok = pump->received == payload_bytes;
        r.mbit = double(pump->received) * 8 / secs / 1e6;
        if (relay) {
            r.resent_per_byte = double(relay->resent_bytes) / double(payload_bytes);
            r.needless_per_byte = double(relay->needless_bytes) / double(payload_bytes);
        }
    }
    e.call([&] {
        if (kind == TRANSPORT_RELIABLE_UDP_MSGS && pump->sender)
            if (auto* packs = dynamic_cast<UDP_Reliable_Pack_Connection*>(
                    static_cast<Msg_Block_Connection*>(pump->sender)->get_lower()))
                r.most_in_flight = packs->most_in_flight();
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

constexpr int kTurns = 3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string listed(const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : ", ") + std::to_string(int64_t(x + 0.5));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : 16;
    int64_t delayed_mib = argc > 2 ? std::atoll(argv[2]) : 2;
    // The framework traces to standard output; the figures go to the original one.
    FILE* out = fdopen(dup(1), "w");
    if (FILE* null = std::freopen("/dev/null", "w", stdout); !null || !out) return 1;
    constexpr double kWindowBytes = UDP_Reliable_Pack_Connection::kWindow;
    struct Setting {
        const char* name;
        Impairment how;
        double min_mbit;     // 0: none
        double max_resent;   // resent bytes per payload byte
    };
    const Setting settings[] = {
        {"0 % loss", {}, 0, 0},
        {"5 % loss", {0.05, 0, 0, 0}, 10, 0.075},
        {"7 % loss, 3 % repeated, 3 % reordered by up to 3", {0.07, 0.03, 0.03, 0}, 5, 0.12},
        {"0 % loss, 25 ms each way", {0, 0, 0, 25}, 0, 0},
        {"5 % loss, 25 ms each way", {0.05, 0, 0, 25}, 0, 0},
        {"7 % loss, 3 % repeated, 3 % reordered, 25 ms each way", {0.07, 0.03, 0.03, 25}, 0, 0},
    };
    Engine e;
    bool all_ok = true, all_met = true;
    for (bool mixed : {false, true}) {
        const char* sizes = mixed ? "mixed sizes up to 32 KiB" : "1 KiB messages";
        // TCP and straight reliable UDP, taken in turns so that both meet the same moments of the
        // machine; their medians are compared.
        std::vector<double> tcp_runs, straight_runs;
        Result tcp, straight;
        for (int i = 0; i < kTurns; ++i) {
            tcp = run(e, TRANSPORT_STREAM_MSGS, mib << 20, mixed, {}, 0);
            straight = run(e, TRANSPORT_RELIABLE_UDP_MSGS, mib << 20, mixed, {}, 0, true);
            all_ok = all_ok && tcp.ok && straight.ok;
            tcp_runs.push_back(tcp.mbit);
            straight_runs.push_back(straight.mbit);
        }
        const double tcp_mbit = median(tcp_runs), straight_mbit = median(straight_runs);
        std::fprintf(out, "tcp, %s, %lld MiB: %.2f Mbit/s (median of %s)%s\n", sizes, (long long)mib, tcp_mbit,
                     listed(tcp_runs).c_str(), all_ok ? "" : " (INCOMPLETE)");
        std::fflush(out);
        uint32_t seed = 20261214;
        for (const Setting& s : settings) {
            int64_t bytes = (s.how.delay_ms ? delayed_mib : mib) << 20;
            Result udp = run(e, TRANSPORT_RELIABLE_UDP_MSGS, bytes, mixed, s.how, seed++);
            std::fprintf(out, "reliable udp, %s, %s, %lld MiB: %.2f Mbit/s, resent %.4f B/B (%.4f needless), "
                              "most in flight %d B%s\n",
                         sizes, s.name, (long long)(bytes >> 20), udp.mbit, udp.resent_per_byte,
                         udp.needless_per_byte, udp.most_in_flight, udp.ok ? "" : " (INCOMPLETE)");
            // Each target as a ratio: at least 1 for "at least" targets, at most 1 for "at most" ones.
            std::string ratios;
            auto ratio = [&](const char* what, double v, bool at_least) {
                char b[96];
                std::snprintf(b, sizeof b, "%s%s %.3f (%s 1)", ratios.empty() ? "" : ", ", what, v, at_least ? ">=" : "<=");
                ratios += b;
                all_met = all_met && (at_least ? v >= 1 : v <= 1);
            };
            ratio("in flight/window", udp.most_in_flight / kWindowBytes, false);
            if (s.how.delay_ms == 0 && s.how.loss == 0) {
                // The relay's thread hand-offs add a round trip TCP does not pay, and the window
                // (kWindow) caps what is in flight per round trip: goodput beside TCP is measured
                // straight, socket to socket, as TCP runs; through the relay only resends count.
                std::fprintf(out, "reliable udp, %s, 0 %% loss, straight, %lld MiB: %.2f Mbit/s (median of %s), "
                                  "most in flight %d B\n",
                             sizes, (long long)(bytes >> 20), straight_mbit, listed(straight_runs).c_str(),
                             straight.most_in_flight);
                ratio("straight in flight/window", straight.most_in_flight / kWindowBytes, false);
                ratio("straight goodput/(0.5 x tcp)", tcp_mbit > 0 ? straight_mbit / (0.5 * tcp_mbit) : 0, true);
                ratios += udp.resent_per_byte == 0 ? ", no resends" : ", RESENDS";
                all_met = all_met && udp.resent_per_byte == 0;
            }
            if (s.min_mbit > 0) ratio("goodput/target", udp.mbit / s.min_mbit, true);
            if (s.max_resent > 0) ratio("resent/target", udp.resent_per_byte / s.max_resent, false);
            if (s.how.delay_ms > 0 && s.how.loss == 0.05 && s.how.repeat == 0) {
                double bound = 0.5 * kWindowBytes * 8 / (2 * s.how.delay_ms / 1000.0) / 1e6;
                ratio("goodput/(0.5 x window/round trip)", udp.mbit / bound, true);
            }
            std::fprintf(out, "  %s\n", ratios.c_str());
            std::fflush(out);
            all_ok = all_ok && udp.ok;
        }
    }
    std::fprintf(out, "targets %s\n", all_met ? "met" : "NOT met");
    return all_ok ? 0 : 1;
}
