/*
 * Tests for Net_Event_Dispatcher_Impl, which routes message, sent, disconnect, confirmation and
 * new-connection events to handlers registered per object id. Handlers can be registered by event
 * kind, by message type or for a whole domain, and are called in priority order. Each fixture
 * builds an engine that is never run, a dispatcher on it, a Fake_Connection holding its own id and
 * a three-byte block. Recorder handlers append "name kind:value" lines to a shared log, which each
 * test compares with the expected order. Later tests cover removal during dispatch, id release and
 * recycling, domain numbering, connection helpers and the process-wide engine and dispatcher.
 */
#include "Test_Support.h"

namespace {

// Exposes the protected stamp setter so a test can force the dispatch stamp to wrap.
class Test_Dispatcher : public Net_Event_Dispatcher_Impl {
public:
    using Net_Event_Dispatcher_Impl::Net_Event_Dispatcher_Impl;
    using Net_Event_Dispatcher_Impl::set_stamp_counter;
};

// The engine is not running, so registrations apply before their call returns.
class DispatcherTest : public ::testing::Test {
protected:
    // Built in dependency order: the dispatcher needs the engine, and the connection needs both.
    void SetUp() override {
        engine = new Event_Engine_Reactor_Impl;
        disp = new Test_Dispatcher(engine);
        conn = new Fake_Connection(engine, disp);
        block = new Data_Block(3);
    }
    // Torn down in reverse order. conn is null when a test already dropped it, and a test that
    // frees a recorder itself pops it from the list first, so nothing is released twice.
    void TearDown() override {
        block->remove_ref();
        if (conn) conn->remove_ref();
        for (auto* r : recorders) r->remove_ref();
        disp->remove_ref();
        engine->remove_ref();
    }
    // The fixture's list owns every recorder made here, and all of them write to the one shared
    // log.
    Recorder* rec(const std::string& name) {
        recorders.push_back(new Recorder(name, &log));
        return recorders.back();
    }
    Event_Engine_Reactor_Impl* engine;
    Test_Dispatcher* disp;
    Fake_Connection* conn;
    Data_Block* block;
    std::vector<Recorder*> recorders;
    std::vector<std::string> log;
};

TEST_F(DispatcherTest, DeliversByIdKindAndTypeInPriorityOrder) {
    Recorder *low = rec("low"), *high = rec("high"), *eq = rec("eq"), *other = rec("other");
    int32_t id = conn->get_id();
    // high takes every kind at priority 5. low and eq share priority 1 and are called in
    // registration order, and other is registered only for type 'n' on this id.
    ASSERT_EQ(conn->register_handler(low, NET_MASK_RECV | NET_MASK_DISCONN, 1), 0);
    ASSERT_EQ(conn->register_handler(high, NET_MASK_ALL, 5), 0);
    ASSERT_EQ(conn->register_handler(eq, NET_MASK_RECV, 1), 0);
    ASSERT_EQ(disp->register_msg_handler(id, 'n', other, 0), 0);

    EXPECT_EQ(disp->dispatch_msg(conn, block, 'n'), 0);
    // 'n' is 110. Handlers run highest priority first, and other, at priority 0, comes last.
    EXPECT_EQ(log, (std::vector<std::string>{"high msg:110", "low msg:110", "eq msg:110", "other msg:110"}));

    log.clear();
    // No handler is registered for type 'm' (109), so only the kind handlers see it.
    EXPECT_EQ(disp->dispatch_msg(conn, block, 'm'), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"high msg:109", "low msg:109", "eq msg:109"}));

    log.clear();
    Data_Block* blocks[2] = {block, block};
    // Only handlers with the matching kind bit are called. Sent and confirmation events reach high
    // alone, and disconnect reaches high and low but not eq, which asked only for receives.
    EXPECT_EQ(disp->dispatch_sent(conn, blocks, 2, 6, 0), 0);
    EXPECT_EQ(disp->dispatch_disconn(conn, DISCONN_BY_PEER), 0);
    EXPECT_EQ(disp->dispatch_conn_cfm(nullptr, true, conn), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"high sent:2/6", "high disconn:1", "low disconn:1", "high cfm:ok"}));

    // Nothing registered for new connections of this id.
    EXPECT_EQ(disp->dispatch_conn_cfm(nullptr, false, nullptr, 12345), -1);
}

TEST_F(DispatcherTest, AHandlerOfKindAndTypeIsCalledOncePerMessage) {
    Recorder* both = rec("both");
    conn->register_handler(both, NET_MASK_RECV, 0);
    disp->register_msg_handler(conn->get_id(), 'n', both, 0);
    // both is registered by kind and by type, yet it is called once per message.
    disp->dispatch_msg(conn, block, 'n');
    disp->dispatch_msg(conn, block, 'n');
    EXPECT_EQ(both->calls, 2);

    // Also across the wrap of the dispatch stamp.
    disp->set_stamp_counter(0xFFFFFFFFu);
    disp->dispatch_msg(conn, block, 'n');
    EXPECT_EQ(both->calls, 3);
    EXPECT_EQ(disp->stamp_counter(), 1u);
    disp->dispatch_msg(conn, block, 'n');
    EXPECT_EQ(both->calls, 4);
}

