// libFuzzer target: the block and message framing of a TCP message stack
// (16-bit big-endian length, then the block; a message block starts with its
// type byte). The input is the byte stream a peer sends; a stand-in extended
// stream hands it to the framing layers exactly as the exact receives ask.
// Promise: the messages handed up are the stream's blocks, each exactly its declared length,
// once and in order, up to a block the limit refuses (which closes the stream) or a cut one;
// the same bytes cut into other reads give the same messages and the same end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz/FuzzCheck.h"

#include "net/tunnel/Framework.h"
#include "net/tests/Unmetered.h"

namespace {

class Byte_Source : public Unmetered<Stream_Connection_Ex> {
public:
    Byte_Source(Event_Engine* e, Net_Event_Dispatcher* d) : Unmetered(Net_Domain(0), e, d) {}
    using Connection::close;
    using Connection::send;
    using Stream_Connection::unread;

    bool closed() const { return state_ == CONN_CLOSED; }

    // Fills armed exact receives from the input until it runs out.
    void feed(const uint8_t* data, size_t size) {
        while (target_ && state_ == CONN_OPEN) {
            int32_t want = target_->length() - filled_;
            int32_t take = int32_t(size) < want ? int32_t(size) : want;
            if (take <= 0) return;
            std::memcpy(target_->data() + filled_, data, size_t(take));
            data += take;
            size -= size_t(take);
            filled_ += take;
            if (filled_ < target_->length()) return;
            Data_Block* done = target_;
            target_ = nullptr;
            filled_ = 0;
            get_dispatcher()->dispatch_msg(this, done, 0);
            done->remove_ref();
        }
    }

    int get_conn_type() const override { return CONN_CLASS_STREAM_EX; }
    int get_transport_kind() const override { return TRANSPORT_STREAM_EX; }
    int is_datagram() const override { return 0; }
    int send(Data_Block**, int) override { return 0; }
    int get_peer_addr(INet_Addr&) override { return -1; }
    int get_local_addr(INet_Addr&) override { return -1; }
    int set_option(int, int, const void*, int) override { return -1; }
    int get_option(int, int, void*, int*) override { return -1; }
    int close(bool, bool notify) override {
        if (state_ == CONN_CLOSED) return -1;
        state_ = CONN_CLOSED;
        if (notify) get_dispatcher()->dispatch_disconn(this, DISCONN_LOCAL);
        return 0;
    }
    int unread(Data_Block**, int) override { return -1; }
    int recv_exact(Data_Block* block) override {
        if (target_ || !block || block->length() <= 0) return -1;
        block->add_ref();
        target_ = block;
        filled_ = 0;
        return 0;
    }
    ~Byte_Source() override {
        if (target_) target_->remove_ref();
    }

private:
    Data_Block* target_ = nullptr;
    int32_t filled_ = 0;
};

using Message = std::pair<uint8_t, std::vector<uint8_t>>;

// Keeps what the message layer delivers.
class Sink : public Object {
public:
    int on_recv_msg(Connection*, Data_Block* block, uint8_t type) override {
        messages.emplace_back(type, std::vector<uint8_t>(block->data(), block->data() + block->length()));
        return 0;
    }
    std::vector<Message> messages;
};

struct Outcome {
    std::vector<Message> messages;
    bool closed;
};

// The stream given to the layers whole (cut = 0) or in reads of sizes chosen by the bytes.
Outcome Run(const uint8_t* data, size_t size, bool cut) {
    auto* engine = new Event_Engine_Reactor_Impl;
    Net_Event_Dispatcher* disp = create_net_event_dispatcher(engine);
    auto* source = new Byte_Source(engine, disp);
    auto* blocks = new Stream_Block_Connection(TRANSPORT_STREAM_BLOCKS, source, Net_Domain(0), engine, disp);
    auto* msgs = new Msg_Block_Connection(TRANSPORT_STREAM_MSGS, blocks, Net_Domain(1), engine, disp);
    auto* sink = new Sink;
    msgs->register_handler(sink, NET_MASK_ALL, 0);
    // The first byte, when there is one, chooses a smaller receive limit.
    if (size > 0 && data[0] < 16) msgs->set_max_block_length(int(data[0]) * 64);
    msgs->open();
    msgs->start(0);
    if (!cut) {
        source->feed(data, size);
    } else {
        for (size_t at = 0; at < size;) {
            const size_t n = std::min<size_t>(size - at, 1 + data[at] * 37 % 300);
            source->feed(data + at, n);
            at += n;
        }
    }
    Outcome outcome{sink->messages, source->closed()};
    msgs->close(false, false);
    msgs->remove_ref();
    blocks->remove_ref();
    source->remove_ref();
    sink->remove_ref();
    disp->remove_ref();
    engine->remove_ref();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The blocks as the wire format lays them out.
    const size_t limit = size > 0 && data[0] < 16 ? size_t(data[0]) * 64 + 1 : 65535;
    Outcome expected{{}, false};
    for (size_t at = 0; size - at >= 2;) {
        const size_t length = size_t(data[at]) << 8 | data[at + 1];
        if (length == 0 || length > limit) {
            expected.closed = true;
            break;
        }
        if (size - at - 2 < length) break;
        expected.messages.emplace_back(data[at + 2], std::vector<uint8_t>(data + at + 3, data + at + 2 + length));
        at += 2 + length;
    }
    for (bool cut : {false, true}) {
        const Outcome got = Run(data, size, cut);
        FUZZ_CHECK(got.messages == expected.messages, "every whole block arrives once, in order, as long as it says");
        FUZZ_CHECK(got.closed == expected.closed, "a block the limit refuses closes the stream, and only that");
    }
    return 0;
}
