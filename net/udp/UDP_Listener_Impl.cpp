/*
 * Keeps a process-wide registry of listeners that own a socket listener, keyed by their bound
 * address. A later open with reuse on that address then uses the registered listener itself as its
 * inner listener instead of binding again. Each listener registers itself as a handler of its
 * inner listener. on_recv_dgram passes each datagram first to the handlers dispatched under this
 * listener's id, then to the connections registered for the source address. Lifetime rests on open
 * references and object references: dropping the last open reference closes the listener, leaves
 * the registry, detaches from the inner listener and releases the reference taken in the
 * constructor.
 */
#include "net/udp/UDP_Listener_Impl.h"

#include <algorithm>
#include <mutex>

#include "net/udp/Basic_UDP_Listener_Reactor_Impl.h"
#include "net/core/Connection.h"
#include "net/core/Net_Event_Dispatcher.h"

namespace {
// Guards only the registry; per-listener connection tables are not locked.
std::mutex g_registry_lock;
std::unordered_map<uint64_t, std::vector<UDP_Listener_Impl*>> g_registry;
}  // namespace

std::vector<UDP_Listener_Impl*>* udp_listener_registry_find(const INet_Addr& addr) {
    std::lock_guard g(g_registry_lock);
    auto it = g_registry.find(udp_address_key(addr));
    // An empty vector reports null. The returned pointer is used after the lock is released, so it
    // stays valid only while no registry call changes that address's entry.
    return it == g_registry.end() || it->second.empty() ? nullptr : &it->second;
}

int udp_listener_registry_add(const INet_Addr& addr, UDP_Listener_Impl* listener) {
    if (!listener) return -1;
    std::lock_guard g(g_registry_lock);
    auto& list = g_registry[udp_address_key(addr)];
    // Adding the same listener twice is a no-op; any non-null listener gets 0.
    if (std::find(list.begin(), list.end(), listener) == list.end()) list.push_back(listener);
    return 0;
}

void udp_listener_registry_remove(const INet_Addr& addr, UDP_Listener_Impl* listener) {
    std::lock_guard g(g_registry_lock);
    auto it = g_registry.find(udp_address_key(addr));
    if (it == g_registry.end()) return;
    // An emptied vector is erased, so find reports null for that address.
    std::erase(it->second, listener);
    if (it->second.empty()) g_registry.erase(it);
}

void udp_listener_registry_clear() {
    std::lock_guard g(g_registry_lock);
    g_registry.clear();
}

UDP_Listener* create_udp_listener(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    return P2F_NEW(UDP_Listener_Impl, domain, engine, dispatcher);
}

UDP_Listener* find_or_open_udp_listener(const Net_Addr& local, bool reuse, const Net_Domain& domain,
                                        Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    // An any address, or an open without reuse, always builds a new listener. A shared listener
    // gets one object reference and one open reference for the caller, and it is the first
    // listener registered for that address.
    if (!local.is_any() && reuse) {
        if (auto* list = udp_listener_registry_find(INet_Addr(local))) {
            UDP_Listener_Impl* shared = list->front();
            P2F_ADD_REF(shared);
            shared->add_open_ref();
            return shared;
        }
    }
    UDP_Listener* listener = create_udp_listener(domain, engine, dispatcher);
    if (listener->open(local, reuse) != 0) {
        // No open reference was taken, so close's release_open_ref finds the state not open and
        // only drops the listener's own reference. P2F_RELEASE then drops the caller's.
        listener->close();  // its own reference
        P2F_RELEASE(listener);
    }
    return listener;
}

