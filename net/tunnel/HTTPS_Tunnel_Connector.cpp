/*
 * Connects to a target either directly over TCP or through an HTTP proxy by a CONNECT exchange,
 * then hands the resulting stream to the caller's creator as a tunnel connection. connect starts
 * the inner TCP connector toward the proxy, or toward the target when there is none; on_conn_cfm
 * either wraps the stream at once or sends the CONNECT request, arms a time-out and reads the
 * reply into a fixed buffer. on_recv_msg scans for the end of the reply header, and hand_over
 * builds the tunnel, confirms it and returns bytes that arrived past the header to the stream.
 * connector_state_ only moves from idle to connecting to finished, so an object serves one
 * connect; the reference taken in connect is dropped once, by finished, on every ending path. The
 * creators at the end wrap the handed-over stream as is, in a block layer, or in a block and a
 * message layer.
 */
#include "net/tunnel/HTTPS_Tunnel_Connector.h"

#include <charconv>
#include <cstring>

#include "common/Base64.h"
#include "net/core/Event_Engine.h"
#include "net/core/Msg_Block_Connection.h"
#include "net/core/Net_Event_Dispatcher.h"
#include "net/core/Stream_Block_Connection.h"
#include "net/tcp/TCP_Conn_Creators.h"
#include "net/tcp/TCP_Connector_Reactor_Impl.h"
#include "net/core/Timer.h"
#include "net/core/Trace.h"

namespace {
// Eight bytes hold any 16-bit port, at most five digits, e.g. 8080 gives "8080".
std::string port_text(uint16_t port) {
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, unsigned(port));
    return std::string(buf, res.ptr);
}
}  // namespace

HTTPS_Tunnel_Connector::HTTPS_Tunnel_Connector(const INet_Addr* proxy, const char* user_pass,
                                               const Net_Domain& domain, Event_Engine* engine,
                                               Net_Event_Dispatcher* dispatcher, Connection_Creator* creator)
    : Connector_Impl(domain, engine, dispatcher, creator), reply_block_(P2F_NEW(Data_Block)) {
    // With no proxy, on_conn_cfm skips the CONNECT exchange and uses the direct stream as the
    // tunnel.
    if (proxy) proxy_ = new INet_Addr(*proxy);
    auto* inner_creator = P2F_NEW(TCP_Stream_Connection_Ex_Creator);
    inner_ = P2F_NEW(TCP_Connector_Reactor_Impl, Net_Domain::default_domain(), get_engine(), get_dispatcher(),
                     inner_creator);
    inner_creator->remove_ref();
    // The whole "user:pass" text is Base64-encoded for the Basic Proxy-Authorization header; a
    // null or empty value sends no header.
    if (user_pass && *user_pass) {
        // Only the user name goes to the trace, never the password.
        const char* colon = std::strchr(user_pass, ':');
        std::string user = colon ? std::string(user_pass, size_t(colon - user_pass)) : std::string(user_pass);
        log_trace("user: \"%s\"", user.c_str());
        credentials_ = tav::Base64Encode(std::string_view(user_pass));
    }
    // Registered so that handle_close runs at engine stop; the destructor removes it again.
    get_engine()->add_close_handler(this);
}

HTTPS_Tunnel_Connector::~HTTPS_Tunnel_Connector() {
    get_dispatcher()->remove_handler_everywhere(this);
    if (own_id_ != -1) {
        get_dispatcher()->release_id(own_id_);
        get_dispatcher()->recycle_id(own_id_);
    }
    close_handshake();
    delete proxy_;
    inner_->cancel(false);
    P2F_RELEASE(inner_);
    if (tunnel_) {
        // A finished connect has handed the tunnel to the caller, so only an unfinished one is
        // closed here.
        if (connector_state_ != CONNECTOR_FINISHED) tunnel_->close();
        P2F_RELEASE(tunnel_);
    }
    cancel_timer();
    reply_block_->detach();
    P2F_RELEASE(reply_block_);
    get_engine()->remove_close_handler(this);
}

// E.g. host h and port 443 give "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", with the
// credentials line before the blank line when present.
std::string HTTPS_Tunnel_Connector::connect_request(const INet_Addr& target, const std::string& credentials) {
    std::string host = target.get_host_addr();
    std::string port = port_text(target.get_port());
    std::string request = "CONNECT " + host + ":" + port + " HTTP/1.1\r\nHost: " + host + ":" + port + "\r\n";
    if (!credentials.empty()) request += "Proxy-Authorization:Basic " + credentials + "\r\n";
    request += "\r\n";
    return request;
}

