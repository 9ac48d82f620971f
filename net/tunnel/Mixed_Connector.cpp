/*
 * Tries each added element's connector in order until one confirms. connect allocates a dispatcher
 * id for the caller's confirmation handlers, takes an in-progress reference and starts element 0.
 * try_current makes one element connector with this object as its handler, and on_conn_cfm and
 * handle_event feed each result back. element_failed either moves current_index_ on or ends with a
 * false confirmation. finish, cancel and handle_close each set state_ to 2 and drop the
 * in-progress reference at most once, guarded by in_progress_. A failure to start is queued as an
 * event, so no outcome is reported inside connect.
 */
#include "net/tunnel/Mixed_Connector.h"

#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/tunnel/Net_Factories.h"
#include "net/core/Trace.h"
#include "net/tunnel/Tunnel_Factories.h"

namespace {
// One static instance is shared by every Mixed_Connector, so handle_event can tell its own queued
// start-failure events from any other event by comparing types.
const Event_Type& start_failed_type() {
    static const Event_Type t;
    return t;
}
}  // namespace

Elem_Connector::Elem_Connector(int kind, const INet_Addr& target, const Time_Value* timeout, const Net_Addr& local,
                               bool reuse)
    : kind_(kind), target_(target), reuse_(reuse) {
    // Copied so that the caller's Time_Value need not outlive the element; the copy is deleted in
    // the destructor.
    if (timeout) timeout_ = new Time_Value(*timeout);
    // local_ and has_local_ record a bind address only when one is given.
    if (!local.is_any()) {
        local_ = INet_Addr(local);
        has_local_ = true;
    }
}

Elem_Connector::~Elem_Connector() { delete timeout_; }

const Net_Addr& Elem_Connector::get_local_addr() const { return has_local_ ? local_ : Net_Addr::any(); }

Elem_Basic_Connector::Elem_Basic_Connector(int transport_kind, const INet_Addr& target, const Time_Value* timeout,
                                           const Net_Addr& local, bool reuse)
    : Elem_Connector(ELEM_BASIC, target, timeout, local, reuse), transport_kind_(transport_kind) {}

// Delegates to the transport factory by kind; a kind it does not know gives null, which
// try_current treats as a failed element.
Connector* Elem_Basic_Connector::create_connector(const Net_Domain& domain, Event_Engine* engine,
                                                  Net_Event_Dispatcher* dispatcher) {
    return ::create_connector(transport_kind_, domain, engine, dispatcher);
}

Elem_Tunnel_Connector::Elem_Tunnel_Connector(int tunnel_kind, const INet_Addr& target, const Time_Value* timeout,
                                             const Net_Addr& local, bool reuse, const INet_Addr* proxy,
                                             const char* credentials, int32_t value)
    : Elem_Connector(ELEM_TUNNEL, target, timeout, local, reuse), tunnel_kind_(tunnel_kind), value_(value) {
    // The proxy is copied into owned storage and freed in the destructor; a null proxy stays null
    // and is passed on as null.
    if (proxy) proxy_ = new INet_Addr(*proxy);
    // has_credentials_ keeps a null pointer apart from an empty string, so create_connector can
    // pass null on again.
    if (credentials) {
        credentials_ = credentials;
        has_credentials_ = true;
    }
}

Elem_Tunnel_Connector::~Elem_Tunnel_Connector() { delete proxy_; }

Connector* Elem_Tunnel_Connector::create_connector(const Net_Domain& domain, Event_Engine* engine,
                                                   Net_Event_Dispatcher* dispatcher) {
    return create_tunnel_connector(tunnel_kind_, proxy_, has_credentials_ ? credentials_.c_str() : nullptr, domain,
                                   engine, dispatcher);
}

