// The init-message fetcher on fake neighbours and recording connections: what the handler
// sees, which pieces are taken or dropped, how requests are answered, and the requests the
// timer sends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "peer/core/KplPeerEventHandler.h"
#include "peer/neighbours/tests/TsTestSupport.h"
#include "peer/scheduler/KplInitMsgFetcher.h"
#include "peer/scheduler/tests/StrmTestSupport.h"

namespace KPL_P2P::test {
namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Framework);

// What the handler was told, one text per call: "reset" or "piece:<bytes>".
class RecordingHandler : public CKplPeerEventHandler {
public:
    int OnInitMsgReset() override {
        calls.push_back("reset");
        return 0;
    }
    int OnInitMsgAppended(const uint8_t* bytes, int length) override {
        // The bytes are copied into the text, so the fetcher's buffer may change after the call.
        calls.push_back("piece:" + std::string(reinterpret_cast<const char*>(bytes), size_t(length)));
        return 0;
    }
    std::vector<std::string> calls;
};

// Builds one MSG_APPEND_INIT_MSG body from a text piece, with one reference for the caller, which
// From releases.
Data_Block* Append(uint16_t version, uint16_t seq, uint16_t total, const std::string& piece) {
    return BuildAppendInitMsg(version, seq, total, reinterpret_cast<const uint8_t*>(piece.data()), int(piece.size()));
}

struct Answer {
    uint16_t version, seq, total;
    std::string piece;
};

// Copies a recorded send into a fresh block with one spare byte of capacity and parses it. The
// piece is copied into the Answer before the block is released, because m.piece points into the
// block.
Answer ReadAnswer(const RecordingConn::Sent& s) {
    auto* b = new Data_Block(int(s.bytes.size()) + 1);
    std::memcpy(b->data(), s.bytes.data(), s.bytes.size());
    b->set_length(int(s.bytes.size()));
    AppendInitMsg m;
    EXPECT_EQ(ReadAppendInitMsg(b, &m), InitMsgResult::Ok);
    Answer a{m.version, m.seq, m.total, std::string(reinterpret_cast<const char*>(m.piece), size_t(m.pieceLength))};
    b->remove_ref();
    return a;
}

std::vector<std::pair<uint16_t, uint16_t>> Requests(const RecordingConn& conn) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto& s : conn.OfType(MSG_REQ_INIT_MSG)) {
        // Each request must have the fixed request length and go out uncharged.
        EXPECT_EQ(s.bytes.size(), size_t(kReqInitMsgLength));
        auto* b = new Data_Block(kReqInitMsgLength);
        std::memcpy(b->data(), s.bytes.data(), s.bytes.size());
        b->set_length(kReqInitMsgLength);
        ReqInitMsg r;
        EXPECT_EQ(ReadReqInitMsg(b, &r), InitMsgResult::Ok);
        EXPECT_FALSE(s.charged);
        out.emplace_back(r.version, r.seq);
        b->remove_ref();
    }
    return out;
}

class InitMsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        params = MakeParams();
        fetcher = new CKplInitMsgFetcher(params);
        // The lambda reads the member, so a test sets random before the call that draws.
        fetcher->SetRandom([this] { return random; });
        // b comes first, then c: draw 0 picks b and draw 1 picks c.
        nbrs.Add(&b);
        nbrs.Add(&c);
        ASSERT_EQ(fetcher->Start(&handler, &nbrs), 0);
    }
    void TearDown() override {
        fetcher->Stop();
        fetcher->remove_ref();
    }
    void From(FakeNbr& n, uint8_t type, Data_Block* body) {
        fetcher->on_recv_msg(n.conn, body, type);
        // The test's reference is released after the call.
        body->remove_ref();
    }
    void Piece(uint16_t version, uint16_t seq, uint16_t total, const std::string& piece) {
        From(b, MSG_APPEND_INIT_MSG, Append(version, seq, total, piece));
    }
    // Fires the request timer by hand, without an engine.
    void Tick() { Fire(fetcher, CKplInitMsgFetcher::kRequestTimerId); }

    std::shared_ptr<TestParams> params;
    FakeNbrs nbrs;
    FakeNbr b{2}, c{3};
    RecordingHandler handler;
    CKplInitMsgFetcher* fetcher = nullptr;
    int random = 0;
};