// The status digits are read at offsets 9 to 11, just after "HTTP/1.1 "; the search starts no
// earlier than 12 so those digits precede the terminator. For "HTTP/1.1 200 OK\r\n\r\n" the
// terminator is found at 15, so end is 15 and status 200; any other code leaves status at its
// default.
HTTPS_Tunnel_Connector::Reply_Scan HTTPS_Tunnel_Connector::scan_reply(const uint8_t* reply, int32_t length,
                                                                      int32_t from) {
    Reply_Scan scan;
    if (!reply) return scan;
    // i + 4 <= length keeps each four-byte comparison inside the received bytes.
    for (int32_t i = from < 12 ? 12 : from; i + 4 <= length; ++i) {
        if (std::memcmp(reply + i, "\r\n\r\n", 4) != 0) continue;
        scan.end = i;
        if (std::memcmp(reply + 9, "200", 3) == 0)
            scan.status = 200;
        else if (std::memcmp(reply + 9, "407", 3) == 0)
            scan.status = 407;
        return scan;
    }
    return scan;
}

int HTTPS_Tunnel_Connector::connect(const INet_Addr& target, Object* handler, const Time_Value* timeout,
                                    const Net_Addr& local, bool reuse) {
    // Refuses a second connect: the state never returns to idle and own_id_ is never reset.
    if (connector_state_ != CONNECTOR_IDLE || own_id_ != -1 || !creator_) return -1;
    connector_state_ = CONNECTOR_CONNECTING;
    own_id_ = get_dispatcher()->allocate_id();
    get_dispatcher()->bind_id(own_id_, Net_Domain::default_domain());
    target_ = target;
    if (handler) add_cfm_handler(handler, 0);
    // The in-progress reference, dropped once when the connect ends.
    add_ref();
    in_progress_ = true;
    // A failure, even an immediate one, arrives as the inner confirmation.
    inner_->connect(proxy_ ? *proxy_ : target, this, timeout, local, reuse);
    return 0;
}

void HTTPS_Tunnel_Connector::confirm(bool ok) {
    // Keeps this object alive even if a confirmation handler drops the last outside reference.
    Ref<Object> hold(this);
    get_dispatcher()->dispatch_conn_cfm(this, ok, ok ? tunnel_ : nullptr, own_id_);
}

void HTTPS_Tunnel_Connector::finished() {
    if (in_progress_) {
        in_progress_ = false;
        P2F_RELEASE_NET_OBJECT(this);
    }
}

void HTTPS_Tunnel_Connector::cancel_timer() {
    if (timer_id_ != -1) {
        get_engine()->cancel_timer(timer_id_);
        timer_id_ = -1;
    }
}

void HTTPS_Tunnel_Connector::close_handshake() {
    if (!handshake_) return;
    Stream_Connection_Ex* c = handshake_;
    // Cleared before close so that on_disconn, if called during the close, finds no handshake and
    // does nothing.
    handshake_ = nullptr;
    c->remove_handler(this, NET_MASK_ALL);
    c->close(false, false);
    P2F_RELEASE(c);
}

void HTTPS_Tunnel_Connector::fail() {
    Ref<Object> hold(this);
    cancel_timer();
    close_handshake();
    // Marked finished before the confirmation so a late inner confirmation or timer is ignored.
    connector_state_ = CONNECTOR_FINISHED;
    confirm(false);
    finished();
}

