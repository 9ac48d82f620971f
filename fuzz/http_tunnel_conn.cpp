// The HTTP tunnel connection over two legs that deliver any bytes through the framework's
// dispatcher: bytes preloaded for the POST leg, bytes on either leg, a leg that goes, and
// its user closing it. Mode 1 (the accepting side) reads the preloaded bytes and then the
// POST leg, mode 0 the GET leg. Promises:
// - what the tunnel hands up is, in order, the stream data that one reader makes of the
//   bytes of the leg it reads (preloaded ones first), and nothing once it is no longer open;
// - a reader failure (a header that does not end within 512 bytes), whichever leg or
//   preload its bytes came from, ends the tunnel at once: reported to its user with
//   reason 2, both legs closed;
// - the tunnel reports its end at most once, and once it is closed both legs are closed.
// Input: [u8 mode and body length][u8 preloaded blocks 0..3, each [u8 length][bytes]]
// then records [u8 op][...]: 0 bytes on the POST leg, 1 on the GET leg ([u8 length][bytes]);
// 2 [u8 leg][u8 byte][u8 count] count x 4 copies of one byte on a leg; 3 a leg goes
// ([u8 leg][u8 reason]); 4 the user closes ([u8 graceful, notify]).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "net/tunnel/Framework.h"
#include "net/tunnel/HTTP_Tunnel_Connection.h"
#include "net/tests/Unmetered.h"

namespace {

// A leg whose bytes and end the input decides; a close with notification is reported
// after the step, as the engine would.
class Leg : public Unmetered<Stream_Connection> {
public:
    explicit Leg(std::vector<Leg*>* reports) : Unmetered(Net_Domain::default_domain(), nullptr, nullptr), reports_(reports) {}
    using Connection::close;
    using Connection::send;
    using Stream_Connection::unread;
    int get_conn_type() const override { return CONN_CLASS_STREAM; }
    int get_transport_kind() const override { return TRANSPORT_STREAM_EX; }
    int is_datagram() const override { return 0; }
    int send(Data_Block**, int) override { return closed ? -1 : 0; }
    int get_peer_addr(INet_Addr& a) override {
        a = INet_Addr(80, uint32_t(0x7F000001));
        return 0;
    }
    int get_local_addr(INet_Addr& a) override { return get_peer_addr(a); }
    int set_option(int, int, const void*, int) override { return 0; }
    int get_option(int, int, void*, int*) override { return 0; }
    int close(bool, bool notify) override {
        if (closed) return -1;
        closed = true;
        state_ = CONN_CLOSED;
        if (notify) reports_->push_back(this);
        return 0;
    }
    int unread(Data_Block**, int) override { return -1; }

    void Deliver(const std::string& bytes) {
        if (closed || bytes.empty()) return;
        Ref<Data_Block> b = Ref<Data_Block>::adopt(new Data_Block);
        b->assign(bytes.data(), int32_t(bytes.size()));
        get_dispatcher()->dispatch_msg(this, b.get(), 0);
    }
    void Fail(int reason) {
        if (closed) return;
        closed = true;
        state_ = CONN_CLOSED;
        get_dispatcher()->dispatch_disconn(this, reason);
    }
    bool closed = false;

private:
    std::vector<Leg*>* reports_;
};

class User : public Object {
public:
    int on_recv_msg(Connection*, Data_Block* b, uint8_t) override {
        data.append(reinterpret_cast<const char*>(b->data()), size_t(b->length()));
        return 0;
    }
    int on_disconn(Connection*, int reason) override {
        reasons.push_back(reason);
        return 0;
    }
    std::string data;
    std::vector<int> reasons;
};

struct Input {
    const uint8_t* at;
    const uint8_t* end;
    uint8_t Byte() { return at < end ? *at++ : 0; }
    std::string Bytes() {
        std::string s(Byte(), '\0');
        for (char& c : s) c = char(Byte());
        return s;
    }
    bool Empty() const { return at >= end; }
};

struct Run {
    explicit Run(Input& in) {
        const uint8_t first = in.Byte();
        mode = first & 1;
        // Short bodies cross their end often; 0 keeps the real length.
        set_http_tunnel_body_length_for_test(first >> 4);
        post = new Leg(&reports);
        get = new Leg(&reports);
        Ref<Preloaded_Recved_Data> early = Ref<Preloaded_Recved_Data>::adopt(new Preloaded_Recved_Data);
        for (int n = in.Byte() % 4; n > 0; --n) {
            preloaded.push_back(in.Bytes());
            Ref<Data_Block> b = Ref<Data_Block>::adopt(new Data_Block);
            b->assign(preloaded.back().data(), int32_t(preloaded.back().size()));
            early->push_back(b.get());
        }
        const INet_Addr target(80, uint32_t(0x7F000001));
        Ref<Connection_Initial_Info> info =
            Ref<Connection_Initial_Info>::adopt(new HTTP_Tunnel_Conn_Init_Info(post, get, early.get(), &target));
        HTTP_Tunnel_Strm_Conn_Creator creator;
        tunnel = creator.create(info.get(), Net_Domain::default_domain(), nullptr, nullptr);
        user = new User;
        tunnel->register_handler(user, NET_MASK_ALL, 0);
        model = new HTTP_Tunnel_Reader(mode ? http_tunnel_body_length() : 0, mode == 0);
    }
    ~Run() {
        tunnel->close(false, false);
        tunnel->remove_ref();
        user->remove_ref();
        post->remove_ref();
        get->remove_ref();
        delete model;
        set_http_tunnel_body_length_for_test(0);
    }