TEST_F(InitMsgTest, OutOfOrderPiecesAreDeliveredOnceInOrder) {
    EXPECT_TRUE(fetcher->TimerScheduled());
    // With pieces 2 and 0 of three held, nothing can be delivered until piece 1 fills the gap, but
    // the first piece of version 1 already resets the handler.
    Piece(1, 2, 3, "two");
    Piece(1, 0, 3, "zero");
    EXPECT_EQ(handler.calls, std::vector<std::string>{"reset"});
    Piece(1, 0, 3, "zero");  // a duplicate is not counted
    // Two distinct pieces are held after three receipts.
    EXPECT_EQ(fetcher->GetReceived(), 2);
    Piece(1, 1, 3, "one");
    // Piece 1 closes the gap, and all three pieces go out in sequence order.
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"reset", "piece:zero", "piece:one", "piece:two"}));
    // A complete set stops the request timer.
    EXPECT_FALSE(fetcher->TimerScheduled());
    // The set of one version goes to the handler once, and every neighbour is asked once for
    // its piece 0, so one still on an older version hears of this one.
    Piece(1, 1, 3, "one");
    Piece(1, 2, 3, "two");
    EXPECT_EQ(handler.calls.size(), 4u);
    for (FakeNbr* n : {&b, &c}) EXPECT_EQ(Requests(*n->conn), (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}}));
}

TEST_F(InitMsgTest, AnOlderVersionIsDiscardedANewerOneResetsFirst) {
    // Version 6 becomes current with this piece. Version 5 is then discarded and 7 resets; 6
    // arriving after 7 is older and is discarded too, so only a7 and b7 reach the handler.
    Piece(6, 0, 2, "a6");
    TraceCapture trace;
    Piece(5, 1, 2, "b5");
    Piece(7, 1, 2, "b7");
    Piece(6, 1, 2, "b6");
    Piece(7, 0, 2, "a7");
    const std::string out = trace.Take();
    EXPECT_EQ(TraceCapture::Occurrences(out, "old version 5 of init msg received from nbr 2, cur version 6, disgarded"),
              1u);
    EXPECT_EQ(TraceCapture::Occurrences(out, "new version 7 of init msg received, cur version 6, reschedule timer to req"),
              1u);
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"reset", "reset", "piece:a7", "piece:b7"}));
    EXPECT_EQ(fetcher->GetVersion(), 7);
}

// "None" is a state of its own: whatever version comes first is taken, even 0 or 65534.
TEST_F(InitMsgTest, TheFirstVersionIsTakenWhateverItIs) {
    // Each version gets a fresh fetcher, so each one is the first version seen; 0xFFFF is left
    // out, being the no-info mark that the next test drops.
    for (uint16_t v : {0, 65534}) {
        RecordingHandler h;
        auto* f = new CKplInitMsgFetcher(params);
        f->Start(&h, &nbrs);
        Data_Block* body = Append(v, 0, 1, "x");
        f->on_recv_msg(b.conn, body, MSG_APPEND_INIT_MSG);
        body->remove_ref();
        EXPECT_EQ(h.calls, (std::vector<std::string>{"reset", "piece:x"})) << v;
        EXPECT_EQ(f->GetVersion(), v);
        f->Stop();
        f->remove_ref();
    }
}

