/*
 * Wraps a UDP listener found or opened for the same local address and marks its own traffic with a
 * leading zero byte. Sends pass prefix_ (and, for messages, a one-byte type) ahead of the caller's
 * blocks to the inner listener. Datagrams from the inner listener that begin with zero are
 * dispatched again under this listener's id without that byte. open registers as a handler and
 * takes one open reference; the last release detaches from the inner listener.
 */
#include "net/udp/Safe_UDP_Listener.h"

#include <algorithm>

#include "net/core/Net_Event_Dispatcher.h"
#include "net/udp/UDP_Listener_Impl.h"

Safe_UDP_Listener::Safe_UDP_Listener(const Net_Domain& domain, Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : UDP_Listener(domain, engine, dispatcher), prefix_(P2F_NEW(Data_Block, 1)) {
    // Every datagram sent starts with this one byte, set to 0.
    prefix_->data()[0] = 0;
    add_ref();  // the listener's own reference
}

Safe_UDP_Listener::~Safe_UDP_Listener() {
    if (inner_) inner_->remove_handler(this);
    P2F_RELEASE(inner_);
    P2F_RELEASE(prefix_);
}

int Safe_UDP_Listener::open(const Net_Addr& local, bool reuse) {
    if (inner_) return -1;
    inner_ = find_or_open_udp_listener(local, reuse, get_domain(), get_engine(), get_dispatcher());
    if (!inner_) return -1;
    inner_->register_handler(this, 0);
    add_open_ref();
    listener_state_ = UDP_LISTENER_OPEN;
    return 0;
}

int Safe_UDP_Listener::close() {
    // Repeated close calls give back the open reference only once.
    if (closed_) return 0;
    closed_ = true;
    release_open_ref();
    return 0;
}

int Safe_UDP_Listener::release_open_ref() {
    int now = --open_refs_;
    if (now > 0) return now;
    if (inner_) {
        inner_->remove_handler(this);
        inner_->release_open_ref();
        P2F_RELEASE(inner_);
        listener_state_ = UDP_LISTENER_CLOSED;
    }
    closed_ = true;
    P2F_RELEASE_NET_OBJECT(this);
    return now;
}

int Safe_UDP_Listener::send_blocks(const INet_Addr& to, Data_Block** blocks, int count) {
    if (!inner_ || count < 0) return -1;
    // The caller's blocks shift one slot to make room for the prefix. For example, blocks of 10
    // and 20 bytes go out as 31 bytes starting with 0.
    Block_Room room(size_t(count) + 1);
    Data_Block** arr = room.data();
    arr[0] = prefix_;
    std::copy(blocks, blocks + count, arr + 1);
    return inner_->send_blocks(to, arr, count + 1);
}

int Safe_UDP_Listener::send_msg_blocks(const INet_Addr& to, uint8_t type, Data_Block** blocks, int count) {
    if (!inner_ || count < 0) return -1;
    // The inner listener copies what it sends: the type byte can stay on the stack.
    Data_Block type_block;
    type_block.attach(&type, 1);
    Block_Room room(size_t(count) + 2);
    Data_Block** arr = room.data();
    arr[0] = prefix_;
    arr[1] = &type_block;
    std::copy(blocks, blocks + count, arr + 2);
    int rc = inner_->send_blocks(to, arr, count + 2);
    // The stack byte is detached before type_block goes out of scope.
    type_block.detach();
    return rc;
}

int Safe_UDP_Listener::on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr* source, uint8_t arg) {
    // A datagram holding only the zero byte carries nothing and is skipped. Datagrams from another
    // receiver, or starting with another byte, are skipped as well.
    if (receiver != inner_ || !block || block->length() < 2 || block->data()[0] != 0) return 0;
    Ref<Data_Block> rest = Ref<Data_Block>::adopt(new Data_Block(block, 1, -1));
    // hold keeps this listener alive if a handler releases it during dispatch.
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_dgram(this, rest.get(), source, arg);
    return 0;
}

UDP_Listener* create_safe_udp_listener(const Net_Domain& domain, Event_Engine* engine,
                                       Net_Event_Dispatcher* dispatcher) {
    return P2F_NEW(Safe_UDP_Listener, domain, engine, dispatcher);
}
