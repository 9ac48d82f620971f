// A neighbour manager for the library tests: at start it runs a delivery thread that
// hands the event handler a one-piece frame every few milliseconds, as the stream
// scheduler's delivery thread will; Stop joins that thread and stops the engine at once.
#include <atomic>
#include <chrono>
#include <thread>

#include "NbrMgrDouble.h"
#include "PacketFactory.h"
#include "peer/neighbours/KplPeerNbrMgr.h"
#include "net/core/Event_Engine.h"

std::atomic<int32_t> g_doubleStreamKey{0};
std::atomic<int> g_doubleStarts{0};
std::atomic<int> g_doubleResets{0};

namespace KPL_P2P {

namespace {

class NbrMgrDouble : public CKplPeerNbrMgr {
public:
    using CKplPeerNbrMgr::CKplPeerNbrMgr;
    ~NbrMgrDouble() override { Join(); }

    int Start(const KplUuid&, CKplTrackingSvrAddr*, CKplPeerStatusCache*, CKplPeerEventHandler* handler) override {
        g_doubleStarts.fetch_add(1);
        thread_ = std::thread([this, handler] {
            for (uint32_t id = 1; !stop_.load(); ++id) {
                CKplMediaPacketImpl* p = MakeFramePacket(uint32_t(g_doubleStreamKey.load()), 8, id, 4, {1, 2, 3, 4});
                handler->OnMediaPacket(p);
                p->Release();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        return 0;
    }

    void Stop() override {
        Join();
        if (Event_Engine* engine = get_event_engine()) engine->stop();
    }

    void ResetPlaySide() override { g_doubleResets.fetch_add(1); }

private:
    void Join() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

CKplPeerNbrMgr* CKplPeerNbrMgr::Create(const std::shared_ptr<CKplPeerGlobalParams>& params) {
    return P2F_NEW(NbrMgrDouble, params);
}

}  // namespace KPL_P2P