Mixed_Connector::Mixed_Connector(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Connector(domain, engine, dispatcher) {}

// Releases the references add_element took, detaches the handler and the dispatcher id, cancels
// any element connector still running without notification, and drops the kept connection.
Mixed_Connector::~Mixed_Connector() {
    for (Elem_Connector*& e : elements_) P2F_RELEASE(e);
    if (handler_) remove_cfm_handler(handler_);
    get_dispatcher()->remove_handler_everywhere(this);
    // The id is released and recycled only when connect allocated one.
    if (own_id_ != -1) {
        get_dispatcher()->release_id(own_id_);
        get_dispatcher()->recycle_id(own_id_);
    }
    drop_current(true);
    P2F_RELEASE(connection_);
    get_engine()->remove_close_handler(this);
}

int Mixed_Connector::connect(const INet_Addr&, Object*, const Time_Value*, const Net_Addr&, bool) { return -1; }

// Refused only while state_ is 1. Each element gains a reference here, which the destructor
// releases.
int Mixed_Connector::add_element(Elem_Connector* element) {
    if (state_ == 1 || !element) return -1;
    P2F_ADD_REF(element);
    elements_.push_back(element);
    return 0;
}

int Mixed_Connector::add_cfm_handler(Object* handler, int priority) {
    if (!handler || own_id_ == -1) return -1;
    return get_dispatcher()->register_net_handler(own_id_, handler, NET_MASK_CONN_CFM, priority);
}

int Mixed_Connector::remove_cfm_handler(Object* handler) {
    if (handler == handler_) handler_ = nullptr;
    if (own_id_ == -1) return -1;
    return get_dispatcher()->remove_net_handler(own_id_, handler, NET_MASK_CONN_CFM);
}

// Single use: state_ must be 0. The id is allocated and bound before the handler is added, because
// add_cfm_handler refuses while own_id_ is -1. handler_ is kept so the destructor can remove it.
int Mixed_Connector::connect(Object* handler) {
    if (state_ != 0 || elements_.empty()) return -1;
    get_engine()->add_close_handler(this);
    own_id_ = get_dispatcher()->allocate_id();
    get_dispatcher()->bind_id(own_id_, get_domain());
    if (handler) {
        add_cfm_handler(handler, 0);
        handler_ = handler;
    }
    state_ = 1;
    // The in-progress reference, dropped once when the connect ends.
    add_ref();
    in_progress_ = true;
    current_index_ = 0;
    try_current();
    return 0;
}

void Mixed_Connector::try_current() {
    // current_index_ is within elements_ here. connect starts at 0 only with a non-empty list, and
    // element_failed increments only while another element remains.
    Elem_Connector* element = elements_[size_t(current_index_)];
    current_element_ = element;
    log_trace("MIXED connector: connecting %s", element->get_target().to_std_string().c_str());
    Connector* c = element->create_connector(get_domain(), get_engine(), get_dispatcher());
    // This object is the element connector's handler, so its result comes back through
    // on_conn_cfm; on success the connector's creation reference is kept in current_.
    if (c && c->connect(element->get_target(), this, element->get_timeout(), element->get_local_addr(),
                        element->get_reuse_addr()) == 0) {
        current_ = c;
        return;
    }
    // Made but refused, or not made at all (an unknown kind): a failed element,
    // reported on a later turn so that nothing confirms inside connect.
    if (c) {
        c->remove_cfm_handler(this);
        c->cancel(false);
        c->remove_ref();
    }
    // The flag lets handle_event ignore this event once cancel or handle_close has cleared it.
    start_failed_pending_ = true;
    auto* ev = new Event(start_failed_type());
    get_engine()->queue_event(ev, this, 0);
    ev->remove_ref();
}

// current_ is cleared before the cancel, so a confirmation raised by that cancel no longer matches
// in on_conn_cfm. With cancel_it false the connector has already reported, and only its reference
// is dropped.
void Mixed_Connector::drop_current(bool cancel_it) {
    if (!current_) return;
    Connector* c = current_;
    current_ = nullptr;
    if (cancel_it) {
        c->remove_cfm_handler(this);
        c->cancel(false);
    }
    c->remove_ref();
}

int Mixed_Connector::on_conn_cfm(Connector* connector, bool ok, Connection* conn) {
    // Only the element being tried reports here.
    if (!connector || connector != current_ || state_ != 1) return 0;
    // hold keeps this object alive while finish may drop the in-progress reference; the reporting
    // connector is dropped first because it is done.
    Ref<Object> hold(this);
    drop_current(false);
    if (ok) {
        // The winning element is kept for get_connected_element; finish takes its own reference to
        // the connection.
        log_trace("MIXED connector: successfully connected %s", current_element_->get_target().to_std_string().c_str());
        connected_element_ = current_element_;
        current_element_ = nullptr;
        finish(true, conn);
        return 0;
    }
    element_failed();
    return 0;
}

void Mixed_Connector::element_failed() {
    log_trace("MIXED connector: failed to connect %s", current_element_->get_target().to_std_string().c_str());
    current_element_ = nullptr;
    // Example: with three elements, a failure at index 1 moves to index 2, and a failure at index
    // 2 ends with a false confirmation.
    if (current_index_ + 1 < int32_t(elements_.size())) {
        ++current_index_;
        try_current();
        return;
    }
    finish(false, nullptr);
}

// state_ becomes 2 before the dispatch, so a handler that calls cancel gets -1. The new connection
// is referenced before the old one is released, and the in-progress reference is dropped only
// after the dispatch.
void Mixed_Connector::finish(bool ok, Connection* conn) {
    state_ = 2;
    if (ok && conn) {
        P2F_ADD_REF(conn);
        P2F_RELEASE(connection_);
        connection_ = conn;
    }
    get_dispatcher()->dispatch_conn_cfm(this, ok, ok ? conn : nullptr, own_id_);
    get_engine()->remove_close_handler(this);
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
}

int Mixed_Connector::handle_event(Event* event, Event_Arg) {
    // An event of another type, or one whose pending flag is already cleared, is ignored.
    if (event->get_type() != start_failed_type() || !start_failed_pending_) return 0;
    start_failed_pending_ = false;
    if (state_ != 1) return 0;
    Ref<Object> hold(this);
    element_failed();
    return 0;
}

// With notify, only the element connector is asked to cancel, and its false confirmation reaches
// the caller later through the usual path. Without notify, the attempt ends here with no
// confirmation.
int Mixed_Connector::cancel(bool notify) {
    if (state_ != 1) return -1;
    Ref<Object> hold(this);
    if (notify) {
        // The element's false confirmation moves on like any failure; an
        // element that had not started has one on its way already.
        if (current_) current_->cancel(true);
        return 0;
    }
    drop_current(true);
    // Turns a start-failure event that is already queued into a no-op.
    start_failed_pending_ = false;
    current_element_ = nullptr;
    state_ = 2;
    get_engine()->remove_close_handler(this);
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
    return 0;
}

void Mixed_Connector::handle_close() {
    // Engine stop: an unfinished connect ends without a confirmation.
    Ref<Object> hold(this);
    drop_current(true);
    start_failed_pending_ = false;
    state_ = 2;
    get_engine()->remove_close_handler(this);
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
}

// The caller owns the returned reference; connect takes a separate in-progress one.
Mixed_Connector* create_mixed_connector(const Net_Domain& domain, Event_Engine* engine,
                                        Net_Event_Dispatcher* dispatcher) {
    return P2F_NEW(Mixed_Connector, domain, engine, dispatcher);
}
