// One upload-capacity measurement of the peer's measurer against a target address, run on
// an engine of its own: prints "mbps=M sent=S received=R". Used by bench/peer_capacity.sh.
//   peer_capacity_probe ADDRESS
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "peer/neighbours/KplPeerUpCapacityMeasurer.h"
#include "net/core/Event_Engine.h"
#include "net/tunnel/Framework.h"

namespace {

// Prints the one result line, flushes it at once, and stops the event engine so that run() in main
// returns.
class Printer : public KPL_P2P::CKplMeasureHandler {
public:
    void OnMeasureResult(double mbps, int sent, int received) override {
        std::printf("mbps=%.3f sent=%d received=%d\n", mbps, sent, received);
        std::fflush(stdout);
        if (Event_Engine* engine = get_event_engine()) engine->stop();
    }
};

// Carries the target address from argv to the engine's thread; argv outlives the run.
struct StartEvent : Event {
    StartEvent(const Event_Type& t, const char* host) : Event(t), host(host) {}
    const char* host;
};

class Starter : public Object {
public:
    Starter(std::shared_ptr<KPL_P2P::CKplPeerGlobalParams> params, Printer* printer)
        : params_(std::move(params)), printer_(printer) {}
    // Starts a measurer on the address; if Start fails, the engine is stopped here so run()
    // returns with nothing printed. The reference P2F_NEW gave is released either way.
    int handle_event(Event* e, Event_Arg) override {
        auto* m = P2F_NEW(KPL_P2P::CKplPeerUpCapacityMeasurer, params_, printer_);
        if (m->Start(static_cast<StartEvent*>(e)->host) != 0) get_event_engine()->stop();
        P2F_RELEASE(m);
        return 0;
    }

private:
    std::shared_ptr<KPL_P2P::CKplPeerGlobalParams> params_;
    Printer* printer_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: peer_capacity_probe ADDRESS\n");
        return 2;
    }
    framework_startup();
    Event_Engine* engine = get_event_engine();
    auto params = std::make_shared<KPL_P2P::CKplPeerGlobalParams>();
    Printer printer;
    auto* starter = new Starter(params, &printer);
    Event_Type type;
    auto* ev = new StartEvent(type, argv[1]);
    ev->set_target(starter);
    engine->post(ev, 0);
    // Main's reference is dropped once the event is posted.
    ev->remove_ref();
    // Blocks until Printer or Starter stops the engine; the exit code is 0 either way.
    engine->run();
    starter->remove_ref();
    framework_shutdown();
    return 0;
}
