// Shared objects over two connections, from messages decoded off the wire.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rtmp/RTMPProtocolSerializer.h"
#include "client/rtmp/SharedObjects.h"
#include "client/rtmp/tests/TestBytes.h"

using namespace vela_rtmp;
using namespace vela_rtmp::test;

namespace {

// Big-endian 16- and 32-bit fields, as the shared object body uses them.
Bytes U16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes U32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
Bytes Key(const std::string& k) { return Concat({U16(static_cast<uint32_t>(k.size())), Text(k)}); }
// An event is a type byte, its payload length as 32 bits, then the payload.
Bytes Event(uint8_t type, const Bytes& payload) {
    return Concat({{type}, U32(static_cast<uint32_t>(payload.size())), payload});
}
Bytes Use() { return Event(1, {}); }
// Change payload: the key, then marker 0 and the double's bits, most significant byte first.
// Shifting the integer copy makes the byte order independent of the host.
Bytes Change(const std::string& key, double value) {
    // AMF0 number
    Bytes number = {0};
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    for (int s = 56; s >= 0; s -= 8) number.push_back(static_cast<uint8_t>(bits >> s));
    return Event(3, Concat({Key(key), number}));
}
Bytes Remove(const std::string& key) { return Event(10, Key(key)); }

class SharedObjects : public ::testing::Test {
protected:
    // Decodes a type-19 message for the object and applies it for a connection.
    bool Send(uint32_t connection, const std::string& name, bool persistent, std::initializer_list<Bytes> events) {
        // The body starts with the name, version 0, flags 2 when persistent or 0 otherwise, and a
        // zero; the events follow unchanged.
        Bytes body = Concat({Key(name), U32(0), U32(persistent ? 2 : 0), U32(0)});
        for (const Bytes& e : events) body.insert(body.end(), e.begin(), e.end());
        RtmpHeaderRecord header;
        header.SetMessageType(RM_SHARED_OBJECT);
        header.SetMessageLength(static_cast<uint32_t>(body.size()));
        auto buffer = std::make_unique<CIOCPBuffer>();
        Load(*buffer, body);
        Variant message;
        // A decode failure is reported the same way as a refused Process call.
        if (!serializer.Deserialize(header, *buffer, message)) return false;
        return manager.Process(message, connection);
    }

    // Each note is shown as kind:key; a connection with no notes gives an empty list.
    static std::vector<std::string> Notes(const SO& so, uint32_t id) {
        std::vector<std::string> out;
        auto it = so.Notes().find(id);
        if (it != so.Notes().end())
            for (const SONote& n : it->second) out.push_back(std::to_string(n.kind) + ":" + n.key);
        return out;
    }

    RTMPProtocolSerializer serializer;
    SOManager manager;
};

TEST_F(SharedObjects, TheStoreAndTheNotesOfTwoConnections) {
    // A first use creates the object at version 1 and gives the user two notes, kind 11 then kind
    // 8.
    ASSERT_TRUE(Send(1, "room", false, {Use()}));
    SO* so = manager.FindSO("room");
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->Version(), 1u);
    EXPECT_EQ(Notes(*so, 1), (std::vector<std::string>{"11:SOT_CLIENT_INITIAL_DATA_1", "8:SOT_CLIENT_CLEAR_DATA_1"}));

    ASSERT_TRUE(Send(2, "room", false, {Use()}));
    // A change raises the version to 2. Its sender gets a kind 5 note for the key and the other
    // user a kind 4 note.
    ASSERT_TRUE(Send(1, "room", false, {Change("x", 5)}));
    EXPECT_EQ(so->Version(), 2u);
    EXPECT_EQ(Notes(*so, 1).back(), "5:x");
    EXPECT_EQ(Notes(*so, 2).back(), "4:x");
    EXPECT_EQ(so->Properties().Find("x")->AsDouble(), 5.0);

    // A change from the other user swaps who gets which kind, while the version stays at 2.
    ASSERT_TRUE(Send(2, "room", false, {Change("x", 6)}));
    EXPECT_EQ(Notes(*so, 1).back(), "4:x");
    EXPECT_EQ(Notes(*so, 2).back(), "5:x");
    EXPECT_EQ(so->Version(), 2u);

    // Removing an absent key still gives every user a kind 9 note, and the store keeps its one
    // property.
    ASSERT_TRUE(Send(1, "room", false, {Remove("missing")}));
    EXPECT_EQ(Notes(*so, 1).back(), "9:missing");
    EXPECT_EQ(Notes(*so, 2).back(), "9:missing");
    EXPECT_EQ(so->Properties().MapSize(), 1u);

    // A third user gets a change note for every property there is.
    ASSERT_TRUE(Send(3, "room", false, {Use()}));
    EXPECT_EQ(Notes(*so, 3).back(), "4:x");

    // A use twice: listed once, the first notes twice.
    ASSERT_TRUE(Send(1, "room", false, {Use()}));
    // A repeated use adds no user and no second entry in ObjectsOf.
    EXPECT_EQ(so->Users().size(), 3u);
    EXPECT_EQ(manager.ObjectsOf(1).size(), 1u);

