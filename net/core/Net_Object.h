#pragma once
// Objects of the network layer: bound to an engine, a dispatcher and a domain;
// Net_Object also owns a local id handed out by the dispatcher.
#include <cstdint>

#include "net/core/Local_ID.h"
#include "net/core/Object.h"

class Event_Engine;
class Net_Event_Dispatcher;

class Basic_Net_Object : public Object {
public:
    // Without an engine or dispatcher the process-wide ones are shared.
    Basic_Net_Object(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
    ~Basic_Net_Object() override;

    virtual Event_Engine* get_engine() const { return engine_; }
    virtual Net_Event_Dispatcher* get_dispatcher() const { return dispatcher_; }
    virtual Net_Event_Dispatcher* dispatcher() const { return dispatcher_; }
    const Net_Domain& get_domain() const { return domain_; }
    bool is_closed() const { return closed_; }

private:
    friend void release_net_object(Basic_Net_Object*, const char*, unsigned);
    Event_Engine* engine_;
    Net_Event_Dispatcher* dispatcher_;
    Net_Domain domain_;
    bool engine_shared_;
    bool dispatcher_shared_;
    bool closed_ = false;
};

// Drops the object's open reference, at most once per object.
void release_net_object(Basic_Net_Object* obj, const char* file, unsigned line);
#define P2F_RELEASE_NET_OBJECT(p) release_net_object((p), __FILE__, __LINE__)

class Net_Object : public Basic_Net_Object {
public:
    Net_Object(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher);
    ~Net_Object() override;

    virtual void set_id(int32_t id) { id_ = id; }
    // -1 when none.
    virtual int32_t get_id() const { return id_; }

private:
    int32_t id_ = -1;
};