// Messages that change nothing: after piece 0 of version 1 (total 3) is held, none of these
// resets, stores or delivers anything.
TEST_F(InitMsgTest, MalformedOrUselessPiecesAreDropped) {
    // Sets version 1, total 3, one piece held and the timer running; every row must leave exactly
    // that state.
    Piece(1, 0, 3, "zero");
    struct Row {
        const char* what;
        Data_Block* body;
        const char* trace;
    };
    Data_Block* badCheck = Append(1, 1, 3, "one");
    // Flipping bits of byte 0 spoils the check byte.
    badCheck->data()[0] ^= 0x55;
    Data_Block* shortBody = Append(1, 1, 3, "");
    // The header is 11 bytes (3011 for a 3000-byte piece below), so 10 bytes are one short; such a
    // body is dropped without any trace text.
    shortBody->set_length(10);
    const Row rows[] = {
        {"seq past total", Append(1, 9, 3, "nine"), "init msg seq num 9 from nbr 2 not below total 3, dropped"},
        {"seq past total of a new version", Append(2, 3, 3, "three"), "not below total 3, dropped"},
        {"changed total", Append(1, 1, 4, "one"), "init msg total 4 from nbr 2 differs from total 3 of version 1"},
        {"too many pieces", Append(2, 0, 1025, "p"), "init msg total 1025 from nbr 2 over 1024 pieces, dropped"},
        {"version none", Append(0xFFFF, 1, 3, "one"),
         "received init msg with version 0xffFF from nbr 2, nbr does not know init msg info"},
        {"total none", Append(1, 1, 0xFFFF, "one"), "nbr does not know init msg info"},
        {"bad check byte", badCheck, "WARNNING::crc error!!!![MSG_APPEND_INIT_MSG]"},
        {"short", shortBody, ""},
    };
    // From releases each row's body.
    for (const Row& row : rows) {
        TraceCapture trace;
        From(b, MSG_APPEND_INIT_MSG, row.body);
        const std::string out = trace.Take();
        EXPECT_NE(out.find(row.trace), std::string::npos) << row.what << ": " << out;
        // Every row is checked against the same state, so a failing row shows by its name.
        EXPECT_EQ(fetcher->GetVersion(), 1) << row.what;
        EXPECT_EQ(fetcher->GetTotal(), 3) << row.what;
        EXPECT_EQ(fetcher->GetReceived(), 1) << row.what;
        EXPECT_EQ(handler.calls, std::vector<std::string>{"reset"}) << row.what;
        EXPECT_TRUE(fetcher->TimerScheduled()) << row.what;
    }
    // From a connection that is no neighbour's: not even read.
    auto* stranger = new RecordingConn;
    Data_Block* body = Append(1, 1, 3, "one");
    fetcher->on_recv_msg(stranger, body, MSG_APPEND_INIT_MSG);
    body->remove_ref();
    stranger->remove_ref();
    EXPECT_EQ(fetcher->GetReceived(), 1);
}

