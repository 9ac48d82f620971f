/*
 * Unit tests for the base value types, none of which needs a running engine: Time_Value unit
 * scaling and arithmetic, INet_Addr parsing and byte order, Data_Block views and borrowed buffers,
 * Event priority clamping and target counting, and id reuse through Local_ID_Allocator and
 * Local_ID_Recycler. Each test builds its objects directly and checks return codes and reference
 * counts after each step. Objects made with new are given back with remove_ref before the test
 * ends.
 */
#include <arpa/inet.h>

#include <cstring>

#include "Test_Support.h"

namespace {

TEST(TimeValueTest, ConstructionScalingAndParts) {
    // Sub-millisecond parts are truncated: 0 s plus 1500 us reads back as 1 ms, not 2.
    EXPECT_EQ(Time_Value(0, 1500).msec(), 1);
    EXPECT_EQ(Time_Value(2, 0).msec(), 2000);
    EXPECT_EQ(Time_Value::from_sec(3).msec(), 3000);
    // The two flags choose the unit of the single value: (7, true, false) is read as milliseconds
    // and (7, false, true) as seconds.
    EXPECT_EQ(Time_Value(7, true, false).msec(), 7);
    EXPECT_EQ(Time_Value(7, false, true).msec(), 7000);
    // Negative times split into whole seconds truncated toward zero plus a remainder of the same
    // sign: -1500 ms is -1 s and -500000 us.
    EXPECT_EQ(Time_Value::from_msec(-1500).usec(), -500000);
    EXPECT_EQ(Time_Value::from_msec(-1500).sec(), -1);
    EXPECT_EQ((Time_Value::from_msec(10) * 0.05).msec(), 1);
    EXPECT_EQ((Time_Value::from_msec(10) * 0.04).msec(), 0);
    // The infinite value reports the largest signed 64-bit count of milliseconds.
    EXPECT_EQ(Time_Value::infinite.msec(), 0x7FFFFFFFFFFFFFFFLL);
    EXPECT_LT(Time_Value::from_msec(-1), Time_Value::zero);
    Time_Value t = Time_Value::from_msec(5);
    t += Time_Value::from_msec(10);
    EXPECT_EQ(t, Time_Value::from_msec(15));
    EXPECT_GT(Time_Value::now(), Time_Value::from_sec(1700000000));
}

TEST(INetAddrTest, ParsesAddressTexts) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"8080", "0.0.0.0", 8080},
        {"abc", "0.0.0.0", 0},
        {"10.1.2.3:x1", "10.1.2.3", 0},
        {"10.1.2.3:8080", "10.1.2.3", 8080},
        {"255.255.255.255:1", "255.255.255.255", 1},
        {"127.0.0.1:", "127.0.0.1", 0},
        {"localhost:99", "127.0.0.1", 99},
    };
    for (const Case& c : cases) {
        INet_Addr a;
        EXPECT_EQ(a.string_to_addr(c.text), 0) << c.text;
        EXPECT_EQ(a.get_host_addr(), c.host) << c.text;
        EXPECT_EQ(a.get_port(), c.port) << c.text;
    }
    INet_Addr bad;
    // Null text is the tested failure, reported as -1 by both string_to_addr and set.
    EXPECT_EQ(bad.string_to_addr(nullptr), -1);
    EXPECT_EQ(bad.set(1, static_cast<const char*>(nullptr)), -1);
}

TEST(INetAddrTest, ByteOrderEqualityAndText) {
    // The integer constructor takes the IP in host byte order. get_ip(false) and get_port(false)
    // return network order.
    INet_Addr a(8080, 0x7F000001u);
    EXPECT_EQ(a.get_ip(), 0x7F000001u);
    EXPECT_EQ(a.get_ip(false), htonl(0x7F000001u));
    EXPECT_EQ(a.get_port(false), htons(8080));
    EXPECT_EQ(a.to_std_string(), "127.0.0.1:8080");
    // The hash is the sum of the network-order IP and the network-order port.
    EXPECT_EQ(a.hash(), uint32_t(htonl(0x7F000001u)) + htons(8080));

    INet_Addr b(8080, "127.0.0.1");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, INet_Addr(8081, "127.0.0.1"));
    INet_Addr c = a;
    EXPECT_EQ(c, a);

    // The sentinel equals only another type -1 / size -1 address.
    EXPECT_TRUE(Net_Addr::any() == Net_Addr(-1, -1));
    EXPECT_FALSE(Net_Addr::any() == a);
    // Building from the sentinel keeps its type -1 and leaves the IP at zero instead of failing.
    INet_Addr from_any(Net_Addr::any());
    EXPECT_EQ(from_any.get_type(), -1);
    EXPECT_EQ(from_any.get_ip(), 0u);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    sa.sin_addr.s_addr = htonl(0x0A000001);
    INet_Addr kept(1, 0x01020304u);
    // With the third argument true, set_addr takes only the port from the sockaddr and keeps the
    // current IP. Without it, both are replaced.
    kept.set_addr(&sa, sizeof sa, true);
    EXPECT_EQ(kept.get_port(), 9);
    EXPECT_EQ(kept.get_ip(), 0x01020304u);
    kept.set_addr(&sa, sizeof sa);
    EXPECT_EQ(kept.get_ip(), 0x0A000001u);

    char small[6];
    EXPECT_EQ(a.to_string(small, sizeof small), -1);  // cut, reported
}

