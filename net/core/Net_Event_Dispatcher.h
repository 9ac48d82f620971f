#pragma once
// Routes what network objects observe to the handlers registered for one object
// id or a whole domain, in priority order. Registration is deferred through the
// engine's first queue; removal marks at once and purges through the queue, so
// a handler list never changes shape while it is walked. Owns the object ids.
#include <cstdint>
#include <vector>

#include "net/core/Event.h"
#include "net/core/Local_ID.h"
#include "net/core/Local_ID_Recycler.h"
#include "net/core/Two_Keys_To_Handlers_Map.h"

class Event_Engine;

class Net_Event_Dispatcher : public Object {
public:
    virtual void new_domain(Net_Domain& out) = 0;
    // Registrations return -1 when they cannot be applied (no handler, an id
    // without a domain, keys beyond the map limits, no map for the domain).
    virtual int register_domain_net_handler(int mask, Object* handler, Net_Domain domain, int priority) = 0;
    virtual int register_net_handler(int32_t id, Object* handler, int mask, int priority) = 0;
    virtual int register_domain_msg_handler(uint8_t type, Object* handler, Net_Domain domain, int priority) = 0;
    virtual int register_msg_handler(int32_t id, uint8_t type, Object* handler, int priority) = 0;
    // Null handler: every handler.
    virtual int remove_domain_net_handler(int mask, Object* handler, Net_Domain domain) = 0;
    virtual int remove_net_handler(int32_t id, Object* handler, int mask) = 0;
    virtual int remove_domain_msg_handler(uint8_t type, Object* handler, Net_Domain domain) = 0;
    virtual int remove_msg_handlers(int32_t id, Object* handler) = 0;
    virtual int remove_msg_handler(int32_t id, uint8_t type, Object* handler) = 0;
    virtual int remove_handler_everywhere(Object* handler) = 0;
    // Each returns 0 when a handler was called, else -1.
    virtual int dispatch_new_conn(Acceptor* acceptor, Connection* conn) = 0;
    // key -1: the connection's own id.
    virtual int dispatch_conn_cfm(Connector* connector, bool ok, Connection* conn, int32_t key = -1) = 0;
    virtual int dispatch_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) = 0;
    virtual int dispatch_msg(Connection* conn, Data_Block* block, uint8_t type) = 0;
    virtual int dispatch_sent(Connection* conn, Data_Block** blocks, int count, int bytes, uint8_t type) = 0;
    virtual int dispatch_disconn(Connection* conn, int reason) = 0;
    virtual void bind_id(int32_t id, const Net_Domain& domain) = 0;
    virtual void release_id(int32_t id) = 0;
    virtual Net_Event_Dispatcher* self() = 0;
    virtual int get_domain_of(int32_t id, Net_Domain& out) const = 0;
    virtual bool has_msg_handler(int32_t id, uint8_t type) = 0;
    virtual bool has_net_handler(int32_t id, int kind) = 0;
    // Object ids (also request ids): taken from the allocator, given back
    // through the delayed recycler.
    virtual int32_t allocate_id() = 0;
    virtual void recycle_id(int32_t id) = 0;
};

class Net_Event_Dispatcher_Impl : public Net_Event_Dispatcher {
public:
    explicit Net_Event_Dispatcher_Impl(Event_Engine* engine);
    ~Net_Event_Dispatcher_Impl() override;

    void new_domain(Net_Domain& out) override;
    int register_domain_net_handler(int mask, Object* handler, Net_Domain domain, int priority) override;
    int register_net_handler(int32_t id, Object* handler, int mask, int priority) override;
    int register_domain_msg_handler(uint8_t type, Object* handler, Net_Domain domain, int priority) override;
    int register_msg_handler(int32_t id, uint8_t type, Object* handler, int priority) override;
    int remove_domain_net_handler(int mask, Object* handler, Net_Domain domain) override;
    int remove_net_handler(int32_t id, Object* handler, int mask) override;
    int remove_domain_msg_handler(uint8_t type, Object* handler, Net_Domain domain) override;
    int remove_msg_handlers(int32_t id, Object* handler) override;
    int remove_msg_handler(int32_t id, uint8_t type, Object* handler) override;
    int remove_handler_everywhere(Object* handler) override;
    int dispatch_new_conn(Acceptor* acceptor, Connection* conn) override;
    int dispatch_conn_cfm(Connector* connector, bool ok, Connection* conn, int32_t key = -1) override;
    int dispatch_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) override;
    int dispatch_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int dispatch_sent(Connection* conn, Data_Block** blocks, int count, int bytes, uint8_t type) override;
    int dispatch_disconn(Connection* conn, int reason) override;
    void bind_id(int32_t id, const Net_Domain& domain) override;
    void release_id(int32_t id) override;
    Net_Event_Dispatcher* self() override { return this; }
    int get_domain_of(int32_t id, Net_Domain& out) const override;
    bool has_msg_handler(int32_t id, uint8_t type) override;
    bool has_net_handler(int32_t id, int kind) override;
    int32_t allocate_id() override { return ids_.allocate(); }
    void recycle_id(int32_t id) override { recycler_->recycle(id); }

    int handle_event(Event* event, Event_Arg arg) override;

    Event_Engine* get_engine() const { return engine_; }
    uint32_t stamp_counter() const { return stamp_; }

protected:
    // For tests of the wrap-around of the dispatch stamp.
    void set_stamp_counter(uint32_t value) { stamp_ = value; }

private:
    using Info = Two_Keys_To_Handlers_Map::Basic_Hanlder_Info;
    template <class Call>
    int dispatch_kind(int32_t key, int kind, Call call);
    template <class Call>
    int dispatch_data(int32_t id, uint8_t type, bool is_msg, Call call);
    Two_Keys_To_Handlers_Map* net_map(int32_t domain) const;
    Two_Keys_To_Handlers_Map* msg_map(int32_t domain) const;
    Two_Keys_To_Handlers_Map* ensure_map(std::vector<Two_Keys_To_Handlers_Map*>& maps, int32_t domain,
                                         int32_t rows, int32_t columns);
    std::vector<Info*>* domain_list(int32_t domain, uint8_t type, bool create);
    int queue(Event* ev);

    Event_Engine* engine_;
    bool engine_shared_;
    std::vector<Two_Keys_To_Handlers_Map*> net_maps_, msg_maps_;
    std::vector<Net_Domain> domains_;
    std::vector<std::vector<std::vector<Info*>>> domain_msg_handlers_;
    int32_t last_domain_ = 0;
    uint32_t stamp_ = 0;
    Local_ID_Allocator<int32_t> ids_;
    Local_ID_Recycler* recycler_;
    Event_Type reg_net_1_, reg_net_2_, reg_msg_1_, reg_msg_2_, rm_net_1_, rm_net_2_, rm_msg_1_, rm_msg_2_,
        rm_msg_3_, rm_all_;
};

Net_Event_Dispatcher* create_net_event_dispatcher(Event_Engine* engine);
// The process-wide dispatcher of this library copy.
Net_Event_Dispatcher* get_net_event_dispatcher();
Net_Event_Dispatcher* acquire_net_event_dispatcher();
Net_Event_Dispatcher* release_net_event_dispatcher();
void destroy_net_event_dispatcher();