UDP_Listener_Impl::UDP_Listener_Impl(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : UDP_Listener(domain, engine, dispatcher) {
    set_trace(false);
    // Released by release_open_ref once the last open reference goes.
    add_ref();  // the listener's own reference
}

UDP_Listener_Impl::~UDP_Listener_Impl() {
    // A listener destroyed while still registered detaches from its inner listener and leaves the
    // registry here; inner_ is released in every case.
    if (registered_) {
        if (inner_) inner_->remove_handler(this);
        leave_registry();
    }
    P2F_RELEASE(inner_);
}

void UDP_Listener_Impl::leave_registry() {
    if (!registered_) return;
    udp_listener_registry_remove(registered_addr_, this);
    registered_ = false;
}

int UDP_Listener_Impl::open(const Net_Addr& local, bool reuse) {
    // release_open_ref never clears inner_, so a listener can be opened only once, even after
    // close.
    if (inner_) return -1;
    if (reuse && !local.is_any()) {
        INet_Addr key(local);
        // Sharing listeners do not enter the registry themselves; only socket owners do.
        if (auto* list = udp_listener_registry_find(key)) {
            UDP_Listener_Impl* shared = list->front();
            inner_ = shared;
            P2F_ADD_REF(inner_);
            inner_->add_open_ref();
            inner_->register_handler(this, 0);
            add_open_ref();
            listener_state_ = UDP_LISTENER_OPEN;
            return 0;
        }
    }
    // The socket-owning listener always uses the default domain.
    auto* owner = P2F_NEW(Basic_UDP_Listener_Reactor_Impl, Net_Domain::default_domain(), get_engine(),
                          get_dispatcher());
    if (owner->open(local, reuse) != 0) {
        // Released at once, so the listener can be opened again.
        owner->remove_ref();
        return -1;
    }
    inner_ = owner;
    INet_Addr bound;
    // The registry key is the bound address, so an open on port 0 registers under the port
    // actually chosen.
    if (inner_->get_local_addr(bound) == 0) {
        registered_addr_ = bound;
        registered_ = udp_listener_registry_add(bound, this) == 0;
    }
    // The inner listener then delivers datagrams to on_recv_dgram with itself as the receiver.
    inner_->register_handler(this, 0);
    // The open reference that close releases.
    add_open_ref();
    listener_state_ = UDP_LISTENER_OPEN;
    return 0;
}

int UDP_Listener_Impl::close() {
    // closed_ keeps a second close from releasing a second open reference.
    if (closed_) return 0;
    closed_ = true;
    release_open_ref();
    return 0;
}

int UDP_Listener_Impl::release_open_ref() {
    // For example, an owner opens with 1 open reference, and a connector sharing it through
    // find_or_open raises it to 2. The connector's finish brings it back to 1 and the listener
    // stays open. The owner's close then reaches 0 and closes it.
    int now = --open_refs_;
    if (now > 0) return now;
    closed_ = true;
    // A listener that never opened skips the detach and only drops its own reference.
    if (listener_state_ == UDP_LISTENER_OPEN) {
        listener_state_ = UDP_LISTENER_CLOSED;
        leave_registry();
        if (inner_) {
            inner_->remove_handler(this);
            inner_->release_open_ref();
        }
    }
    P2F_RELEASE_NET_OBJECT(this);
    return now;
}

int UDP_Listener_Impl::send_msg_blocks(const INet_Addr& to, uint8_t type, Data_Block** blocks, int count) {
    // A count of 0 sends the type byte alone.
    if (!inner_ || count < 0) return -1;
    // The inner listener copies what it sends: the type byte can stay on the stack.
    Data_Block type_block;
    type_block.attach(&type, 1);
    // The type block goes first, so the datagram starts with the type byte and then holds the
    // blocks' bytes in order.
    Block_Room room(size_t(count) + 1);
    Data_Block** arr = room.data();
    arr[0] = &type_block;
    std::copy(blocks, blocks + count, arr + 1);
    int rc = inner_->send_blocks(to, arr, count + 1);
    // Detached before type_block is destroyed, so the stack byte is only borrowed.
    type_block.detach();
    return rc;
}

int UDP_Listener_Impl::on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t) {
    // Only datagrams from this listener's own inner listener are handled.
    if (receiver != inner_ || !block || !source) return 0;
    // Receivers may close or release this listener; hold keeps it alive until delivery ends.
    Ref<Object> hold(this);
    Net_Event_Dispatcher* dispatcher = get_dispatcher();
    // Each receiver gets a view of its own, not a copy: it may move its read position, while
    // the bytes stay the inner listener's, which takes the next datagram into them once no
    // one holds them. Receivers only read the bytes.
    // Most datagrams belong to one connection and no handler listens on the listener itself:
    // they go straight to it, without a dispatch.
    if (auto one = connections_.find(udp_address_key(*source));
        one != connections_.end() && one->second.single && one->second.list.empty() &&
        !dispatcher->has_net_handler(get_id(), NET_KIND_RECV) && !dispatcher->has_msg_handler(get_id(), 0)) {
        Ref<Connection> conn(one->second.single);
        // adopt takes the new view's only reference, so the view is freed when this scope ends.
        Ref<Data_Block> view = Ref<Data_Block>::adopt(new Data_Block(block, 0, -1));
        conn->on_recv_dgram(this, view.get(), source, 0);
        return 0;
    }
    {
        Ref<Data_Block> view = Ref<Data_Block>::adopt(new Data_Block(block, 0, -1));
        // The handlers' view is scoped so that it is released before any connection gets its own.
        dispatcher->dispatch_dgram(this, view.get(), source, 0);
    }
    auto* impl = dynamic_cast<Net_Event_Dispatcher_Impl*>(dispatcher);
    // After the dispatch, a connection that already carries this counter value is skipped, and
    // each one delivered to is stamped with it. This reaches each connection at most once per
    // datagram.
    uint32_t mark = impl ? impl->stamp_counter() : 0;
    // The lookup is repeated because handlers run by the dispatch may have added or removed
    // connections, which would leave the earlier iterator invalid.
    auto it = connections_.find(udp_address_key(*source));
    if (it == connections_.end()) return 0;
    if (it->second.single && it->second.list.empty()) {
        Ref<Connection> conn(it->second.single);
        Ref<Data_Block> view = Ref<Data_Block>::adopt(new Data_Block(block, 0, -1));
        conn->on_recv_dgram(this, view.get(), source, 0);
        return 0;
    }
    // Taking Refs lets a connection remove itself or others during its callback without breaking
    // the loop or freeing one that is still to be served.
    std::vector<Ref<Connection>> delivery;
    if (it->second.single) delivery.emplace_back(it->second.single);
    for (Connection* c : it->second.list) delivery.emplace_back(c);
    for (auto& conn : delivery) {
        if (conn->dispatch_stamp == mark) continue;
        conn->dispatch_stamp = mark;
        Ref<Data_Block> view = Ref<Data_Block>::adopt(new Data_Block(block, 0, -1));
        conn->on_recv_dgram(this, view.get(), source, 0);
    }
    return 0;
}