TEST_F(DispatcherTest, DomainWideMessageHandlers) {
    Recorder* wide = rec("wide");
    ASSERT_EQ(disp->register_domain_msg_handler('g', wide, Net_Domain(1), 0), 0);
    // Delivered, but only per-object handlers count for the result.
    EXPECT_EQ(disp->dispatch_msg(conn, block, 'g'), -1);
    // 'g' is 103. The domain-wide handler sees it even though no per-object handler is registered.
    EXPECT_EQ(log, (std::vector<std::string>{"wide msg:103"}));
    // Other domains do not see it.
    auto* stranger = new Fake_Connection(engine, disp, Net_Domain(2));
    disp->dispatch_msg(stranger, block, 'g');
    EXPECT_EQ(wide->calls, 1);
    stranger->remove_ref();

    // After removal the domain handler gets no further calls, so its count stays 1.
    disp->remove_domain_msg_handler('g', wide, Net_Domain(1));
    disp->dispatch_msg(conn, block, 'g');
    EXPECT_EQ(wide->calls, 1);
}

TEST_F(DispatcherTest, RemovalInsideAHandlerIsSafe) {
    Recorder *first = rec("first"), *second = rec("second"), *third = rec("third");
    int32_t id = conn->get_id();
    disp->register_msg_handler(id, 'n', first, 3);
    disp->register_msg_handler(id, 'n', second, 2);
    disp->register_msg_handler(id, 'n', third, 1);
    // first removes second during the same dispatch. second is skipped even though it was already
    // in line, and third still runs.
    first->on_call = [&](Recorder*) { disp->remove_msg_handler(id, 'n', second); };
    disp->dispatch_msg(conn, block, 'n');
    EXPECT_EQ(log, (std::vector<std::string>{"first msg:110", "third msg:110"}));
    // Removing one handler leaves the others in place, so the type still has handlers.
    EXPECT_EQ(disp->has_msg_handler(id, 'n'), true);

    // A handler may drop its own last reference during its call.
    log.clear();
    // third unregisters itself and drops its last reference mid-call. It is popped from recorders
    // first so that TearDown does not release it again.
    third->on_call = [&](Recorder* self) {
        disp->remove_handler_everywhere(self);
        recorders.pop_back();
        self->remove_ref();
    };
    first->on_call = nullptr;
    disp->dispatch_msg(conn, block, 'n');
    disp->dispatch_msg(conn, block, 'n');
    // The first dispatch still reaches third, but the second reaches only first.
    EXPECT_EQ(log, (std::vector<std::string>{"first msg:110", "third msg:110", "first msg:110"}));
}

TEST_F(DispatcherTest, RemovalsEmptyTheirCells) {
    Recorder *h = rec("h"), *k = rec("k");
    int32_t id = conn->get_id();
    conn->register_handler(h, NET_MASK_ALL, 0);
    conn->register_handler(k, NET_MASK_CONN_CFM, 0);
    EXPECT_TRUE(disp->has_net_handler(id, NET_KIND_CONN_CFM));
    // Clearing h's confirmation bit leaves k in that cell. The cell reports empty only after k
    // goes too, while h's other kinds stay registered.
    conn->remove_handler(h, NET_MASK_CONN_CFM);
    EXPECT_TRUE(disp->has_net_handler(id, NET_KIND_CONN_CFM));  // k is still there
    conn->remove_handler(k, NET_MASK_CONN_CFM);
    EXPECT_FALSE(disp->has_net_handler(id, NET_KIND_CONN_CFM));
    EXPECT_TRUE(disp->has_net_handler(id, NET_KIND_RECV));

    disp->register_msg_handler(id, 1, h, 0);
    disp->register_msg_handler(id, 9, k, 0);
    // With a null handler, remove_msg_handlers clears the id's handlers for both types registered
    // here.
    disp->remove_msg_handlers(id, nullptr);
    EXPECT_FALSE(disp->has_msg_handler(id, 1));
    EXPECT_FALSE(disp->has_msg_handler(id, 9));
}

TEST_F(DispatcherTest, ReleasedIdsNoLongerDispatch) {
    Recorder* h = rec("h");
    conn->register_handler(h, NET_MASK_ALL, 0);
    int32_t id = conn->get_id();
    Net_Domain d;
    // The fixture's connection lives in domain 1.
    ASSERT_EQ(disp->get_domain_of(id, d), 0);
    EXPECT_EQ(d.get_id(), 1);
    // Once the id is released it has no domain, and dispatch to it returns -1 without calling h.
    disp->release_id(id);
    EXPECT_EQ(disp->get_domain_of(id, d), -1);
    EXPECT_EQ(disp->dispatch_msg(conn, block, 0), -1);
    EXPECT_EQ(h->calls, 0);
    // Registrations that cannot be applied say so.
    EXPECT_EQ(conn->register_handler(h, NET_MASK_ALL, 0), -1);
    EXPECT_EQ(disp->register_msg_handler(id, 1, h, 0), -1);
    // Registration also fails for an id with no owner, an unknown domain and a null handler.
    EXPECT_EQ(disp->register_net_handler(40000, h, NET_MASK_ALL, 0), -1);
    EXPECT_EQ(disp->register_domain_net_handler(NET_MASK_ALL, h, Net_Domain(77), 0), -1);
    EXPECT_EQ(conn->register_handler(nullptr, NET_MASK_ALL, 0), -1);
}

