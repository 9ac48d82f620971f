#pragma once
// Accepts reliable UDP connections from peers behind NAT routers: a UDP
// acceptor on its own port, plus the answers that let a connector find a way
// in. A routed connect request (8) is answered five times, a second apart, at
// the address it names (11); a punch (9) is answered at once to its source (10).
#include <unordered_map>

#include "net/core/Connection.h"
#include "net/udp/UDP_Acceptor.h"

// The first byte of the NAT datagrams: a connect request (routed), a punch, and
// their answers.
enum UDP_NAT_Code : uint8_t { NAT_REQUEST = 8, NAT_PUNCH = 9, NAT_PUNCH_ANSWER = 10, NAT_REQUEST_ANSWER = 11 };

class UDP_NAT_Acceptor : public Acceptor_Impl, public App_Layer_Routing_Msg_Handler {
public:
    static constexpr int32_t kAnswerTimerId = 990;
    static constexpr int32_t kAnswers = 5;
    // Requests answered at the same time at most; more are dropped.
    static constexpr size_t kMaxAnswerTimers = 64;

    UDP_NAT_Acceptor(int kind, App_Layer_Msg_Routing_Mgr* router, const Net_Domain& domain, Event_Engine* engine,
                     Net_Event_Dispatcher* dispatcher);
    ~UDP_NAT_Acceptor() override;

    int close() override;
    int open(const Net_Addr& local, Object* handler, bool reuse, int backlog) override;
    int open_random_port(const char* host, Object* handler, bool reuse, int backlog) override;
    int stop() override;
    int get_local_addr(INet_Addr& addr) override { return inner_ ? inner_->get_local_addr(addr) : -1; }
    int get_type() const override { return ACCEPTOR_UDP_NAT; }
    UDP_Listener* get_listener() const { return inner_ ? inner_->get_listener() : nullptr; }
    // The framework's listeners know no public address.
    int get_public_addr(INet_Addr& addr);
    size_t answer_timer_count() const { return answers_.size(); }

    int on_new_conn(Acceptor* acceptor, Connection* conn) override;
    int on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) override;
    int on_routed_msg(Data_Block* block) override;
    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;

private:
    int opened(Object* handler);

    // Where a routed request wants its answers, and its id (wire order).
    struct Answer {
        INet_Addr to;
        uint8_t id[4];
    };
    UDP_Acceptor* inner_ = nullptr;
    App_Layer_Msg_Routing_Mgr* router_ = nullptr;
    std::unordered_map<int32_t, Answer> answers_;
};

// Null unless the kind is 4 or 5.
Acceptor* create_udp_nat_acceptor(int kind, App_Layer_Msg_Routing_Mgr* router, const Net_Domain& domain,
                                  Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