int HTTPS_Tunnel_Connector::on_conn_cfm(Connector* connector, bool ok, Connection* conn) {
    // Confirmations from any connector but the inner one are not ours.
    if (connector != inner_) return 0;
    if (connector_state_ != CONNECTOR_CONNECTING) {
        // A connect that finished after a cancel: its socket is nobody's.
        if (ok && conn) conn->close(false, false);
        return 0;
    }
    auto* stream = dynamic_cast<Stream_Connection_Ex*>(conn);
    if (!ok || !stream) {
        if (ok && conn) conn->close(false, false);
        fail();
        return 0;
    }
    // Direct path: open, confirm, then start, the same order hand_over uses.
    if (!proxy_) {
        Ref<Object> hold(this);
        auto* info = new HTTPS_Conn_Init_Info(stream);
        tunnel_ = creator_->create(info, get_domain(), get_engine(), get_dispatcher());
        info->remove_ref();
        if (!tunnel_) {
            stream->close(false, false);
            fail();
            return 0;
        }
        connector_state_ = CONNECTOR_FINISHED;
        tunnel_->open();
        confirm(true);
        tunnel_->start(0);
        finished();
        return 0;
    }
    // The CONNECT exchange on the stream to the proxy.
    P2F_ADD_REF(stream);
    handshake_ = stream;
    stream->register_handler(this, NET_MASK_ALL, 0);
    std::string request = connect_request(target_, credentials_);
    auto* block = new Data_Block;
    block->assign(request.data(), int32_t(request.size()));
    stream->send(block);
    block->remove_ref();
    // One timer covers the whole exchange; on_timer fails the connect if no 200 reply arrives
    // first.
    auto* timer = new Timer(Time_Value::from_msec(kHandshakeTimeoutMs), kHandshakeTimerId);
    timer_id_ = get_engine()->schedule_timer(timer, this, 0);
    timer->remove_ref();
    reply_length_ = scanned_ = 0;
    arm_reply_receive();
    return 0;
}

void HTTPS_Tunnel_Connector::arm_reply_receive() {
    reply_block_->detach();
    // Points the block at the free tail of reply_, so each piece is appended after the bytes
    // already held.
    reply_block_->attach(reply_ + reply_length_, kReplyBufferSize - reply_length_);
    // A receive that cannot even start fails the connect at once.
    if (handshake_->recv(reply_block_) < 0) fail();
}

int HTTPS_Tunnel_Connector::on_recv_msg(Connection* conn, Data_Block* block, uint8_t) {
    if (!handshake_ || conn != handshake_ || block != reply_block_ || connector_state_ != CONNECTOR_CONNECTING)
        return 0;
    int32_t n = block->length();
    // A piece longer than the free room left in reply_ is ignored.
    if (n <= 0 || n > kReplyBufferSize - reply_length_) return 0;
    log_trace("%.*s", int(n), reinterpret_cast<const char*>(reply_ + reply_length_));
    reply_length_ += n;
    for (;;) {
        Reply_Scan scan = scan_reply(reply_, reply_length_, scanned_);
        if (scan.end < 0) break;
        if (scan.status == 200) {
            hand_over(scan.end);
            return 0;
        }
        if (scan.status == 407) log_trace("unauthorized");
        // A finished header that is not 200, such as a 407, is skipped and the search goes on past
        // it.
        scanned_ = scan.end + 1;
    }
    // The header's end may still straddle the next piece.
    if (reply_length_ > 3 && reply_length_ - 3 > scanned_) scanned_ = reply_length_ - 3;
    // A full buffer without a 200 header fails the connect.
    if (reply_length_ < kReplyBufferSize) {
        arm_reply_receive();
        return 0;
    }
    fail();
    return 0;
}

void HTTPS_Tunnel_Connector::hand_over(int32_t header_end) {
    Ref<Object> hold(this);
    cancel_timer();
    Stream_Connection_Ex* stream = handshake_;
    handshake_ = nullptr;
    stream->remove_handler(this, NET_MASK_ALL);
    Data_Block* after = nullptr;
    // Bytes past the blank line belong to the tunnelled traffic, e.g. 25 held bytes with the
    // header ending at 15 leave 25 - 19 = 6.
    int32_t rest = reply_length_ - (header_end + 4);
    if (rest > 0) {
        after = new Data_Block;
        after->assign(reply_ + header_end + 4, rest);
    }
    auto* info = new HTTPS_Conn_Init_Info(stream);
    tunnel_ = creator_->create(info, get_domain(), get_engine(), get_dispatcher());
    info->remove_ref();
    if (!tunnel_) {
        if (after) after->remove_ref();
        stream->close(false, false);
        // Drops the reference taken when the handshake began.
        P2F_RELEASE(stream);
        fail();
        return;
    }
    connector_state_ = CONNECTOR_FINISHED;
    tunnel_->open();
    confirm(true);
    tunnel_->start(0);
    // Queued behind the registrations made above, so the stack and the
    // caller's handlers receive them.
    if (after) {
        stream->unread(after);
        after->remove_ref();
    }
    P2F_RELEASE(stream);
    finished();
}

int HTTPS_Tunnel_Connector::on_disconn(Connection* conn, int) {
    // The proxy went away during the exchange: the time-out reports it.
    if (!handshake_ || conn != handshake_) return 0;
    Stream_Connection_Ex* c = handshake_;
    handshake_ = nullptr;
    c->remove_handler(this, NET_MASK_ALL);
    P2F_RELEASE(c);
    return 0;
}

