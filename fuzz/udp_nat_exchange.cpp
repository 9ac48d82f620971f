// libFuzzer target: the NAT connect exchange as a NAT acceptor and a NAT
// connector receive it. The input is a list of records: a kind byte, a length
// byte and that many body bytes. Kind 0 is a routed message to the acceptor,
// 1 a datagram on the acceptor's port, 2 a datagram to the connector, 3 the
// same with the connector's own request id written over bytes 1-4. The engine
// never runs, so nothing scheduled (answers, connect requests) goes out; the
// punch answers go to a loopback port of this process.
// Promise: only an answer (10 or 11) that carries the connector's own request id starts its
// connection, once, to where the answer came from; nothing else the input sends starts one.
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzCheck.h"

#include "net/tunnel/Framework.h"

namespace {

class Router : public App_Layer_Msg_Routing_Mgr {
public:
    int route(App_Layer_Host_ID*, Data_Block*) override { return 0; }
    int add_handler(App_Layer_Routing_Msg_Handler*) override { return 0; }
    int remove_handler(App_Layer_Routing_Msg_Handler*) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* engine = new Event_Engine_Reactor_Impl;
    Net_Event_Dispatcher* disp = create_net_event_dispatcher(engine);
    auto* router = new Router;
    auto* host = new App_Layer_Host_ID;
    auto* acceptor = static_cast<UDP_NAT_Acceptor*>(
        create_udp_nat_acceptor(TRANSPORT_RELIABLE_UDP_MSGS, router, Net_Domain(1), engine, disp));
    INet_Addr own;
    if (acceptor->open(INet_Addr(0, "127.0.0.1"), nullptr, false, 0) == 0) {
        acceptor->get_local_addr(own);
        UDP_Listener* listener = acceptor->get_listener();
        Connector* connector = create_udp_nat_connector(TRANSPORT_RELIABLE_UDP_MSGS, acceptor, host, router, &own,
                                                        Net_Domain(1), engine, disp);
        auto* nat = static_cast<UDP_NAT_Connector*>(connector);
        connector->connect(own, nullptr, nullptr, Net_Addr::any(), false);
        INet_Addr source = own;  // answers to ourselves
        bool answered = false;
        Connection* first = nullptr;
        size_t at = 0;
        while (at + 2 <= size) {
            uint8_t kind = data[at] & 3;
            size_t len = data[at + 1];
            at += 2;
            if (len > size - at) len = size - at;
            auto* block = new Data_Block(int32_t(len));
            if (len) block->write(0, data + at, int32_t(len));
            at += len;
            if (kind == 3 && len >= 5) {
                uint32_t id = nat->request_id();
                uint8_t be[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
                std::memcpy(block->data() + 1, be, 4);
            }
            if (kind == 0) {
                acceptor->on_routed_msg(block);
            } else if (kind == 1) {
                acceptor->on_recv_dgram(listener, block, &source, 0);
            } else {
                const uint8_t* d = block->data();
                answered = answered || (len >= 5 && (d[0] == 10 || d[0] == 11) &&
                                        (uint32_t(d[1]) << 24 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 8 | d[4]) ==
                                            nat->request_id());
                connector->on_recv_dgram(listener, block, &source, 0);
            }
            block->remove_ref();
            Connection* conn = connector->get_connection();
            FUZZ_CHECK((conn != nullptr) == answered, "only an answer with the own request id starts the connection");
            INet_Addr peer;
            if (conn) FUZZ_CHECK(conn->get_peer_addr(peer) == 0 && peer == source, "the connection goes where the answer came from");
            if (conn) FUZZ_CHECK(first == nullptr || first == conn, "the connection is started once");
            first = conn;
        }
        connector->cancel(false);
        engine->detach_handler(connector);
        connector->remove_ref();
        acceptor->close();
    }
    engine->detach_handler(acceptor);
    acceptor->remove_ref();
    host->remove_ref();
    router->remove_ref();
    disp->remove_ref();
    engine->remove_ref();
    destroy_connection_maintainer();
    return 0;
}
