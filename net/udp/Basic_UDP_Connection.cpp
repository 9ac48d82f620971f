/*
 * A connection to one remote address over a shared UDP listener, in which each datagram starts
 * with one type byte. Data goes to the dispatcher either in a block posted by recv or as the
 * received block itself, and PROBE and CLOSE get an ACK. Closing sends CLOSE; a graceful close
 * repeats it on a timer until a CLOSE_ACK arrives or the timer is done. release_resources detaches
 * the connection from the listener, acceptor and timer, and finish drops the connection's own
 * reference taken in the constructor.
 */
#include "net/udp/Basic_UDP_Connection.h"

#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Token_Bucket_Mgr.h"
#include "net/core/Trace.h"
#include "net/core/Traffic_Monitor_Mgr.h"

// The listener and acceptor are held for as long as this info lives; the destructor releases them.
UDP_Conn_Init_Info::UDP_Conn_Init_Info(UDP_Listener* l, const INet_Addr& r, UDP_Connection_Acceptor* a)
    : listener(l), remote(r), acceptor(a) {
    if (listener) P2F_ADD_REF(listener);
    if (acceptor) P2F_ADD_REF(acceptor);
}

UDP_Conn_Init_Info::~UDP_Conn_Init_Info() {
    P2F_RELEASE(listener);
    P2F_RELEASE(acceptor);
}

Basic_UDP_Connection::Basic_UDP_Connection(Connection_Initial_Info* info, const Net_Domain& domain,
                                           Event_Engine* engine, Net_Event_Dispatcher* dispatcher)
    : Block_Connection(domain, engine, dispatcher) {
    set_trace(false);
    flags_.passive = true;
    // Only UDP init info supplies a listener, remote address and acceptor; with any other info
    // there is no listener, and sends return -1.
    if (auto* udp = dynamic_cast<UDP_Conn_Init_Info*>(info)) {
        if (udp->listener) {
            listener_ = udp->listener;
            P2F_ADD_REF(listener_);
            // The open reference is returned in release_resources together with the plain
            // reference.
            listener_->add_open_ref();
        }
        remote_ = udp->remote;
        if (udp->acceptor) {
            acceptor_ = udp->acceptor;
            // Registers with the acceptor under remote_, which must be set first.
            acceptor_->add_connection(remote_, this);
            P2F_ADD_REF(acceptor_);
        }
    }
    acquire_connection_maintainer(get_engine(), get_dispatcher());
    // This reference is dropped by finish or P2F_RELEASE_NET_OBJECT when the connection ends.
    add_ref();  // the connection's own reference
}

Basic_UDP_Connection::~Basic_UDP_Connection() {
    P2F_RELEASE(buckets_);
    P2F_RELEASE(monitors_);
    release_resources();
    // Unregisters from the maintainer only if start registered it.
    if (maintained_)
        if (Connection_Maintainer* m = get_connection_maintainer()) m->remove_basic_udp(this);
    release_connection_maintainer();
    log_trace("basic udp connection destroyed");
}

// Each resource is cleared after its release, so repeated calls do nothing more; a posted receive
// block is dropped undelivered.
void Basic_UDP_Connection::release_resources() {
    if (close_timer_ != -1) {
        get_engine()->cancel_timer(close_timer_);
        close_timer_ = -1;
    }
    if (acceptor_) {
        acceptor_->remove_connection(remote_, this);
        P2F_RELEASE(acceptor_);
    }
    if (listener_) {
        listener_->remove_connection(remote_, this);
        listener_->release_open_ref();
        P2F_RELEASE(listener_);
    }
    P2F_RELEASE(posted_);
}

void Basic_UDP_Connection::finish() {
    state_ = CONN_CLOSED;
    P2F_RELEASE_NET_OBJECT(this);
}

// The new manager is referenced before the old one is released, so setting the same one again
// keeps it alive; null clears it.
void Basic_UDP_Connection::set_token_bucket_mgr(Token_Bucket_Mgr* mgr) {
    if (mgr) P2F_ADD_REF(mgr);
    P2F_RELEASE(buckets_);
    buckets_ = mgr;
}