    void Start() {
        FUZZ_CHECK(tunnel->open() == 0, "the tunnel opens over two legs");
        // Mode 1 reads what was preloaded as it starts.
        if (mode)
            for (const std::string& p : preloaded) Model(p);
        tunnel->start(mode);
        Check();
    }
    // What the tunnel should make of bytes it reads while open.
    void Model(const std::string& bytes) {
        if (!model->failed()) model->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), expected);
    }
    void On(Leg* leg, const std::string& bytes) {
        const bool read = tunnel->get_state() == CONN_OPEN && !leg->closed && leg == (mode ? post : get);
        if (read) Model(bytes);
        leg->Deliver(bytes);
    }
    void Step(Input& in) {
        switch (in.Byte() % 5) {
        case 0:
            On(post, in.Bytes());
            break;
        case 1:
            On(get, in.Bytes());
            break;
        case 2: {
            Leg* leg = in.Byte() & 1 ? get : post;
            const char fill = char(in.Byte());
            On(leg, std::string(size_t(in.Byte()) * 4, fill));
            break;
        }
        case 3: {
            Leg* leg = in.Byte() & 1 ? get : post;
            leg->Fail(in.Byte() & 1 ? DISCONN_ERROR : DISCONN_BY_PEER);
            break;
        }
        default: {
            const uint8_t how = in.Byte();
            tunnel->close(how & 1, how & 2);
            break;
        }
        }
        // The legs' reports of closes with notification.
        while (!reports.empty()) {
            Leg* leg = reports.front();
            reports.erase(reports.begin());
            leg->get_dispatcher()->dispatch_disconn(leg, DISCONN_LOCAL);
        }
        Check();
    }
    void Check() {
        FUZZ_CHECK(user->reasons.size() <= 1, "the end is reported once");
        FUZZ_CHECK(user->data == expected, "the stream data of the leg read, in order, and nothing after the end");
        // Bytes are read only while the tunnel is open: the failure is its end.
        if (model->failed()) {
            FUZZ_CHECK(user->reasons.size() == 1 && user->reasons[0] == DISCONN_ERROR,
                       "a reader failure ends the tunnel with reason 2");
            FUZZ_CHECK(tunnel->get_state() == CONN_CLOSED, "a reader failure closes the tunnel");
        }
        if (tunnel->get_state() == CONN_CLOSED) FUZZ_CHECK(post->closed && get->closed, "a closed tunnel closes its legs");
    }

    int mode = 0;
    Leg* post;
    Leg* get;
    Connection* tunnel;
    User* user;
    std::vector<std::string> preloaded;
    std::vector<Leg*> reports;
    HTTP_Tunnel_Reader* model;
    std::string expected;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    framework_startup();
    {
        Input in{data, data + size};
        Run run(in);
        run.Start();
        while (!in.Empty()) run.Step(in);
    }
    framework_shutdown();
    return 0;
}
