/*
 * Routes network events to handlers registered per object id and per domain. Registrations and
 * removals are checked at once but applied later in handle_event, which the engine runs from its
 * first queue. Removals also mark entries dead immediately, so dispatches that run in between skip
 * them. Each domain has a net map keyed by object id and event kind, a msg map keyed by object id
 * and message type, and domain-wide message handler lists per type. Dispatch copies the matching
 * entries into a reusable list and calls each live handler while holding a reference to it; a
 * process-wide dispatcher is shared through acquire and release calls.
 */
#include "net/core/Net_Event_Dispatcher.h"

#include <algorithm>
#include <mutex>

#include "net/core/Connection.h"
#include "net/core/Event_Engine.h"

namespace {
// Number of net event kinds: bit k of a mask selects kind k, so only bits 0 to 4 are looked at.
constexpr int kKinds = 5;
// Sizes handed to the Two_Keys_To_Handlers_Map constructor when ensure_map creates a domain's map.
constexpr int32_t kNetRows = 20, kNetColumns = 5;
constexpr int32_t kMsgRows = 10, kMsgColumns = 10;

using Info_List = std::vector<Two_Keys_To_Handlers_Map::Basic_Hanlder_Info*>;

// Drops the list's reference on every entry and empties it; clear() keeps the capacity for the
// next walk.
void release_all(Info_List& entries) {
    for (auto* e : entries) e->remove_ref();
    entries.clear();
}

// The handler list a walk calls out from, taken from lists kept for reuse so that a
// dispatch per datagram allocates nothing. A dispatch runs inside another's handlers,
// so each takes a list of its own; the lists are the thread's, as a handler may end
// the dispatcher itself.
class Walk_List {
public:
    Walk_List() {
        // Reuses a spare list's capacity when one exists; otherwise starts from an empty list.
        if (!spare_.empty()) {
            list = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    ~Walk_List() {
        // References are dropped before the list returns to the pool, so every spare list is
        // empty.
        release_all(list);
        spare_.push_back(std::move(list));
    }
    Walk_List(const Walk_List&) = delete;
    Walk_List& operator=(const Walk_List&) = delete;
    Info_List list;

private:
    static thread_local std::vector<Info_List> spare_;
};
thread_local std::vector<Info_List> Walk_List::spare_;
}  // namespace

// engine_shared_ records that the engine came from acquire_event_engine, so the destructor gives
// it back through release_event_engine rather than dropping a plain reference.
Net_Event_Dispatcher_Impl::Net_Event_Dispatcher_Impl(Event_Engine* engine) : engine_shared_(engine == nullptr) {
    if (engine) {
        engine_ = engine->self();
        P2F_ADD_REF(engine_);
    } else {
        engine_ = acquire_event_engine();
    }
    // The recycler schedules its timer on engine_ when it is built, so engine_ must already be set
    // here.
    recycler_ = new Local_ID_Recycler(engine_, &ids_);
}

Net_Event_Dispatcher_Impl::~Net_Event_Dispatcher_Impl() {
    for (auto* m : net_maps_)
        if (m) m->remove_ref();
    for (auto* m : msg_maps_)
        if (m) m->remove_ref();
    net_maps_.clear();
    msg_maps_.clear();
    domains_.clear();
    engine_->detach_handler(this);
    // The recycler's destructor cancels its timer on engine_, so it is released while engine_ is
    // still held.
    P2F_RELEASE(recycler_);
    for (auto& per_domain : domain_msg_handlers_)
        for (auto& list : per_domain)
            for (Info* info : list) info->remove_ref();
    domain_msg_handlers_.clear();
    if (engine_shared_)
        release_event_engine();
    else
        P2F_RELEASE(engine_);
}

void Net_Event_Dispatcher_Impl::new_domain(Net_Domain& out) {
    // Domain ids count up and skip the default domain's id; for example, with a default id of 5
    // and last_domain_ at 4, the next domain gets 6.
    if (++last_domain_ == Net_Domain::default_domain().get_id()) ++last_domain_;
    out.set_id(last_domain_);
}

Two_Keys_To_Handlers_Map* Net_Event_Dispatcher_Impl::net_map(int32_t domain) const {
    // Returns null for negative or never-created domains, which callers treat as nothing
    // registered.
    return (domain >= 0 && size_t(domain) < net_maps_.size()) ? net_maps_[size_t(domain)] : nullptr;
}

Two_Keys_To_Handlers_Map* Net_Event_Dispatcher_Impl::msg_map(int32_t domain) const {
    return (domain >= 0 && size_t(domain) < msg_maps_.size()) ? msg_maps_[size_t(domain)] : nullptr;
}

Two_Keys_To_Handlers_Map* Net_Event_Dispatcher_Impl::ensure_map(std::vector<Two_Keys_To_Handlers_Map*>& maps,
                                                                int32_t domain, int32_t rows, int32_t columns) {
    // Grows the table to cover domain, filling new slots with null, and creates that domain's map
    // on first use.
    if (size_t(domain) >= maps.size()) maps.resize(size_t(domain) + 1, nullptr);
    if (!maps[size_t(domain)]) maps[size_t(domain)] = new Two_Keys_To_Handlers_Map(rows, columns);
    return maps[size_t(domain)];
}

std::vector<Net_Event_Dispatcher_Impl::Info*>* Net_Event_Dispatcher_Impl::domain_list(int32_t domain, uint8_t type,
                                                                                     bool create) {
    // Without create, a domain or type that never had a list yields null; with create, the tables
    // grow to fit.
    if (domain < 0) return nullptr;
    if (size_t(domain) >= domain_msg_handlers_.size()) {
        if (!create) return nullptr;
        domain_msg_handlers_.resize(size_t(domain) + 1);
    }
    auto& per_type = domain_msg_handlers_[size_t(domain)];
    if (size_t(type) >= per_type.size()) {
        if (!create) return nullptr;
        per_type.resize(size_t(type) + 1);
    }
    return &per_type[type];
}

int Net_Event_Dispatcher_Impl::queue(Event* ev) {
    // Consumes the creator's reference to ev whether or not queueing succeeds; without an engine
    // the result is -1.
    int rc = engine_ ? engine_->queue_event_first(ev, this, 0) : -1;
    ev->remove_ref();
    return rc;
}

int Net_Event_Dispatcher_Impl::get_domain_of(int32_t id, Net_Domain& out) const {
    // Ids never bound, or released since, give -1; every registration, removal and dispatch starts
    // with this lookup.
    if (id < 0 || size_t(id) >= domains_.size() || !domains_[size_t(id)].is_valid()) return -1;
    out = domains_[size_t(id)];
    return 0;
}

void Net_Event_Dispatcher_Impl::bind_id(int32_t id, const Net_Domain& domain) {
    if (id < 0) return;
    // New slots are filled with Net_Domain(-1), so ids skipped over stay unknown until bound.
    if (size_t(id) >= domains_.size()) domains_.resize(size_t(id) + 1, Net_Domain(-1));
    domains_[size_t(id)] = domain;
}

void Net_Event_Dispatcher_Impl::release_id(int32_t id) {
    if (id < 0 || size_t(id) >= domains_.size()) return;
    // Handlers are removed before the domain is invalidated, because the removal calls find the
    // id's map through get_domain_of.
    remove_net_handler(id, nullptr, NET_MASK_ALL);
    remove_msg_handlers(id, nullptr);
    domains_[size_t(id)].invalidate();
}

// Registration: checked now, applied through the engine's first queue.

int Net_Event_Dispatcher_Impl::register_net_handler(int32_t id, Object* handler, int mask, int priority) {
    Net_Domain d;
    // Only the id's domain and key are checked here; that domain's net map is created when the
    // event is handled.
    if (!handler || get_domain_of(id, d) != 0 || !Two_Keys_To_Handlers_Map::is_legal_key(id, 0)) return -1;
    return queue(new Event_Reg_Net_Handler_1(reg_net_1_, id, handler, mask, priority));
}

int Net_Event_Dispatcher_Impl::register_domain_net_handler(int mask, Object* handler, Net_Domain domain,
                                                           int priority) {
    // Needs the domain's net map to exist, which in this code happens only once a per-object net
    // registration in that domain has been handled.
    if (!handler || !domain.is_valid() || !net_map(domain.get_id())) return -1;
    return queue(new Event_Reg_Net_Handler_2(reg_net_2_, mask, handler, domain, priority));
}

int Net_Event_Dispatcher_Impl::register_msg_handler(int32_t id, uint8_t type, Object* handler, int priority) {
    Net_Domain d;
    if (!handler || get_domain_of(id, d) != 0 || !Two_Keys_To_Handlers_Map::is_legal_key(id, type)) return -1;
    return queue(new Event_Reg_Msg_Handler_1(reg_msg_1_, id, handler, type, priority));
}

int Net_Event_Dispatcher_Impl::register_domain_msg_handler(uint8_t type, Object* handler, Net_Domain domain,
                                                           int priority) {
    // Domain-wide message handlers live in their own lists, created when the event is handled, so
    // no map is needed.
    if (!handler || domain.get_id() < 0) return -1;
    return queue(new Event_Reg_Msg_Handler_2(reg_msg_2_, type, handler, domain, priority));
}

// Removal: marked now, purged through the engine's first queue.

int Net_Event_Dispatcher_Impl::remove_net_handler(int32_t id, Object* handler, int mask) {
    Net_Domain d;
    // An unknown id counts as nothing to remove and returns 0.
    if (get_domain_of(id, d) != 0) return 0;
    Two_Keys_To_Handlers_Map* map = net_map(d.get_id());
    if (!map) return 0;
    // Marking now keeps dispatches that run before the queued purge from calling the handler.
    for (int kind = 0; kind < kKinds; ++kind)
        if (mask & (1 << kind)) map->mark_removed(id, kind, handler);
    return queue(new Event_Rm_Net_Handler_1(rm_net_1_, id, handler, mask));
}

int Net_Event_Dispatcher_Impl::remove_domain_net_handler(int mask, Object* handler, Net_Domain domain) {
    Two_Keys_To_Handlers_Map* map = net_map(domain.get_id());
    if (!map) return 0;
    for (int kind = 0; kind < kKinds; ++kind)
        if (mask & (1 << kind)) map->mark_removed_in_column(kind, handler);
    return queue(new Event_Rm_Net_Handler_2(rm_net_2_, mask, handler, domain));
}

int Net_Event_Dispatcher_Impl::remove_msg_handler(int32_t id, uint8_t type, Object* handler) {
    Net_Domain d;
    if (get_domain_of(id, d) != 0) return 0;
    Two_Keys_To_Handlers_Map* map = msg_map(d.get_id());
    if (!map) return 0;
    map->mark_removed(id, type, handler);
    return queue(new Event_Rm_Msg_Handler_1(rm_msg_1_, id, handler, type));
}

int Net_Event_Dispatcher_Impl::remove_msg_handlers(int32_t id, Object* handler) {
    Net_Domain d;
    if (get_domain_of(id, d) != 0) return 0;
    Two_Keys_To_Handlers_Map* map = msg_map(d.get_id());
    if (!map) return 0;
    map->mark_removed_in_row(id, handler);
    return queue(new Event_Rm_Msg_Handler_3(rm_msg_3_, id, handler));
}

int Net_Event_Dispatcher_Impl::remove_domain_msg_handler(uint8_t type, Object* handler, Net_Domain domain) {
    if (Two_Keys_To_Handlers_Map* map = msg_map(domain.get_id())) map->mark_removed_in_column(type, handler);
    // Domain-wide entries are deactivated at once too, so a handler that goes away
    // right after its removal is never called.
    if (auto* list = domain_list(domain.get_id(), type, false))
        for (Info* info : *list)
            if (!handler || info->handler == handler) info->handler = nullptr;
    return queue(new Event_Rm_Msg_Handler_2(rm_msg_2_, type, handler, domain));
}

// Marks the handler dead in every map and domain list at once, then queues one event that purges
// it everywhere.
int Net_Event_Dispatcher_Impl::remove_handler_everywhere(Object* handler) {
    if (!handler) return -1;
    for (auto* m : net_maps_)
        if (m) m->mark_removed_everywhere(handler);
    for (auto* m : msg_maps_)
        if (m) m->mark_removed_everywhere(handler);
    for (auto& per_domain : domain_msg_handlers_)
        for (auto& list : per_domain)
            for (Info* info : list)
                if (info->handler == handler) info->handler = nullptr;
    return queue(new Event_Rm_Handler(rm_all_, rm_all_, handler));
}

int Net_Event_Dispatcher_Impl::handle_event(Event* event, Event_Arg) {
    // Selects the action by comparing the event's type id with the type objects this dispatcher
    // created its events with.
    int32_t t = event->get_type().id();
    Net_Domain d;
    // Erases entries that a removal already nulled as well as those whose handler matches,
    // dropping the list's reference on each.
    auto erase_marked = [](std::vector<Info*>& list, Object* handler) {
        for (auto it = list.begin(); it != list.end();) {
            if (!(*it)->handler || (*it)->handler == handler) {
                (*it)->remove_ref();
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    };
    if (t == reg_net_1_.id()) {
        auto* e = static_cast<Event_Reg_Net_Handler_1*>(event);
        // An id released after its event was queued has no domain any more, so the event is
        // dropped.
        if (get_domain_of(e->object_id, d) != 0) return 0;
        auto* map = ensure_map(net_maps_, d.get_id(), kNetRows, kNetColumns);
        // NET_MASK_ALL adds the handler across the whole row in one call; any other mask adds it
        // to each selected kind separately.
        if (e->mask == NET_MASK_ALL) {
            map->add_handler_to_row(e->object_id, e->handler, e->priority);
        } else {
            for (int kind = 0; kind < kKinds; ++kind)
                if (e->mask & (1 << kind)) map->add_handler(e->object_id, kind, e->handler, e->priority);
        }
    } else if (t == reg_net_2_.id()) {
        auto* e = static_cast<Event_Reg_Net_Handler_2*>(event);
        if (auto* map = net_map(e->domain.get_id()))
            for (int kind = 0; kind < kKinds; ++kind)
                if (e->mask & (1 << kind)) map->add_handler_to_column(kind, e->handler, e->priority);
    } else if (t == reg_msg_1_.id()) {
        auto* e = static_cast<Event_Reg_Msg_Handler_1*>(event);
        if (get_domain_of(e->object_id, d) != 0) return 0;
        ensure_map(msg_maps_, d.get_id(), kMsgRows, kMsgColumns)
            ->add_handler(e->object_id, e->msg_type, e->handler, e->priority);
    } else if (t == reg_msg_2_.id()) {
        auto* e = static_cast<Event_Reg_Msg_Handler_2*>(event);
        // register_domain_msg_handler rejected negative domains, and with create set domain_list
        // always returns a list for a non-negative domain.
        domain_list(e->domain.get_id(), e->msg_type, true)->push_back(new Info(e->handler, e->priority));
    } else if (t == rm_net_1_.id()) {
        auto* e = static_cast<Event_Rm_Net_Handler_1*>(event);
        if (get_domain_of(e->object_id, d) != 0) return 0;
        if (auto* map = net_map(d.get_id()))
            for (int kind = 0; kind < kKinds; ++kind)
                if (e->mask & (1 << kind)) {
                    // A null handler clears the whole cell; otherwise only that handler's entries
                    // are purged.
                    if (e->handler)
                        map->purge(e->object_id, kind, e->handler);
                    else
                        map->clear_cell(e->object_id, kind);
                }
    } else if (t == rm_net_2_.id()) {
        auto* e = static_cast<Event_Rm_Net_Handler_2*>(event);
        if (auto* map = net_map(e->domain.get_id()))
            for (int kind = 0; kind < kKinds; ++kind)
                if (e->mask & (1 << kind)) {
                    if (e->handler)
                        map->purge_column(kind, e->handler);
                    else
                        map->clear_column(kind);
                }
    } else if (t == rm_msg_1_.id()) {
        auto* e = static_cast<Event_Rm_Msg_Handler_1*>(event);
        if (get_domain_of(e->object_id, d) != 0) return 0;
        if (auto* map = msg_map(d.get_id())) {
            if (e->handler)
                map->purge(e->object_id, e->msg_type, e->handler);
            else
                map->clear_cell(e->object_id, e->msg_type);
        }
    } else if (t == rm_msg_3_.id()) {
        auto* e = static_cast<Event_Rm_Msg_Handler_3*>(event);
        if (get_domain_of(e->object_id, d) != 0) return 0;
        if (auto* map = msg_map(d.get_id())) {
            if (e->handler)
                map->purge_row(e->object_id, e->handler);
            else
                map->clear_row(e->object_id);
        }
    } else if (t == rm_msg_2_.id()) {
        auto* e = static_cast<Event_Rm_Msg_Handler_2*>(event);
        // A missing list means nothing was ever registered for that domain and type.
        if (auto* list = domain_list(e->domain.get_id(), e->msg_type, false)) erase_marked(*list, e->handler);
    } else if (t == rm_all_.id()) {
        auto* e = static_cast<Event_Rm_Handler*>(event);
        // Purges what remove_handler_everywhere marked. erase_marked also sweeps domain-list
        // entries nulled by earlier removals.
        for (auto* m : net_maps_)
            if (m) m->purge_everywhere(e->handler);
        for (auto* m : msg_maps_)
            if (m) m->purge_everywhere(e->handler);
        for (auto& per_domain : domain_msg_handlers_)
            for (auto& list : per_domain) erase_marked(list, e->handler);
    }
    return 0;
}

// Dispatch.

template <class Call>
int Net_Event_Dispatcher_Impl::dispatch_kind(int32_t key, int kind, Call call) {
    Net_Domain d;
    // The result is -1 for an unknown id, an invalid key or when no live handler ran, so callers
    // can tell the event went unhandled.
    if (get_domain_of(key, d) != 0) return -1;
    Two_Keys_To_Handlers_Map* map = net_map(d.get_id());
    if (!map || !map->is_valid_key(key, kind)) return -1;
    Walk_List entries;
    // Handlers run from a snapshot, so registrations or removals made during the walk do not
    // change this dispatch. Entries nulled meanwhile are still skipped, because info->handler is
    // read before each call.
    map->snapshot(key, kind, entries.list);
    bool called = false;
    for (Info* info : entries.list) {
        if (Object* h = info->handler) {
            // hold keeps the handler alive while it runs, even if the call drops every other
            // reference.
            Ref<Object> hold(h);
            call(h);
            called = true;
        }
    }
    return called ? 0 : -1;
}

// Calls receive handlers for one id in a fixed order. Per-object net receive handlers run first.
// For messages, the domain-wide handlers of the type run next, and the per-object handlers of the
// type run last.
template <class Call>
int Net_Event_Dispatcher_Impl::dispatch_data(int32_t id, uint8_t type, bool is_msg, Call call) {
    Net_Domain d;
    if (get_domain_of(id, d) != 0) return -1;
    Two_Keys_To_Handlers_Map* nmap = net_map(d.get_id());
    Two_Keys_To_Handlers_Map* mmap = msg_map(d.get_id());
    Walk_List net_walk, msg_walk;
    Info_List& net_entries = net_walk.list;
    Info_List& msg_entries = msg_walk.list;
    if (nmap) nmap->snapshot(id, NET_KIND_RECV, net_entries);
    if (mmap) mmap->snapshot(id, type, msg_entries);

    // Stamps from before a wrap could equal new ones; for example, a handler stamped 1 long ago
    // would be skipped when stamp_ comes back round to 1.
    if (++stamp_ == 0) {
        // Wrapped: clear the stamps this dispatch could meet, then start at 1.
        for (Info* info : net_entries)
            if (info->handler) info->handler->dispatch_stamp = 0;
        for (Info* info : msg_entries)
            if (info->handler) info->handler->dispatch_stamp = 0;
        ++stamp_;
    }
    const uint32_t stamp = stamp_;
    bool called = false;
    auto walk = [&](std::vector<Info*>& entries) {
        for (Info* info : entries) {
            Object* h = info->handler;
            if (!h || h->dispatch_stamp == stamp) continue;
            Ref<Object> hold(h);
            call(h);
            // A handler found in both snapshots, such as one registered for NET_KIND_RECV and for
            // this type, runs from the first and is skipped in the second. Domain-wide handlers
            // are neither checked nor stamped, so they can run in addition.
            h->dispatch_stamp = stamp;
            called = true;
        }
    };
    walk(net_entries);
    if (is_msg) {
        if (auto* list = domain_list(d.get_id(), type, false); list && !list->empty()) {
            // The domain-wide list is copied with a reference per entry, because a handler may
            // register or remove domain handlers and change the live list during the calls.
            Walk_List domain_walk;
            for (Info* info : *list) {
                info->add_ref();
                domain_walk.list.push_back(info);
            }
            for (Info* info : domain_walk.list)
                if (Object* h = info->handler) {
                    Ref<Object> hold(h);
                    call(h);
                }
        }
    }
    walk(msg_entries);
    return called ? 0 : -1;
}

int Net_Event_Dispatcher_Impl::dispatch_new_conn(Acceptor* acceptor, Connection* conn) {
    if (!acceptor) return -1;
    return dispatch_kind(acceptor->get_id(), NET_KIND_NEW_CONN, [&](Object* h) { h->on_new_conn(acceptor, conn); });
}

int Net_Event_Dispatcher_Impl::dispatch_conn_cfm(Connector* connector, bool ok, Connection* conn, int32_t key) {
    // A key of -1 means the connection's own id; any other key chooses whose handlers hear the
    // confirmation.
    if (key == -1) {
        if (!conn) return -1;
        key = conn->get_id();
    }
    return dispatch_kind(key, NET_KIND_CONN_CFM, [&](Object* h) { h->on_conn_cfm(connector, ok, conn); });
}

int Net_Event_Dispatcher_Impl::dispatch_sent(Connection* conn, Data_Block** blocks, int count, int bytes,
                                             uint8_t type) {
    if (!conn) return -1;
    return dispatch_kind(conn->get_id(), NET_KIND_SENT,
                         [&](Object* h) { h->on_sent(conn, blocks, count, bytes, type); });
}

int Net_Event_Dispatcher_Impl::dispatch_disconn(Connection* conn, int reason) {
    if (!conn) return -1;
    return dispatch_kind(conn->get_id(), NET_KIND_DISCONN, [&](Object* h) { h->on_disconn(conn, reason); });
}

int Net_Event_Dispatcher_Impl::dispatch_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source,
                                              uint8_t arg) {
    if (!receiver) return -1;
    return dispatch_data(receiver->get_id(), arg, false,
                         [&](Object* h) { h->on_recv_dgram(receiver, block, source, arg); });
}

int Net_Event_Dispatcher_Impl::dispatch_msg(Connection* conn, Data_Block* block, uint8_t type) {
    if (!conn) return -1;
    return dispatch_data(conn->get_id(), type, true, [&](Object* h) { h->on_recv_msg(conn, block, type); });
}

// Looks only at per-object entries in the msg map; domain-wide lists are not counted.
bool Net_Event_Dispatcher_Impl::has_msg_handler(int32_t id, uint8_t type) {
    Net_Domain d;
    if (get_domain_of(id, d) != 0) return false;
    auto* map = msg_map(d.get_id());
    auto* cell = map ? map->get_cell(id, type) : nullptr;
    return cell && cell->size() > 0;
}

bool Net_Event_Dispatcher_Impl::has_net_handler(int32_t id, int kind) {
    Net_Domain d;
    if (get_domain_of(id, d) != 0) return false;
    auto* map = net_map(d.get_id());
    auto* cell = map ? map->get_cell(id, kind) : nullptr;
    return cell && cell->size() > 0;
}

namespace {
// Guards g_dispatcher in the get, acquire, release and destroy functions below.
std::recursive_mutex g_dispatcher_lock;
Net_Event_Dispatcher* g_dispatcher = nullptr;
}  // namespace

Net_Event_Dispatcher* create_net_event_dispatcher(Event_Engine* engine) {
    // The new dispatcher is not stored in the global slot; a null engine makes it acquire the
    // shared engine.
    return new Net_Event_Dispatcher_Impl(engine);
}

Net_Event_Dispatcher* get_net_event_dispatcher() {
    std::lock_guard guard(g_dispatcher_lock);
    return g_dispatcher;
}

Net_Event_Dispatcher* acquire_net_event_dispatcher() {
    std::lock_guard guard(g_dispatcher_lock);
    // The first call creates the shared dispatcher with its initial reference; each later call
    // adds one, to be balanced by release_net_event_dispatcher.
    if (!g_dispatcher)
        g_dispatcher = create_net_event_dispatcher(nullptr);
    else
        P2F_ADD_REF(g_dispatcher);
    return g_dispatcher;
}

Net_Event_Dispatcher* release_net_event_dispatcher() {
    std::lock_guard guard(g_dispatcher_lock);
    if (!g_dispatcher) return nullptr;
    Net_Event_Dispatcher* d = g_dispatcher;
    // On the last reference the slot is cleared first, so a dispatcher being destroyed is never
    // returned; the result is the remaining dispatcher or null.
    if (d->ref_count() == 1) g_dispatcher = nullptr;
    P2F_RELEASE(d);
    return g_dispatcher;
}

void destroy_net_event_dispatcher() {
    std::lock_guard guard(g_dispatcher_lock);
    if (!g_dispatcher) return;
    Net_Event_Dispatcher* d = g_dispatcher;
    // The slot is emptied before destroy_now, so a later acquire creates a fresh dispatcher.
    g_dispatcher = nullptr;
    d->destroy_now();
}
