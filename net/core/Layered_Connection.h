/*
 * A template base that puts a connection type Base over a lower connection Lower: the constructor
 * takes a counted reference to the lower layer and registers for all its net events, and the
 * destructor undoes both. Address, option and token calls are forwarded down, with lacks_tokens
 * adding this layer's framing bytes. The state moves from CONN_IDLE through CONN_OPEN and
 * CONN_CLOSING to CONN_CLOSED, and the reference taken at construction is released where the state
 * becomes CONN_CLOSED, whether by close, by the lower layer's disconnect or by the close timer.
 */
#pragma once
// What every layer over another connection shares: the counted lower layer it
// registers on, forwarding of addresses, options and rate settings, and the
// close. A graceful close first sends what the layer has accepted: it reaches
// the layer below once the layer's queue is empty, or ends with reason 2 when
// that takes longer than kCloseLimitMs.
#include "net/core/Connection.h"
#include "net/core/Event_Engine.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Trace.h"

template <class Base, class Lower>
class Layered_Connection : public Base {
public:
    static constexpr int64_t kCloseLimitMs = 30000;
    static constexpr int32_t kCloseTimerId = 18102;

    Layered_Connection(int kind, Lower* lower, const Net_Domain& domain, Event_Engine* engine,
                       Net_Event_Dispatcher* dispatcher)
        : Base(domain, engine, dispatcher), kind_(kind), lower_(lower) {
        P2F_ADD_REF(lower_);
        lower_->register_handler(this, NET_MASK_ALL, 0);
        // Released through P2F_RELEASE_NET_OBJECT by close, on_disconn or pass_close as they set
        // CONN_CLOSED.
        P2F_ADD_REF(this);  // the open reference
    }
    ~Layered_Connection() override {
        // A pending close timer still names this object as its handler, so it is cancelled before
        // the object goes.
        if (close_timer_ != -1) this->get_engine()->cancel_timer(close_timer_);
        lower_->remove_handler(this, NET_MASK_ALL);
        P2F_RELEASE(lower_);
    }

    using Connection::close;
    int get_transport_kind() const override { return kind_; }
    int is_datagram() const override { return lower_->is_datagram(); }
    int get_peer_addr(INet_Addr& addr) override { return lower_->get_peer_addr(addr); }
    int get_local_addr(INet_Addr& addr) override { return lower_->get_local_addr(addr); }
    int set_option(int level, int name, const void* value, int length) override {
        return lower_->set_option(level, name, value, length);
    }
    int get_option(int level, int name, void* value, int* length) override {
        return lower_->get_option(level, name, value, length);
    }
    Token_Bucket_Mgr* get_token_bucket_mgr() override { return lower_->get_token_bucket_mgr(); }
    void set_token_bucket_mgr(Token_Bucket_Mgr* mgr) override { lower_->set_token_bucket_mgr(mgr); }
    void set_check_tokens(bool on) override { lower_->set_check_tokens(on); }
    bool get_check_tokens() const override { return lower_->get_check_tokens(); }
    void set_charge_tokens(bool on) override { lower_->set_charge_tokens(on); }
    bool get_charge_tokens() const override { return lower_->get_charge_tokens(); }
    Traffic_Monitor_Mgr* get_traffic_monitor_mgr() override { return lower_->get_traffic_monitor_mgr(); }
    void set_traffic_monitor_mgr(Traffic_Monitor_Mgr* mgr) override { lower_->set_traffic_monitor_mgr(mgr); }
    // E.g. a 1000-byte batch over a layer adding 16 framing bytes asks the lower layer about 1016.
    bool lacks_tokens(int64_t wire_bytes) override { return lower_->lacks_tokens(wire_bytes + framing_bytes()); }

    int open() override {
        // Only an idle connection opens; a second open, or one after close, returns -1 without
        // touching the lower layer.
        if (this->state_ != CONN_IDLE) return -1;
        this->state_ = CONN_OPEN;
        return lower_->open();
    }

