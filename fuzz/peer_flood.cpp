// Floods with any bytes, as neighbour A sends them to peer B (neighbours A, C and the P2P
// server): a flood is passed on only with a budget one smaller, a valid check byte and
// otherwise the bytes received, never to the P2P server; only bye, quit and app data
// reach the handlers, and only the bytes after the header. Among the first 50 records (no uid
// is forgotten that soon) a uid reaches the handlers at most once, and a floodable copy with a
// budget over 1 is passed on exactly when it has more budget than every earlier copy of its uid.
// Input: records of [u8 length][flood bytes].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "common/ByteOrder.h"
#include "peer/neighbours/KplPeerMsgFlooderImpl.h"
#include "peer/neighbours/tests/OverlayFakes.h"

using namespace KPL_P2P;
using namespace KPL_P2P::test;

namespace {

struct Dispatched : Object {
    int on_recv_msg(Connection*, Data_Block* block, uint8_t type) override {
        if (type == MSG_FLOOD) return 0;  // the flood itself, on its way to the flooder
        got.push_back({type, std::vector<uint8_t>(block->data(), block->data() + block->length())});
        return 0;
    }
    std::vector<SentMsg> got;
};

const bool g_quiet = std::freopen("/dev/null", "w", stdout) != nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)g_quiet;
    framework_startup();
    {
        auto params = std::make_shared<CKplPeerGlobalParams>();
        Ref<FakeNbrs> nbrs = Ref<FakeNbrs>::adopt(new FakeNbrs);
        Ref<RecordingConnection> toA = Ref<RecordingConnection>::adopt(new RecordingConnection);
        Ref<RecordingConnection> toC = Ref<RecordingConnection>::adopt(new RecordingConnection);
        Ref<RecordingConnection> toServer = Ref<RecordingConnection>::adopt(new RecordingConnection);
        nbrs->Add(1, toA.get());
        nbrs->Add(3, toC.get());
        nbrs->Add(9, toServer.get(), true);
        Ref<Dispatched> handlers = Ref<Dispatched>::adopt(new Dispatched);
        toA->register_handler(handlers.get(), NET_MASK_RECV, 0);
        Ref<CKplPeerMsgFlooderImpl> flooder = Ref<CKplPeerMsgFlooderImpl>::adopt(new CKplPeerMsgFlooderImpl(params));
        flooder->Startup(2, nbrs.get());

        // Per uid of a well-formed copy: the largest budget so far, and whether it was handled.
        std::map<std::pair<uint32_t, uint32_t>, std::pair<int, bool>> uids;
        int records = 0;
        size_t at = 0;
        while (at < size) {
            size_t len = data[at++];
            if (len > size - at) len = size - at;
            std::vector<uint8_t> in(data + at, data + at + len);
            at += len;
            Ref<Data_Block> block = Ref<Data_Block>::adopt(new Data_Block(int32_t(len)));
            if (len) block->write(0, in.data(), int32_t(len));
            flooder->on_recv_msg(toA.get(), block.get(), MSG_FLOOD);

            const bool passed = !toA->sent.empty();
            if (in.size() >= 15 && in[0] == (in[1] ^ in.back()) && records++ < 50) {
                auto uid = std::make_pair(tav::GetLe32(&in[5]), tav::GetLe32(&in[9]));
                auto [it, first] = uids.emplace(uid, std::make_pair(int(in[14]), false));
                FUZZ_CHECK(passed == (in[14] > 1 && IsFloodableType(in[13]) && (first || in[14] > it->second.first)),
                           "passed on exactly when it has more budget than every earlier copy");
                FUZZ_CHECK(handlers->got.empty() || !it->second.second, "handled once");
                it->second.first = std::max(it->second.first, int(in[14]));
                it->second.second = it->second.second || !handlers->got.empty();
            }
            FUZZ_CHECK(toServer->sent.empty(), "nothing goes to the P2P server");
            FUZZ_CHECK(toA->sent.size() == toC->sent.size(), "a flood goes to every neighbour");
            for (RecordingConnection* c : {toA.get(), toC.get()}) {
                for (const SentMsg& m : c->sent) {
                    FUZZ_CHECK(m.type == MSG_FLOOD, "passed on as a flood");
                    FUZZ_CHECK(m.bytes.size() == in.size() && in.size() >= 15, "passed on whole");
                    FUZZ_CHECK(in[14] > 1 && m.bytes[14] == in[14] - 1, "with a budget one smaller");
                    FUZZ_CHECK(m.bytes[0] == (m.bytes[1] ^ m.bytes.back()), "with a valid check byte");
                    FUZZ_CHECK(IsFloodableType(m.bytes[13]), "only floodable types");
                    for (size_t i = 1; i < in.size(); ++i)
                        if (i != 14) FUZZ_CHECK(m.bytes[i] == in[i], "otherwise as received");
                }
                c->sent.clear();
            }
            for (const SentMsg& m : handlers->got) {
                FUZZ_CHECK(IsFloodableType(m.type) && in.size() >= 15 && m.type == in[13], "only floodable types");
                FUZZ_CHECK(m.bytes == std::vector<uint8_t>(in.begin() + 15, in.end()), "the bytes after the header");
            }
            handlers->got.clear();
        }
        flooder->Stop();
    }
    framework_shutdown();
    return 0;
}