    // The object lives while any user is registered, and a leaving user's notes go with it.
    // Unregistering a connection a second time does nothing.
    manager.UnregisterProtocol(1);
    manager.UnregisterProtocol(2);
    EXPECT_EQ(manager.FindSO("room"), so);
    EXPECT_TRUE(Notes(*so, 1).empty());
    manager.UnregisterProtocol(3);
    EXPECT_EQ(manager.FindSO("room"), nullptr);  // no users, not persistent
    manager.UnregisterProtocol(3);
}

TEST_F(SharedObjects, PersistentObjectsAndFailingPrimitives) {
    // The persistence flag keeps the object and its properties after the last user leaves.
    ASSERT_TRUE(Send(1, "kept", true, {Use(), Change("a", 1)}));
    manager.UnregisterProtocol(1);
    SO* kept = manager.FindSO("kept");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->Properties().Find("a")->AsDouble(), 1.0);

    // Primitives before an unknown one stay applied.
    Variant message;
    message["sharedObject"]["name"] = "other";
    Variant& primitives = message["sharedObject"]["primitives"];
    primitives.MarkArray();
    Variant use;
    use["type"] = static_cast<uint8_t>(1);
    primitives.AppendItem(use);
    Variant unknown;
    unknown["type"] = static_cast<uint8_t>(7);
    primitives.AppendItem(unknown);
    // Process returns false at type 7, yet the earlier use stands: the object exists with one
    // user.
    EXPECT_FALSE(manager.Process(message, 4));
    ASSERT_NE(manager.FindSO("other"), nullptr);
    EXPECT_EQ(manager.FindSO("other")->Users().size(), 1u);

    // Without primitives nothing happens, successfully.
    Variant bare;
    // A map without "primitives" succeeds and changes nothing.
    bare["sharedObject"]["name"] = "bare";
    EXPECT_TRUE(manager.Process(bare, 4));
}

TEST_F(SharedObjects, EachEventTakesExactlyItsDeclaredLength) {
    // A use event with a change inside: one use, the change never applied.
    ASSERT_TRUE(Send(1, "room", false, {Event(1, Change("x", 5))}));
    SO* so = manager.FindSO("room");
    ASSERT_NE(so, nullptr);
    // The use event's length covers the whole change event, so the change is taken as the use's
    // payload and never applied.
    EXPECT_EQ(so->Properties().Find("x"), nullptr);
    EXPECT_EQ(so->Users().size(), 1u);
    // A change whose value runs past its length into the next event: malformed, dropped.
    Bytes overrun = Change("y", 1);
    // The change payload is 12 bytes, 3 for the key and 9 for the number. Lowering the length to 8
    // leaves the value running into the next event, and the message is refused without y being
    // set.
    overrun[4] -= 4;  // the length's low byte
    EXPECT_FALSE(Send(1, "room", false, {overrun, Use()}));
    EXPECT_EQ(so->Properties().Find("y"), nullptr);
    // Names of a remove event that end past its length: dropped too.
    Bytes names = Concat({Remove("y"), Remove("z")});
    // Raising the first remove's length from 3 to 5 makes it reach into the next event, which is
    // refused too.
    names[4] += 2;
    EXPECT_FALSE(Send(1, "room", false, {names}));
}

TEST_F(SharedObjects, OnlyAUseMakesAnObject) {
    // A change or remove on an unused name fails and creates nothing. A message with no events
    // succeeds, also without creating the object.
    EXPECT_FALSE(Send(1, "ghost", false, {Change("x", 1)}));
    EXPECT_FALSE(Send(1, "ghost", true, {Remove("x")}));
    EXPECT_TRUE(Send(1, "ghost", false, {}));
    EXPECT_EQ(manager.ObjectCount(), 0u);
    // Once used, the object takes changes, and goes with its last user.
    ASSERT_TRUE(Send(1, "ghost", false, {Use(), Change("x", 1)}));
    // Connection 2 never sent a use, yet its change is applied.
    ASSERT_TRUE(Send(2, "ghost", false, {Change("x", 2)}));
    EXPECT_EQ(manager.FindSO("ghost")->Properties().Find("x")->AsDouble(), 2.0);
    // Once both connections have left, the non-persistent object is gone.
    manager.UnregisterProtocol(2);
    manager.UnregisterProtocol(1);
    EXPECT_EQ(manager.ObjectCount(), 0u);
}

TEST_F(SharedObjects, NotesPerConnectionAreCapped) {
    ASSERT_TRUE(Send(1, "busy", false, {Use()}));
    // Each of the 1100 changes adds a kind 5 note for the sender, far past the cap.
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(Send(1, "busy", false, {Change("k" + std::to_string(i), i)}));
    const auto notes = Notes(*manager.FindSO("busy"), 1);
    EXPECT_EQ(notes.size(), SO::kMaxNotesPerUser);
    // The list stops at kMaxNotesPerUser and still ends with the newest note.
    EXPECT_EQ(notes.back(), "5:k1099");
}

}  // namespace