int UDP_Listener_Impl::add_connection(const INet_Addr& remote, Connection* conn) {
    if (!conn) return -1;
    Entry& e = connections_[udp_address_key(remote)];
    // Adding again is a no-op. One connection sits in single; a second moves both into list. For
    // example, adding A gives single=A, then adding B gives list=[A,B] and single=null.
    if (e.single == conn || std::find(e.list.begin(), e.list.end(), conn) != e.list.end()) return 0;
    if (e.empty()) {
        e.single = conn;
        return 0;
    }
    if (e.single) {
        e.list.push_back(e.single);
        e.single = nullptr;
    }
    e.list.push_back(conn);
    return 0;
}

void UDP_Listener_Impl::erase_from(Entry& entry, Connection* conn) {
    // A match in single clears only single; otherwise every copy in list is erased.
    if (entry.single == conn)
        entry.single = nullptr;
    else
        std::erase(entry.list, conn);
}

void UDP_Listener_Impl::remove_connection(const INet_Addr& remote, Connection* conn) {
    auto it = connections_.find(udp_address_key(remote));
    if (it == connections_.end()) return;
    if (conn) erase_from(it->second, conn);
    // A null connection drops the whole entry; an entry left empty is erased too.
    if (!conn || it->second.empty()) connections_.erase(it);
}

int UDP_Listener_Impl::remove_connection_everywhere(Connection* conn) {
    // Erases the connection from every entry, removing entries that become empty, then removes it
    // as a datagram handler, whose result is returned.
    for (auto it = connections_.begin(); it != connections_.end();) {
        erase_from(it->second, conn);
        it = it->second.empty() ? connections_.erase(it) : std::next(it);
    }
    return remove_handler(conn);
}