TEST_F(InitMsgTest, TotalZeroStopsAsking) {
    TraceCapture trace;
    // Total 0 means the sender has no init message: no version is kept, the handler is not reset
    // and the timer stops.
    Piece(3, 0, 0, "");
    EXPECT_NE(trace.Take().find("m_msg_total_num with value 0 received, no init msg"), std::string::npos);
    EXPECT_FALSE(fetcher->TimerScheduled());
    EXPECT_FALSE(fetcher->GetVersion());
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(InitMsgTest, RequestsAreAnsweredFromHeldPiecesOr0xFFFF) {
    Piece(3, 0, 2, "zero");
    Piece(3, 1, 2, "one");
    b.conn->sent.clear();  // the completed set's announcement
    c.conn->sent.clear();
    // A corrupted request gets no answer at all, unlike the rows below, which each get one.
    Data_Block* badCheck = BuildReqInitMsg(3, 0);
    badCheck->data()[0] ^= 1;
    From(c, MSG_REQ_INIT_MSG, badCheck);
    EXPECT_TRUE(c.conn->sent.empty());
    struct Row {
        uint16_t version, seq;
        Answer want;
    } rows[] = {
        {3, 1, {3, 1, 2, "one"}},
        {0, 0, {3, 0, 2, "zero"}},  // an asker that knows none gets the current version
        {4, 0, {0xFFFF, 0xFFFF, 0xFFFF, ""}},  // a higher version than ours
        {3, 2, {0xFFFF, 0xFFFF, 0xFFFF, ""}},  // a piece not held
        {3, 0xFFFF, {0xFFFF, 0xFFFF, 0xFFFF, ""}},
    };
    // Every request is answered once, uncharged, with the header plus the piece; 0xFFFF in
    // version, seq and total is the answer when there is nothing to give.
    for (const Row& row : rows) {
        c.conn->sent.clear();
        From(c, MSG_REQ_INIT_MSG, BuildReqInitMsg(row.version, row.seq));
        ASSERT_EQ(c.conn->sent.size(), 1u);
        const auto& s = c.conn->sent[0];
        EXPECT_EQ(s.type, MSG_APPEND_INIT_MSG);
        EXPECT_FALSE(s.charged);
        EXPECT_EQ(s.bytes.size(), size_t(kAppendInitMsgHeaderLength) + row.want.piece.size());
        const Answer a = ReadAnswer(s);
        EXPECT_EQ(a.version, row.want.version) << row.version << "/" << row.seq;
        EXPECT_EQ(a.seq, row.want.seq) << row.version << "/" << row.seq;
        EXPECT_EQ(a.total, row.want.total) << row.version << "/" << row.seq;
        EXPECT_EQ(a.piece, row.want.piece) << row.version << "/" << row.seq;
    }
    // Answers go only to the asker.
    EXPECT_TRUE(b.conn->sent.empty());
}

TEST_F(InitMsgTest, AWholePieceOverTheAnswerBufferIsServed) {
    // 3000 bytes of a 23-letter cycle, so a shifted or cut copy would not compare equal.
    std::string big(3000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    Piece(1, 0, 1, big);
    c.conn->sent.clear();  // the completed set's announcement
    From(c, MSG_REQ_INIT_MSG, BuildReqInitMsg(1, 0));
    ASSERT_EQ(c.conn->sent.size(), 1u);
    // 11 header bytes plus the 3000-byte piece.
    EXPECT_EQ(c.conn->sent[0].bytes.size(), 3011u);
    EXPECT_EQ(ReadAnswer(c.conn->sent[0]).piece, big);
}

TEST_F(InitMsgTest, TheTimerAsksForWhatIsMissing) {
    random = 0;
    // Draw 0 sends to b; draw 1 below sends to c.
    Tick();  // no version yet: version 0, piece 0
    random = 1;
    Piece(4, 1, 3, "one");
    Tick();  // every missing piece
    EXPECT_EQ(Requests(*b.conn), (std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}}));
    // With piece 1 of version 4 held, the tick asks for pieces 0 and 2 in order.
    EXPECT_EQ(Requests(*c.conn), (std::vector<std::pair<uint16_t, uint16_t>>{{4, 0}, {4, 2}}));
    Piece(4, 0, 3, "zero");
    Piece(4, 2, 3, "two");
    EXPECT_FALSE(fetcher->TimerScheduled());
    // A neighbour asking for a newer version shows it exists: the fetcher asks for it again.
    From(c, MSG_REQ_INIT_MSG, BuildReqInitMsg(5, 0));
    // The newer version 5 restarts the timer even though version 4 is complete.
    EXPECT_TRUE(fetcher->TimerScheduled());
    c.conn->sent.clear();
    Tick();
    EXPECT_EQ(Requests(*c.conn), (std::vector<std::pair<uint16_t, uint16_t>>{{5, 0}}));
    Piece(5, 0, 1, "new");
    EXPECT_FALSE(fetcher->TimerScheduled());
    // Version 5 replaces version 4 in the handler.
    EXPECT_EQ(handler.calls.back(), "piece:new");
}

