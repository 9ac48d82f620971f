/*
 * Unit tests for three pieces: CIOCPBuffer, the StreamLink list and StreamRegistry. For the buffer
 * they check its fixed capacity, how AddData refuses data that would overflow, and how Flush drops
 * read bytes while the read cursor stays on the same byte. For StreamLink they check the
 * head-returning add and unlink helpers of the doubly linked list. For StreamRegistry they check
 * its published, played and all tables, keyed by connection and slot. They also check its name
 * lookups and the listener notices sent on register and unregister.
 */
#include <gtest/gtest.h>

#include <memory>

#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/RTMPStream.h"
#include "client/rtmp/StreamLink.h"
#include "client/rtmp/StreamRegistry.h"

using namespace vela_rtmp;

// The capacity is 8192 bytes: 8100 fit, a further 100 do not, and the 92 that remain do.
TEST(IOCPBuffer, AddDataAndFlushKeepWithinTheBuffer) {
    auto buffer = std::make_unique<CIOCPBuffer>();
    EXPECT_EQ(buffer->kind, -1);
    std::vector<uint8_t> bytes(8100, 0xAB);
    ASSERT_TRUE(buffer->AddData(bytes.data(), 8100));
    // A write that does not fit is refused whole; Used stays at 8100.
    EXPECT_FALSE(buffer->AddData(bytes.data(), 100));
    EXPECT_EQ(buffer->Used(), 8100u);
    // SetupRead reports the free room left: 8192 - 8100 = 92.
    EXPECT_EQ(buffer->SetupRead().length, 92u);
    EXPECT_TRUE(buffer->AddData(bytes.data(), 92));
    EXPECT_EQ(buffer->Used(), 8192u);
    EXPECT_EQ(buffer->SetupRead().length, 0u);

    buffer->Clear();
    const uint8_t data[] = {1, 2, 3, 4, 5};
    buffer->AddData(data, 5);
    buffer->Skip(3);
    EXPECT_TRUE(buffer->Flush(0));
    EXPECT_EQ(buffer->Used(), 5u);
    // Flushing more bytes than are used (6 > 5) is refused and changes nothing.
    EXPECT_FALSE(buffer->Flush(6));
    EXPECT_EQ(buffer->Used(), 5u);
    // Flush(2) drops bytes 1 and 2 and moves 3, 4, 5 to the front. The read position moves back by
    // 2, from 3 to 1.
    EXPECT_TRUE(buffer->Flush(2));
    EXPECT_EQ(buffer->Used(), 3u);
    EXPECT_EQ(buffer->Data()[0], 3);
    EXPECT_EQ(buffer->ReadPos(), 1u);  // still at the byte 4
    EXPECT_EQ(*buffer->ReadPtr(), 4);
    // From position 1, skipping 3 would reach 4, past the 3 used bytes, so it is refused, like
    // SetReadPos(4).
    EXPECT_FALSE(buffer->Skip(3));
    EXPECT_FALSE(buffer->SetReadPos(4));
}

namespace {

// Takes the arguments in the order type, connection, slot, name, and passes them on in the base
// constructor's own order.
struct FakeStream : CVelaRTMPStream {
    FakeStream(uint32_t type, uint32_t connection, uint32_t slot, const std::string& name)
        : CVelaRTMPStream(type, slot, name, nullptr, connection, 128) {}
};

// Keeps every notice in order, so the tests can count them and check for duplicates.
struct Listener : StreamRegistryListener {
    std::vector<CVelaRTMPStream*> registered, unregistered;
    void OnStreamRegistered(CVelaRTMPStream* s) override { registered.push_back(s); }
    void OnStreamUnregistered(CVelaRTMPStream* s) override { unregistered.push_back(s); }
};

}  // namespace