void Basic_UDP_Connection::set_traffic_monitor_mgr(Traffic_Monitor_Mgr* mgr) {
    if (mgr) P2F_ADD_REF(mgr);
    P2F_RELEASE(monitors_);
    monitors_ = mgr;
}

// The block is attached to the one-byte stack variable and detached before it goes out of scope.
// Only a successful send is counted, and it is charged to the buckets only when charge_control_ is
// set.
int Basic_UDP_Connection::send_control(uint8_t type) {
    if (!listener_) return -1;
    Data_Block block;
    block.attach(&type, 1);
    int n = listener_->send(remote_, &block);
    block.detach();
    if (n > 0) {
        if (monitors_) monitors_->on_sent(1);
        if (buckets_ && charge_control_) buckets_->consume(8.0);
    }
    return n;
}

// Gathers the type byte and the non-null caller blocks into one datagram. total is the type byte
// plus each block's length; for example, blocks of 100 and 20 bytes give 121. With count 0 only
// the type byte is sent.
int Basic_UDP_Connection::send(Data_Block** blocks, int count) {
    if (state_ != CONN_OPEN || !listener_ || count < 0 || (count > 0 && !blocks)) return -1;
    uint8_t type = UDP_DATA;
    Data_Block type_block;
    type_block.attach(&type, 1);
    Block_Room room(size_t(count) + 1);
    Data_Block** arr = room.data();
    int used = 0;
    arr[used++] = &type_block;
    int64_t total = 1;
    for (int i = 0; i < count; ++i) {
        if (!blocks[i]) continue;
        arr[used++] = blocks[i];
        total += blocks[i]->length();
    }
    flags_.sent = true;
    int n = listener_->send_blocks(remote_, arr, used);
    type_block.detach();
    if (n > 0 && monitors_) monitors_->on_sent(int32_t(total));
    return n;
}

int Basic_UDP_Connection::recv(Data_Block* block) {
    if (receive_posted_ || state_ != CONN_OPEN || !block) return -1;
    receive_posted_ = true;
    // The block stays referenced until a data datagram fills it or release_resources drops it.
    P2F_ADD_REF(block);
    posted_ = block;
    return 0;
}

int Basic_UDP_Connection::open() {
    if (state_ != CONN_IDLE) return -1;
    state_ = CONN_OPEN;
    return 0;
}

// Registers for remote_ with the listener, so its datagrams reach on_recv_dgram. A connection that
// is not open is left alone and still gets 0.
int Basic_UDP_Connection::start(int flag) {
    if (state_ != CONN_OPEN) return 0;
    if (listener_) listener_->add_connection(remote_, this);
    flags_.passive = flag != 0;
    if (!maintained_)
        if (Connection_Maintainer* m = get_connection_maintainer()) {
            m->add_basic_udp(this);
            maintained_ = true;
        }
    return 0;
}

// Datagrams from any other receiver are ignored; even an empty one is counted as received before
// the type byte is read.
int Basic_UDP_Connection::on_recv_dgram(Net_Object* receiver, Data_Block* block, INet_Addr*, uint8_t) {
    if (!listener_ || receiver != listener_ || !block) return 0;
    if (monitors_) monitors_->on_received(block->length());
    if (block->length() <= 0) return 0;
    flags_.received = true;
    uint8_t type = block->data()[0];
    Ref<Object> hold(this);
    switch (type) {
    case UDP_DATA:
        // Nothing is delivered before the connection opens or after it closed.
        if (state_ != CONN_OPEN && state_ != CONN_CLOSING) break;
        // Without a posted block, the type byte is skipped and the block itself is dispatched.
        // With one, n is the smaller length; for example, a 1500-byte datagram into a 1024-byte
        // block gives n = 1024.
        if (!posted_) {
            block->advance(1);
            get_dispatcher()->dispatch_msg(this, block, 0);
        } else {
            Data_Block* target = posted_;
            posted_ = nullptr;
            int32_t n = block->length() < target->length() ? block->length() : target->length();
            target->write(0, block->data(), n);
            target->set_length(n);
            get_dispatcher()->dispatch_msg(this, target, 0);
            P2F_RELEASE(target);
        }
        break;
    case UDP_PROBE:
        send_control(UDP_PROBE_ACK);
        break;
    case UDP_CLOSE:
        send_control(UDP_CLOSE_ACK);
        // A CLOSE is acknowledged in any state, so a repeated CLOSE still gets an ACK, but only an
        // open connection reports the disconnect and drops its own reference.
        if (state_ == CONN_OPEN) {
            state_ = CONN_CLOSED;
            get_dispatcher()->dispatch_disconn(this, DISCONN_BY_PEER);
            P2F_RELEASE_NET_OBJECT(this);
        }
        break;
    case UDP_CLOSE_ACK:
        // A CLOSE_ACK counts only while closing; later ones are ignored.
        if (state_ == CONN_CLOSING) {
            if (close_timer_ != -1) {
                get_engine()->cancel_timer(close_timer_);
                close_timer_ = -1;
            }
            finish();
        }
        break;
    default:
        break;
    }
    return 0;
}

