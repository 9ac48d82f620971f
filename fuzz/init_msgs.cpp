// Init-message requests and pieces with any bytes, read on their own (an exact-size block
// under ASan) and fed to a fetcher whose neighbour B sends them; the request timer fires
// between records. Nothing is read past a body, a piece or request read is written again to
// a body that reads back the same, a version's pieces reach the handler all at once and in
// full, and every answer to B is well formed.
// Input: records of [u8 kind][u16 length][body]; kind bit 0: 0 a piece ('w'), 1 a request
// ('x'); bit 1: the request timer fires afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/ByteOrder.h"
#include "fuzz/FuzzCheck.h"
#include "peer/core/KplPeerEventHandler.h"
#include "peer/core/KplPeerHelpers.h"
#include "peer/scheduler/KplInitMsgFetcher.h"
#include "peer/scheduler/tests/StrmTestSupport.h"

using namespace KPL_P2P;
using namespace KPL_P2P::test;

namespace {

// Counts the resets and the pieces appended since the last one; the checks after each record
// compare sinceReset with the fetcher's total, so a version's pieces pass only if all of them
// arrive between two resets.
struct Handler : CKplPeerEventHandler {
    int OnInitMsgReset() override {
        ++resets;
        sinceReset = 0;
        return 0;
    }
    int OnInitMsgAppended(const uint8_t*, int length) override {
        FUZZ_CHECK(length >= 0 && length <= 0xFFFF, "a piece is at most one message long");
        ++sinceReset;
        return 0;
    }
    int resets = 0;
    int sinceReset = 0;
};

// Sends stdout to /dev/null once, when the program starts; the fuzz function names g_quiet so that
// this initializer is kept.
const bool g_quiet = std::freopen("/dev/null", "w", stdout) != nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)g_quiet;
    // One record's u16 length already reaches 65535 bytes, so longer inputs are skipped.
    if (size > 1 << 16) return 0;
    // Everything a run builds lives in the block below, so it is destroyed before
    // framework_shutdown.
    framework_startup();
    {
        auto params = MakeParams();
        FakeNbrs nbrs;
        FakeNbr b{2};
        nbrs.Add(&b);
        Handler handler;
        auto* fetcher = new CKplInitMsgFetcher(params);
        uint32_t draws = 0;
        // Draws count up from 0 and wrap at 0x7FFF, so the same input always gives the same run.
        fetcher->SetRandom([&draws] { return int(draws++ & 0x7FFF); });
        fetcher->Start(&handler, &nbrs);

        size_t at = 0;
        // A record needs its 3 header bytes, so a trailing 1 or 2 bytes are ignored.
        while (at + 3 <= size) {
            const uint8_t kind = data[at];
            size_t len = tav::GetLe16(data + at + 1);
            at += 3;
            // A length past the input is cut to what is left: with size 10 and at 3, a length of
            // 256 becomes 7.
            if (len > size - at) len = size - at;
            // The block is exactly the body's size, so ASan reports a read past it; an empty body
            // still gets 1 byte, with its length set to 0.
            auto* body = new Data_Block(int32_t(len ? len : 1));
            if (len) std::memcpy(body->data(), data + at, len);
            body->set_length(int32_t(len));
            at += len;

            AppendInitMsg piece;
            // Every body is read both as a piece and as a request, whatever its kind bit says.
            if (ReadAppendInitMsg(body, &piece) == InitMsgResult::Ok) {
                FUZZ_CHECK(len >= size_t(kAppendInitMsgHeaderLength), "a piece has its header");
                FUZZ_CHECK(piece.pieceLength == int(len) - kAppendInitMsgHeaderLength, "the piece is the rest");
                // Version and total are little-endian u16 fields at offsets 5 and 9.
                FUZZ_CHECK(piece.version == tav::GetLe16(body->data() + 5) && piece.total == tav::GetLe16(body->data() + 9),
                           "fields from their offsets");
                Data_Block* built = BuildAppendInitMsg(piece.version, piece.seq, piece.total, piece.piece, piece.pieceLength);
                AppendInitMsg back;
                FUZZ_CHECK(ReadAppendInitMsg(built, &back) == InitMsgResult::Ok && back.version == piece.version &&
                               back.seq == piece.seq && back.total == piece.total &&
                               back.pieceLength == piece.pieceLength &&
                               std::memcmp(back.piece, piece.piece, size_t(piece.pieceLength)) == 0,
                           "a piece written again reads back the same");
                built->remove_ref();
            }
            ReqInitMsg req;
            if (ReadReqInitMsg(body, &req) == InitMsgResult::Ok) {
                FUZZ_CHECK(len >= size_t(kReqInitMsgLength), "a request has its 9 bytes");
                Data_Block* built = BuildReqInitMsg(req.version, req.seq);
                ReqInitMsg back;
                FUZZ_CHECK(ReadReqInitMsg(built, &back) == InitMsgResult::Ok && back.version == req.version &&
                               back.seq == req.seq,
                           "a request written again reads back the same");
                built->remove_ref();
            }

            const int before = handler.resets;
            // Kind bit 0 picks the message type the fetcher is told it received from B's
            // connection.
            fetcher->on_recv_msg(b.conn, body, (kind & 1) ? MSG_REQ_INIT_MSG : MSG_APPEND_INIT_MSG);
            // Drops this test's reference to the body once the fetcher has handled it.
            body->remove_ref();
            if (kind & 2) Fire(fetcher, CKplInitMsgFetcher::kRequestTimerId);

            // One message may reset the set at most once, even when the timer fires after it.
            FUZZ_CHECK(handler.resets - before <= 1, "one reset per message at most");
            const uint16_t total = fetcher->GetTotal();
            FUZZ_CHECK(total == kInitMsgNone || (total >= 1 && total <= kInitMsgMaxPieces), "a bounded total");
            FUZZ_CHECK(total == kInitMsgNone ? fetcher->GetReceived() == 0 : fetcher->GetReceived() <= total,
                       "never more pieces than the total");
            // A handler count that is neither zero nor the total means the fetcher handed a
            // version's pieces over partly.
            FUZZ_CHECK(handler.sinceReset == 0 || handler.sinceReset == total, "a version's set goes whole");
            // Holds only the answers to this record, because the list is cleared after the checks.
            for (const auto& s : b.conn->sent) {
                FUZZ_CHECK(s.type == MSG_APPEND_INIT_MSG || s.type == MSG_REQ_INIT_MSG, "only init messages");
                const std::vector<uint8_t>& m = s.bytes;
                if (s.type == MSG_REQ_INIT_MSG) {
                    // A request is exactly kReqInitMsgLength bytes, and its first byte equals the
                    // second XOR the last.
                    FUZZ_CHECK(m.size() == size_t(kReqInitMsgLength) && m[0] == (m[1] ^ m.back()), "a valid request");
                    continue;
                }
                FUZZ_CHECK(m.size() >= size_t(kAppendInitMsgHeaderLength) && m[0] == (m[1] ^ m.back()),
                           "an answer with its check byte");
                const uint16_t v = tav::GetLe16(&m[5]), q = tav::GetLe16(&m[7]), t = tav::GetLe16(&m[9]);
                // Version kInitMsgNone means nothing to give, so seq and total must be none too
                // and the answer is just the 11-byte header.
                if (v == kInitMsgNone)
                    FUZZ_CHECK(q == kInitMsgNone && t == kInitMsgNone && m.size() == 11u, "nothing to give");
                else
                    FUZZ_CHECK(q < t && t <= kInitMsgMaxPieces, "a held piece of its version");
            }
            b.conn->sent.clear();
        }
        // Stop comes before remove_ref drops the test's reference to the fetcher.
        fetcher->Stop();
        fetcher->remove_ref();
    }
    framework_shutdown();
    return 0;
}