    int close(bool graceful, bool notify) override {
        int state = this->state_;
        if (state == CONN_CLOSING || state == CONN_CLOSED) return -1;
        // Never opened: the lower layer is closed at once and the open reference released, with no
        // wait for queued data.
        if (state == CONN_IDLE) {
            lower_->close(graceful, notify);
            this->state_ = CONN_CLOSED;
            P2F_RELEASE_NET_OBJECT(this);
            return 0;
        }
        this->state_ = CONN_CLOSING;
        if (graceful && has_unsent()) {
            // Keeps the open reference until what was accepted has gone down.
            close_deferred_ = true;
            close_notify_ = notify;
            auto* timer = new Timer(Time_Value::from_msec(kCloseLimitMs), kCloseTimerId);
            close_timer_ = this->get_engine()->schedule_timer(timer, this, 0);
            timer->remove_ref();
            // The state stays CONN_CLOSING, so further close calls return -1 while the deferred
            // close waits.
            return 0;
        }
        return pass_close(graceful, notify);
    }

    int on_disconn(Connection* conn, int reason) override {
        // Events from any connection but the lower one, or after this layer has closed, are
        // refused with -1.
        if (conn != lower_ || this->state_ == CONN_CLOSED) return -1;
        this->state_ = CONN_CLOSED;
        close_deferred_ = false;
        cancel_close_timer();
        // Keeps this object alive through the dispatch and the release that follows, which may
        // drop the last other reference.
        Ref<Object> hold(this);
        // A close that ran past the limit reports DISCONN_ERROR in place of the lower layer's
        // reason.
        this->get_dispatcher()->dispatch_disconn(this, close_failed_ ? int(DISCONN_ERROR) : reason);
        P2F_RELEASE_NET_OBJECT(this);
        return 0;
    }

    int on_timer(Timer* timer, const Time_Value&, Event_Arg) override {
        if (!timer || timer->get_user_id() != kCloseTimerId) return 0;
        close_timer_ = -1;
        // Only a deferred close still waiting is forced; otherwise the firing changes nothing.
        if (!close_deferred_) return 0;
        log_trace("graceful close of conn %d did not finish in time", int(this->get_id()));
        close_deferred_ = false;
        close_failed_ = true;
        Ref<Object> hold(this);
        // Closes the lower layer non-gracefully even though this layer still holds unsent data.
        pass_close(false, close_notify_);
        return 0;
    }

    Lower* get_lower() const { return lower_; }

protected:
    // Bytes this layer adds to every batch on the wire.
    virtual int framing_bytes() const = 0;
    // Something accepted is still queued or in flight here.
    virtual bool has_unsent() const = 0;
    // Called after the layer's queue moved on: finishes a deferred close once empty.
    void after_queue_moved() {
        // Derived layers call this as their queue drains; until it is empty or the timer fires,
        // the close stays deferred.
        if (!close_deferred_ || has_unsent()) return;
        close_deferred_ = false;
        cancel_close_timer();
        pass_close(true, close_notify_);
    }
    bool closing_deferred() const { return close_deferred_; }

    int kind_;
    Lower* lower_;

private:
    // With notify, state and reference are left as they are for on_disconn to finish when the
    // lower layer reports; without notify they are finished here.
    int pass_close(bool graceful, bool notify) {
        int rc = lower_->close(graceful, notify);
        if (!notify && this->state_ != CONN_CLOSED) {
            this->state_ = CONN_CLOSED;
            P2F_RELEASE_NET_OBJECT(this);
        }
        return rc;
    }
    void cancel_close_timer() {
        if (close_timer_ != -1) {
            this->get_engine()->cancel_timer(close_timer_);
            close_timer_ = -1;
        }
    }

    // Engine id of the pending close-limit timer, or -1 when none is scheduled.
    int32_t close_timer_ = -1;
    bool close_deferred_ = false;
    // The notify flag saved for the pass_close that ends a deferred close.
    bool close_notify_ = false;
    // Set once the limit has passed; it turns the reported disconnect reason into DISCONN_ERROR.
    bool close_failed_ = false;
};