// An idle connection, or one without a listener that cannot send, ends at once. Otherwise CLOSE is
// sent once, and a graceful close also schedules the retry timer handled in on_timer.
int Basic_UDP_Connection::close(bool graceful, bool notify) {
    if (state_ == CONN_CLOSING || state_ == CONN_CLOSED) return -1;
    if (state_ == CONN_IDLE) {
        finish();
        return 0;
    }
    state_ = CONN_CLOSING;
    if (!listener_) {
        release_resources();
        finish();
        return 0;
    }
    send_control(UDP_CLOSE);
    if (graceful) {
        auto* timer = new Timer(Time_Value::from_msec(kCloseRetryMs), Time_Value::from_msec(kCloseRetryMs), 3,
                                kCloseRetryTimerId);
        close_timer_ = get_engine()->schedule_timer(timer, this, 0);
        timer->remove_ref();
    }
    // With notify, the disconnect is reported from handle_event on a later turn, and a
    // non-graceful close ends there.
    if (notify) {
        auto* ev = new Event_UDP_Local_Disonn(graceful ? 1 : 0);
        get_engine()->queue_event_second(ev, this, 0);
        ev->remove_ref();
        return 0;
    }
    if (!graceful) {
        // hold keeps the object alive while its own reference is released.
        Ref<Object> hold(this);
        release_resources();
        finish();
    }
    return 0;
}

int Basic_UDP_Connection::handle_event(Event* event, Event_Arg) {
    if (!(event->get_type() == Event_UDP_Local_Disonn::type())) return 0;
    Ref<Object> hold(this);
    state_ = CONN_CLOSED;
    get_dispatcher()->dispatch_disconn(this, DISCONN_LOCAL);
    // A graceful close is finished by its retry timer.
    if (static_cast<Event_UDP_Local_Disonn*>(event)->graceful) return 0;
    release_resources();
    P2F_RELEASE_NET_OBJECT(this);
    return 0;
}

// Each tick before the last resends CLOSE; once the timer is done without a CLOSE_ACK, the close
// completes anyway.
int Basic_UDP_Connection::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_user_id() != kCloseRetryTimerId) return 0;
    if (timer->is_done()) {
        Ref<Object> hold(this);
        close_timer_ = -1;
        release_resources();
        finish();
        return 0;
    }
    send_control(UDP_CLOSE);
    return 0;
}

// close_timer_ tells a closed connection whose graceful close is still retrying apart from one
// already finished, which gets -1 with its references untouched.
int Basic_UDP_Connection::on_disconn(Connection*, int reason) {
    if (state_ == CONN_CLOSED) {
        // A graceful close still repeating its UDP_CLOSE (engine stop) ends now.
        if (close_timer_ == -1) return -1;
        Ref<Object> hold(this);
        release_resources();
        P2F_RELEASE_NET_OBJECT(this);
        return 0;
    }
    // An open or closing connection dispatches the given reason, releases its resources and drops
    // its own reference.
    Ref<Object> hold(this);
    state_ = CONN_CLOSED;
    get_dispatcher()->dispatch_disconn(this, reason);
    release_resources();
    P2F_RELEASE_NET_OBJECT(this);
    return 0;
}
