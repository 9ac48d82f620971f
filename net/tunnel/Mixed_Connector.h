#pragma once
// Reaches one peer through a list of alternative ways tried one after the
// other in the order added: direct connectors of a transport kind and proxy
// tunnels. The first way that connects wins; the caller gets one
// confirmation, true with the winning connection or false when all failed.
#include <string>
#include <vector>

#include "net/core/Connection.h"
#include "net/core/Time_Value.h"

enum Elem_Kind { ELEM_BASIC = 0, ELEM_NAT = 1, ELEM_TUNNEL = 2 };

class Elem_Connector : public Object {
public:
    // A null timeout: no deadline; the any address as local: no bind.
    Elem_Connector(int kind, const INet_Addr& target, const Time_Value* timeout, const Net_Addr& local, bool reuse);
    ~Elem_Connector() override;

    int get_kind() const { return kind_; }
    const INet_Addr& get_target() const { return target_; }
    const Time_Value* get_timeout() const { return timeout_; }
    // Net_Addr::any() when none was given.
    const Net_Addr& get_local_addr() const;
    bool get_reuse_addr() const { return reuse_; }
    const Net_Domain& get_domain() const { return domain_; }

    // The connector of this way, on the mixed connector's domain, engine and
    // dispatcher; null when it cannot be made.
    virtual Connector* create_connector(const Net_Domain& domain, Event_Engine* engine,
                                        Net_Event_Dispatcher* dispatcher) = 0;

private:
    int32_t kind_;
    INet_Addr target_;
    Time_Value* timeout_ = nullptr;
    INet_Addr local_;
    bool has_local_ = false;
    bool reuse_;
    Net_Domain domain_;
};

class Elem_Basic_Connector : public Elem_Connector {
public:
    Elem_Basic_Connector(int transport_kind, const INet_Addr& target, const Time_Value* timeout,
                         const Net_Addr& local, bool reuse);
    int get_transport_kind() const { return transport_kind_; }
    Connector* create_connector(const Net_Domain& domain, Event_Engine* engine,
                                Net_Event_Dispatcher* dispatcher) override;

private:
    int32_t transport_kind_;
};

class Elem_Tunnel_Connector : public Elem_Connector {
public:
    // The last value is carried for the callers and not used.
    Elem_Tunnel_Connector(int tunnel_kind, const INet_Addr& target, const Time_Value* timeout, const Net_Addr& local,
                          bool reuse, const INet_Addr* proxy, const char* credentials, int32_t value);
    ~Elem_Tunnel_Connector() override;
    int get_tunnel_kind() const { return tunnel_kind_; }
    const INet_Addr* get_proxy() const { return proxy_; }
    int32_t get_value() const { return value_; }
    Connector* create_connector(const Net_Domain& domain, Event_Engine* engine,
                                Net_Event_Dispatcher* dispatcher) override;

private:
    int32_t tunnel_kind_;
    INet_Addr* proxy_ = nullptr;
    std::string credentials_;
    bool has_credentials_ = false;
    int32_t value_;
};

class Mixed_Connector : public Connector {
public:
    Mixed_Connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
    ~Mixed_Connector() override;

    // Not supported: -1 (the elements carry their targets).
    int connect(const INet_Addr& target, Object* handler, const Time_Value* timeout, const Net_Addr& local,
                bool reuse) override;
    // Without notify the current element is cancelled without notify and
    // nothing is confirmed; with notify the element's false confirmation moves
    // on to the next element like any failure. -1 unless connecting.
    int cancel(bool notify) override;
    int add_cfm_handler(Object* handler, int priority) override;
    int remove_cfm_handler(Object* handler) override;
    Connection* get_connection() override { return connection_; }

    // -1 while connecting; takes a reference.
    int add_element(Elem_Connector* element);
    int element_count() const { return int(elements_.size()); }
    // Starts trying the elements; -1 when used before or without elements.
    int connect(Object* handler);
    Elem_Connector* get_connected_element() const { return connected_element_; }
    int get_state() const { return state_; }

    int handle_event(Event* event, Event_Arg arg) override;
    void handle_close() override;
    int on_conn_cfm(Connector* connector, bool ok, Connection* conn) override;

private:
    // Starts the element at current_index_; a failure to start is reported
    // as that element's failure on a later turn.
    void try_current();
    void element_failed();
    void drop_current(bool cancel_it);
    void finish(bool ok, Connection* conn);

    std::vector<Elem_Connector*> elements_;
    int32_t current_index_ = 0;
    Connection* connection_ = nullptr;  // counted once confirmed
    Connector* current_ = nullptr;
    Object* handler_ = nullptr;
    int32_t own_id_ = -1;
    Elem_Connector* connected_element_ = nullptr;
    Elem_Connector* current_element_ = nullptr;
    int32_t state_ = 0;
    bool in_progress_ = false;
    bool start_failed_pending_ = false;
};

// A new mixed connector with one reference owned by the caller.
Mixed_Connector* create_mixed_connector(const Net_Domain& domain, Event_Engine* engine,
                                        Net_Event_Dispatcher* dispatcher);