TEST(DataBlockTest, ViewsKeepTheirParentAlive) {
    auto* parent = new Data_Block(10);
    for (int i = 0; i < 10; ++i) parent->data()[i] = uint8_t(i);
    // A view at offset 4 with length -1 runs to the parent's end, 10 - 4 = 6 bytes, and takes a
    // reference on the parent, which brings its count to 2.
    auto* view = new Data_Block(parent, 4, -1);
    EXPECT_EQ(view->length(), 6);
    EXPECT_EQ(view->capacity(), 6);
    EXPECT_EQ(parent->ref_count(), 2u);
    parent->remove_ref();
    EXPECT_EQ(view->data()[0], 4);  // still valid: the view holds the parent
    EXPECT_EQ(view->data()[5], 9);
    view->remove_ref();

    auto* owned = new Data_Block(8);
    char outside[4] = {1, 2, 3, 4};
    // attach is refused with -1 on a block that owns its own buffer, and the block's length stays
    // 8.
    EXPECT_EQ(owned->attach(outside, 4), -1);
    EXPECT_EQ(owned->length(), 8);
    // advance moves the read offset, so length drops from 8 to 5. data() and write(0, ...) then
    // count from that offset.
    owned->advance(3);
    EXPECT_EQ(owned->length(), 5);
    EXPECT_EQ(owned->read_offset(), 3);
    owned->write(0, "xyz", 3);
    // The clone copies only the readable part, so it has length 5 and starts with xyz.
    Data_Block* copy = owned->clone();
    EXPECT_EQ(copy->length(), 5);
    EXPECT_EQ(std::memcmp(copy->data(), "xyz", 3), 0);
    // retreat undoes the advance and restores length 8. assign then replaces the contents and sets
    // capacity to the new size.
    owned->retreat(3);
    EXPECT_EQ(owned->length(), 8);
    owned->assign("hello", 5);
    EXPECT_EQ(owned->capacity(), 5);
    EXPECT_EQ(std::memcmp(owned->data(), "hello", 5), 0);
    copy->remove_ref();
    owned->remove_ref();

    auto* attached = new Data_Block;
    // A default block owns nothing, so attach succeeds and the block borrows the stack array.
    // detach drops that buffer before the block is released.
    EXPECT_EQ(attached->attach(outside, 4), 0);
    EXPECT_FALSE(attached->owns_buffer());
    EXPECT_EQ(attached->data()[3], 4);
    attached->detach();
    attached->remove_ref();
}

TEST(EventTest, PriorityIsClampedAndTargetCounted) {
    // Each default-constructed Event_Type is distinct, and a copy compares equal to its source.
    Event_Type type;
    Event_Type copy(type);
    EXPECT_EQ(copy, type);
    Event_Type other;
    EXPECT_FALSE(other == type);

    struct Case {
        int given, kept;
    } cases[] = {{100, 16}, {-100, -16}, {0, 0}, {16, 16}, {-3, -3}};
    for (const Case& c : cases) {
        auto* e = new Event(type, c.given);
        EXPECT_EQ(e->get_priority(), c.kept);
        e->remove_ref();
    }

    auto* target = new Object;
    auto* e = new Event(type);
    // set_target takes a reference on the target, so its count goes from 1 to 2.
    e->set_target(target);
    EXPECT_EQ(target->ref_count(), 2u);
    e->remove_ref();  // never posted: simply deleted
    EXPECT_EQ(target->ref_count(), 1u);
    target->remove_ref();
}

TEST(LocalIdTest, ReleasedIdsComeBackFirstAndOnlyOnce) {
    Local_ID_Allocator<int32_t> ids;
    EXPECT_EQ(ids.allocate(), 0);
    EXPECT_EQ(ids.allocate(), 1);
    EXPECT_EQ(ids.allocate(), 2);
    // release accepts only an id that is currently allocated. A second release, an id never handed
    // out and a negative id all return -1.
    EXPECT_EQ(ids.release(1), 0);
    EXPECT_EQ(ids.release(1), -1);
    EXPECT_EQ(ids.release(7), -1);
    EXPECT_EQ(ids.release(-1), -1);
    // A released id is handed out again before any new one. Once 1 is reused, the next fresh id is
    // 3.
    EXPECT_EQ(ids.allocate(), 1);
    EXPECT_EQ(ids.allocate(), 3);
}

TEST(LocalIdTest, RecycledIdReturnsAtTheSecondExpiry) {
    auto* engine = new Event_Engine_Reactor_Impl;
    Local_ID_Allocator<int32_t> ids;
    for (int i = 0; i < 6; ++i) ids.allocate();
    auto* recycler = new Local_ID_Recycler(engine, &ids);
    // The recycler holds an id back through one expiry: id 5 is still taken after the first
    // on_timer and free only after the second.
    recycler->recycle(5);
    recycler->on_timer(nullptr, Time_Value::zero, 0);
    EXPECT_FALSE(ids.is_free(5));
    recycler->on_timer(nullptr, Time_Value::zero, 0);
    EXPECT_TRUE(ids.is_free(5));
    recycler->recycle(2);
    recycler->remove_ref();  // gives back what it still holds
    EXPECT_TRUE(ids.is_free(2));
    engine->remove_ref();
}

}  // namespace