TEST_F(DispatcherTest, NewConnectionsReachTheAcceptorsHandlers) {
    Recorder* h = rec("h");
    auto* acceptor = new Fake_Acceptor(engine, disp);
    // Handlers registered on the acceptor receive new-connection events. After removal
    // dispatch_new_conn returns -1, and h keeps its single call.
    EXPECT_EQ(acceptor->register_handler(h, 0), 0);
    EXPECT_EQ(disp->dispatch_new_conn(acceptor, conn), 0);
    acceptor->remove_handler(h);
    EXPECT_EQ(disp->dispatch_new_conn(acceptor, conn), -1);
    EXPECT_EQ(h->calls, 1);
    acceptor->remove_ref();
}

TEST_F(DispatcherTest, ObjectsTakeAndGiveBackIds) {
    int32_t old_id = conn->get_id();
    uint32_t live = Connection::live_count();
    // Dropping the last reference destroys the connection, lowers the live count by one and gives
    // up its id.
    conn->remove_ref();
    conn = nullptr;
    EXPECT_EQ(Connection::live_count(), live - 1);
    Net_Domain d;
    EXPECT_EQ(disp->get_domain_of(old_id, d), -1);
    // The id is held back by the recycler, so a new object gets another one.
    auto* next = new Fake_Connection(engine, disp);
    EXPECT_NE(next->get_id(), old_id);
    next->remove_ref();
}

TEST_F(DispatcherTest, NewDomainsSkipTheDefault) {
    Net_Domain a, b;
    // Fresh domains are numbered 1 and then 2 here.
    disp->new_domain(a);
    disp->new_domain(b);
    EXPECT_EQ(a.get_id(), 1);
    EXPECT_EQ(b.get_id(), 2);
}

TEST_F(DispatcherTest, ConnectionBaseOperations) {
    // A null block sends the type byte alone.
    EXPECT_EQ(conn->send(uint8_t('x'), static_cast<Data_Block*>(nullptr)), 0);
    EXPECT_EQ(conn->sent_type, 'x');
    EXPECT_EQ(conn->sent_count, 0);
    EXPECT_EQ(conn->send(uint8_t('y'), block), 0);
    EXPECT_EQ(conn->sent_count, 1);
    // Turning on data charging also turns on token checking and charging.
    conn->set_charge_data(true);
    EXPECT_TRUE(conn->get_check_tokens());
    EXPECT_TRUE(conn->get_charge_tokens());

    // Initial-info records and preloaded data hold what they carry.
    auto* data = new Preloaded_Recved_Data;
    // push_back takes a reference on the block, raising it to 2. Releasing the data and the info
    // brings it back to 1.
    data->push_back(block);
    EXPECT_EQ(block->ref_count(), 2u);
    INet_Addr target(80, "127.0.0.1");
    // The info record takes a reference on the preloaded data, raising it to 2.
    auto* info = new HTTP_Tunnel_Conn_Init_Info(nullptr, nullptr, data, &target);
    EXPECT_EQ(data->ref_count(), 2u);
    EXPECT_EQ(info->target, target);
    data->remove_ref();
    info->remove_ref();
    EXPECT_EQ(block->ref_count(), 1u);
}

TEST(NetObjectTest, SharesTheProcessWideEngineAndDispatcher) {
    {
        // Given null engine and dispatcher, the object uses the process-wide ones.
        auto* obj = new Basic_Net_Object(Net_Domain(1), nullptr, nullptr);
        EXPECT_EQ(obj->get_engine(), get_event_engine());
        EXPECT_EQ(obj->get_dispatcher(), get_net_event_dispatcher());
        // With the extra retain, the first release closes the object and drops one reference. The
        // second call on the closed object changes nothing, so the count stays 1.
        obj->retain();
        P2F_RELEASE_NET_OBJECT(obj);
        P2F_RELEASE_NET_OBJECT(obj);  // only once
        EXPECT_EQ(obj->ref_count(), 1u);
        EXPECT_TRUE(obj->is_closed());
        obj->remove_ref();
    }
    // The last holder gone, both are forgotten.
    EXPECT_EQ(get_net_event_dispatcher(), nullptr);
    EXPECT_EQ(get_event_engine(), nullptr);

    // Between startup and shutdown the dispatcher survives a matching acquire and release.
    // Shutdown then clears both the dispatcher and the engine.
    framework_startup();
    Net_Event_Dispatcher* d = acquire_net_event_dispatcher();
    release_net_event_dispatcher();
    EXPECT_EQ(get_net_event_dispatcher(), d);
    framework_shutdown();
    EXPECT_EQ(get_net_event_dispatcher(), nullptr);
    EXPECT_EQ(get_event_engine(), nullptr);
}

}  // namespace