// AddFront makes the new node the head, and Unlink returns the head of what remains. The test
// checks three cases: a sole node gives nullptr, unlinking the head gives its successor with
// previous cleared, and unlinking the tail gives the same head.
TEST(StreamLink, UnlinkReturnsTheRemainingFirstNode) {
    FakeStream a(ST_NET_OUT, 1, 1, "a"), b(ST_NET_OUT, 1, 2, "b"), c(ST_NET_OUT, 1, 3, "c");
    StreamLink* only = StreamLink::AddFront(nullptr, &a);
    EXPECT_EQ(StreamLink::Unlink(only), nullptr);

    StreamLink* first = StreamLink::AddFront(nullptr, &a);
    first = StreamLink::AddFront(first, &b);
    first = StreamLink::AddFront(first, &c);  // c, b, a
    StreamLink* second = first->next;
    first = StreamLink::Unlink(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->stream, &b);
    EXPECT_EQ(first->previous, nullptr);
    first = StreamLink::Unlink(StreamLink::Find(first, &a));  // the last node
    EXPECT_EQ(first->stream, &b);
    EXPECT_EQ(first->next, nullptr);
    StreamLink::FreeAll(first);
}

TEST(StreamRegistry, FirstPublisherOfANameKeepsIt) {
    Listener listener;
    StreamRegistry registry(&listener);
    FakeStream first(ST_NET_IN, 1, 1, "singer"), second(ST_NET_IN, 2, 1, "singer");
    registry.Register(&first);
    registry.Register(&second);
    // Registering a stream that is already present sends no second notice, so the count stays at
    // 2.
    registry.Register(&first);  // again: no second notice
    EXPECT_EQ(listener.registered.size(), 2u);
    EXPECT_EQ(registry.FindPublishedByName("singer"), &first);
    // Find takes the table, then the connection, then the slot; an ST_NET_IN stream appears under
    // Published but not under Played.
    EXPECT_EQ(registry.Find(StreamRegistry::Table::Published, 2, 1), &second);
    EXPECT_EQ(registry.Find(StreamRegistry::Table::Played, 2, 1), nullptr);

    // The name index points at the first publisher, so removing a later one with the same name
    // leaves the index alone.
    registry.Unregister(&second);  // must not take the name from the first
    EXPECT_EQ(registry.FindPublishedByName("singer"), &first);
    registry.Unregister(&first);
    EXPECT_EQ(registry.FindPublishedByName("singer"), nullptr);
    EXPECT_EQ(registry.Find(StreamRegistry::Table::All, 1, 1), nullptr);
}

TEST(StreamRegistry, PlayersByNameAndConnection) {
    Listener listener;
    StreamRegistry registry(&listener);
    FakeStream p3(ST_NET_OUT, 3, 1, "movie"), p1(ST_NET_OUT, 1, 2, "movie"), p2(ST_OUT_OTHER, 2, 1, "movie");
    FakeStream other(ST_NET_OUT, 1, 3, "other"), neutral(ST_NEUTRAL, 1, 4, "");
    // The streams are registered out of connection order on purpose.
    for (FakeStream* s : {&p3, &p1, &p2, &other, &neutral}) registry.Register(s);

    const std::vector<CVelaRTMPStream*> expected{&p1, &p2, &p3};
    // Players of a name come back sorted by connection (1, 2, 3), whatever order they were
    // registered in, and an ST_OUT_OTHER stream counts as a player.
    EXPECT_EQ(registry.FindPlayedByName("movie"), expected);
    // A neutral stream is found only through the All table.
    EXPECT_EQ(registry.Find(StreamRegistry::Table::All, 1, 4), &neutral);
    EXPECT_EQ(registry.Find(StreamRegistry::Table::Played, 1, 3), &other);

    // Removing connection 1 takes p1, other and neutral, hence the three unregister notices.
    registry.UnregisterConnection(1);
    const std::vector<CVelaRTMPStream*> left{&p2, &p3};
    EXPECT_EQ(registry.FindPlayedByName("movie"), left);
    EXPECT_TRUE(registry.FindPlayedByName("other").empty());
    EXPECT_EQ(registry.Find(StreamRegistry::Table::All, 1, 4), nullptr);
    EXPECT_EQ(listener.unregistered.size(), 3u);
}