// The draw picks a position; the first neighbour from there on with a connection is asked,
// and none when the walk ends first.
TEST_F(InitMsgTest, TheRequestGoesToTheFirstConnectedNeighbourFromTheDraw) {
    struct Unconnected : FakeNbr {
        using FakeNbr::FakeNbr;
        Connection* GetConnection() const override { return nullptr; }
    };
    FakeNbrs three;
    FakeNbr x{10};
    Unconnected y{11};
    FakeNbr z{12};
    three.Add(&x);
    three.Add(&y);
    three.Add(&z);
    // The unconnected neighbour sits at position 1.
    ASSERT_EQ(three.GetNeighbors()[1], &y);
    auto* f = new CKplInitMsgFetcher(params);
    f->Start(nullptr, &three);
    for (int r : {0, 1, 2, 4, 3, 5}) {
        f->SetRandom([r] { return r; });
        // The draws work modulo the three positions. 0 and 3 land on x, and 2 and 5 on z. 1 and 4
        // land on y, which has no connection, so the walk goes on to z.
        f->SendRequest(0, 0);
    }
    EXPECT_EQ(x.conn->OfType(MSG_REQ_INIT_MSG).size(), 2u);  // 0, 3
    EXPECT_EQ(z.conn->OfType(MSG_REQ_INIT_MSG).size(), 4u);  // 1, 2, 4, 5
    f->Stop();
    f->remove_ref();
}

TEST_F(InitMsgTest, StopDropsEverythingAndIgnoresMessages) {
    Piece(1, 0, 2, "zero");
    fetcher->Stop();
    // Stop cancels the request timer.
    EXPECT_FALSE(fetcher->TimerScheduled());
    Piece(1, 1, 2, "one");
    From(c, MSG_REQ_INIT_MSG, BuildReqInitMsg(1, 0));
    // The hand-fired tick sends nothing after Stop.
    Tick();
    EXPECT_TRUE(c.conn->sent.empty());
    EXPECT_TRUE(b.conn->sent.empty());
    // Only the reset from before Stop was seen.
    EXPECT_EQ(handler.calls, std::vector<std::string>{"reset"});
}

// On a running engine: without neighbours every tick of the 500 ms timer traces and sends
// nothing, until it is stopped.
TEST(InitMsgTimerTest, NoNeighboursTracesEveryHalfSecond) {
    struct Counting : CKplInitMsgFetcher {
        using CKplInitMsgFetcher::CKplInitMsgFetcher;
        // Counts only the request timer's ticks. The counter is atomic because the engine thread
        // writes it while the test thread reads it.
        int on_timer(Timer* t, const Time_Value& now, Event_Arg arg) override {
            CKplInitMsgFetcher::on_timer(t, now, arg);
            if (t->get_user_id() == kRequestTimerId) ++ticks;
            return 0;
        }
        std::atomic<int> ticks{0};
    };
    PeerEngine engine;
    FakeNbrs none;
    Counting* f = nullptr;
    TraceCapture trace;
    const auto start = std::chrono::steady_clock::now();
    // Creation and Start happen on the engine thread, where the fetcher runs.
    engine.Call([&] {
        f = new Counting(MakeParams());
        f->Start(nullptr, &none);
    });
    ASSERT_TRUE(WaitUntil([&] { return f->ticks >= 3; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Stop and the release also run on the engine thread, before the engine itself stops.
    engine.Call([&] {
        f->Stop();
        f->remove_ref();
    });
    engine.Stop();
    const std::string out = trace.Take();
    // Three ticks of a 500 ms timer (a little slack for the clock's rounding).
    EXPECT_GE(elapsed, std::chrono::milliseconds(1450));
    // There is at least one trace per tick and no request, since there are no neighbours to ask.
    EXPECT_GE(TraceCapture::Occurrences(out, "no nbrs, no init msg req sent"), 3u);
    EXPECT_EQ(TraceCapture::Occurrences(out, "send init msg req"), 0u);
}

}  // namespace
}  // namespace KPL_P2P::test
