/*
 * Tests Connection_Maintainer against fake connections: Fake_UDP counts probes and records
 * disconnect reasons, and Fake_Reliable counts ticks. The first test drives count_pass by hand,
 * setting traffic flags before each pass and reading the traced count from stdout. The second lets
 * a shared maintainer tick a reliable connection on a running engine. The third checks that
 * stopping the engine disconnects TCP streams before the close handlers hear about it.
 */
#include "Tcp_Test_Support.h"

namespace {

// A basic UDP connection as the maintainer sees it.
class Fake_UDP : public Fake_Connection, public Maintained_Basic_UDP {
public:
    Fake_UDP(Event_Engine* e, Net_Event_Dispatcher* d, bool passive) : Fake_Connection(e, d) {
        flags.passive = passive;
    }
    Connection* maintained_connection() override { return this; }
    Maintained_UDP_Flags& maintainer_flags() override { return flags; }
    // Returns the running probe count, so tests read how many probes the maintainer sent.
    int send_probe() override { return ++probes; }
    int on_disconn(Connection*, int reason) override {
        reasons.push_back(reason);
        return 0;
    }
    Maintained_UDP_Flags flags;
    int probes = 0;
    std::vector<int> reasons;
};

class Fake_Reliable : public Fake_Connection, public Maintained_Reliable_UDP {
public:
    using Fake_Connection::Fake_Connection;
    Connection* maintained_connection() override { return this; }
    void tick(const Time_Value&) override { ++ticks; }
    std::atomic<int> ticks{0};
};

TEST(MaintainerTest, ReapsSilentBasicUdpAndProbesIdleOnes) {
    auto* engine = new Event_Engine_Reactor_Impl;
    auto* disp = create_net_event_dispatcher(engine);
    auto* m = new Connection_Maintainer(engine, disp);
    auto* busy = new Fake_UDP(engine, disp, false);
    auto* silent = new Fake_UDP(engine, disp, false);
    auto* passive = new Fake_UDP(engine, disp, true);
    for (auto* c : {busy, silent, passive}) m->add_basic_udp(c);

    struct Pass {
        size_t traced_count;
        int silent_probes;
        size_t silent_closes;
    };
    // The silent one is closed in the third pass; the count drops in the pass after.
    const Pass passes[] = {{3, 1, 0}, {3, 2, 0}, {3, 2, 1}, {1, 2, 1}};
    for (const Pass& p : passes) {
        // The flags are set again before every pass, and this keeps busy from ever being probed or
        // closed.
        busy->flags.received = busy->flags.sent = true;
        testing::internal::CaptureStdout();
        m->count_pass();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("basic udp conn cnt " + std::to_string(p.traced_count) + ","), std::string::npos) << out;
        EXPECT_EQ(silent->probes, p.silent_probes);
        EXPECT_EQ(silent->reasons.size(), p.silent_closes);
    }
    EXPECT_EQ(silent->reasons, std::vector<int>{DISCONN_ERROR});
    EXPECT_EQ(passive->reasons, std::vector<int>{DISCONN_ERROR});
    EXPECT_EQ(passive->probes, 0);
    EXPECT_EQ(busy->probes, 0);
    EXPECT_TRUE(busy->reasons.empty());
    // Only busy is left; silent and passive were both closed with DISCONN_ERROR, and passive was
    // never probed.
    EXPECT_EQ(m->basic_udp_count(), 1u);

    // A connection that only receives still gets its keep-alive.
    busy->flags.received = true;
    testing::internal::CaptureStdout();
    m->count_pass();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(busy->probes, 1);

    // close_all: every basic UDP connection hears reason 2 and leaves the table.
    m->close_all();
    EXPECT_EQ(busy->reasons, std::vector<int>{DISCONN_ERROR});
    EXPECT_EQ(m->basic_udp_count(), 0u);

    for (auto* c : {busy, silent, passive}) c->remove_ref();
    m->remove_ref();
    disp->remove_ref();
    engine->remove_ref();
}

TEST(MaintainerTest, TicksReliableUdpOnItsEngine) {
    Engine_Thread et;
    auto* disp = create_net_event_dispatcher(et.engine);
    Connection_Maintainer* m = acquire_connection_maintainer(et.engine, disp);
    // acquire returns the maintainer that get_connection_maintainer then reports; release clears
    // it back to null.
    EXPECT_EQ(get_connection_maintainer(), m);
    auto* conn = new Fake_Reliable(et.engine, disp);
    m->add_reliable_udp(conn);
    et.start();
    // ticks is atomic because the engine thread writes it while this thread reads it.
    EXPECT_TRUE(wait_for([&] { return conn->ticks.load() >= 3; }, 60000));
    ASSERT_TRUE(et.stop());
    m->remove_reliable_udp(conn);
    conn->remove_ref();
    release_connection_maintainer();
    EXPECT_EQ(get_connection_maintainer(), nullptr);
    disp->remove_ref();
}

// Tells the probe when the engine's close set is notified.
class Close_Note : public Object {
public:
    explicit Close_Note(Probe* p) : probe(p) {}
    // Logs "close-set" into the same probe log, so its order against the disconnections can be
    // checked.
    void handle_close() override { probe->note("close-set"); }
    Probe* probe;
};

TEST_F(TcpTest, EngineStopClosesTcpStreamsFirst) {
    Peer_Process peer({"serve", "record"});
    int port = peer.port();
    Probe* p = probe();
    connect(TRANSPORT_STREAM_MSGS, port, p);
    connect(TRANSPORT_TCP_STREAM, port, p);
    ASSERT_TRUE(wait_for([&] { return p->count("cfm:ok:state1") == 2; }, 60000));
    auto* note = keep(new Close_Note(p));
    on_engine([&] { return et.engine->add_close_handler(note); });
    ASSERT_TRUE(et.stop());
    // Both streams log disconn:2 before the close set is notified.
    EXPECT_EQ(p->log_copy(),
              (std::vector<std::string>{"cfm:ok:state1", "cfm:ok:state1", "disconn:2", "disconn:2", "close-set"}));
    peer.send("quit");
}

}  // namespace