int HTTPS_Tunnel_Connector::on_timer(Timer* timer, const Time_Value&, Event_Arg) {
    if (!timer || timer->get_timer_id() != timer_id_) return 0;
    // Cleared first so that cancel_timer does not cancel a timer that has already fired.
    timer_id_ = -1;
    if (connector_state_ != CONNECTOR_CONNECTING) return 0;
    fail();
    return 0;
}

int HTTPS_Tunnel_Connector::cancel(bool notify) {
    // Returns -1 unless a connect is in progress.
    if (connector_state_ != CONNECTOR_CONNECTING) return -1;
    Ref<Object> hold(this);
    inner_->cancel(false);
    cancel_timer();
    close_handshake();
    connector_state_ = CONNECTOR_FINISHED;
    if (notify) {
        // The confirmation and the release in finished wait for the queued event, so the
        // in-progress reference keeps this alive until then.
        cancel_pending_ = true;
        queue_notice(cancelled_type(), false);
        return 0;
    }
    finished();
    return 0;
}

int HTTPS_Tunnel_Connector::handle_event(Event* event, Event_Arg) {
    // cancel_pending_ is cleared by handle_close, which suppresses a confirmation queued before
    // engine stop.
    if (event->get_type() == cancelled_type() && cancel_pending_) {
        cancel_pending_ = false;
        Ref<Object> hold(this);
        confirm(false);
        finished();
    }
    return 0;
}

void HTTPS_Tunnel_Connector::handle_close() {
    // Engine stop: an unfinished connect is dropped without a confirmation.
    Ref<Object> hold(this);
    inner_->cancel(false);
    cancel_timer();
    close_handshake();
    connector_state_ = CONNECTOR_FINISHED;
    cancel_pending_ = false;
    get_engine()->remove_close_handler(this);
    finished();
}

int HTTPS_Tunnel_Connector::add_cfm_handler(Object* handler, int priority) {
    // own_id_ exists only once connect has started, so handlers can be added only from then on.
    if (!handler || own_id_ == -1) return -1;
    return get_dispatcher()->register_net_handler(own_id_, handler, NET_MASK_CONN_CFM, priority);
}

int HTTPS_Tunnel_Connector::remove_cfm_handler(Object* handler) {
    if (own_id_ == -1) return -1;
    return get_dispatcher()->remove_net_handler(own_id_, handler, NET_MASK_CONN_CFM);
}

namespace {
Stream_Connection_Ex* tunnel_stream(Connection_Initial_Info* info) {
    auto* https = dynamic_cast<HTTPS_Conn_Init_Info*>(info);
    // Null for any info that is not an HTTPS_Conn_Init_Info, so the creators below return null.
    return https ? https->stream : nullptr;
}
}  // namespace

Connection* HTTPS_Tunnel_Strm_Conn_Ex_Creator::create(Connection_Initial_Info* info, const Net_Domain&,
                                                      Event_Engine*, Net_Event_Dispatcher*) {
    Stream_Connection_Ex* s = tunnel_stream(info);
    // The stream itself is the connection, with a reference added for the caller.
    if (s) P2F_ADD_REF(s);
    return s;
}

Connection* HTTPS_Tunnel_Blk_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                                  Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    Stream_Connection_Ex* s = tunnel_stream(info);
    if (!s) return nullptr;
    return P2F_NEW(Stream_Block_Connection, TRANSPORT_STREAM_BLOCKS, s, domain, engine, dispatcher);
}

Connection* HTTPS_Tunnel_Msg_Blk_Conn_Creator::create(Connection_Initial_Info* info, const Net_Domain& domain,
                                                      Event_Engine* engine, Net_Event_Dispatcher* dispatcher) {
    Stream_Connection_Ex* s = tunnel_stream(info);
    if (!s) return nullptr;
    // Both layers in the caller's domain, as the stream under them was built.
    auto* blocks = P2F_NEW(Stream_Block_Connection, TRANSPORT_STREAM_BLOCKS, s, domain, engine, dispatcher);
    Connection* outer = P2F_NEW(Msg_Block_Connection, TRANSPORT_STREAM_MSGS, static_cast<Block_Connection*>(blocks),
                                domain, engine, dispatcher);
    // The block layer is dropped after the message layer is built on it.
    blocks->remove_ref();
    return outer;
}
