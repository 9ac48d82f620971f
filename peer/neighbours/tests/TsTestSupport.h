/*
 * Starts the peer framework and runs its event engine on a thread of its own, where Call runs a
 * function and blocks the caller until it returns. TsDouble forks the helper with piped stdin and
 * stdout; a reader thread splits the output into lines, and Lines, Count and WaitCount filter
 * those lines by event name and key=value pairs. The constructor blocks until a "listening" line
 * arrives and reads the three ports from it. The doubles write each call into the one Record
 * returned by Rec, under its mutex, so tests can count calls in order. TraceCapture wraps gtest's
 * stdout capture.
 */
#pragma once
// What the tracking-server tests share: the process-wide engine on a thread of its own
// (the peer's objects use it), the tracking-server double as a helper process whose
// event lines are kept, and recording doubles of the parts the manager conducts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/neighbours/KplPeerParts.h"
#include "net/tunnel/Framework.h"
#include "tests/HelperWait.h"

namespace KPL_P2P::test {

using tavtest::WaitHelperReady;
using tavtest::WaitUntil;

// The library copy's engine and dispatcher, run on a thread.
class PeerEngine {
public:
    // The order matters: the framework is started before the engine is fetched and the Caller is
    // created. done_ is set only after run() returns, so Done reports whether the loop has exited.
    PeerEngine() {
        framework_startup();
        caller_ = new Caller;
        engine_ = get_event_engine();
        thread_ = std::thread([this] {
            engine_->run();
            done_ = true;
        });
    }
    // Stopping and joining comes before the Caller's reference is dropped, so no queued event can
    // reach a released target; the framework is shut down last.
    ~PeerEngine() {
        Stop();
        caller_->remove_ref();
        framework_shutdown();
    }
    // Runs fn on the engine thread and waits for it.
    template <class F>
    auto Call(F fn) -> decltype(fn()) {
        // The event captures task by reference, which holds because Call stays in result.get()
        // until the task has run. The packaged_task carries the return value, or an exception,
        // back through the future.
        std::packaged_task<decltype(fn())()> task(fn);
        auto result = task.get_future();
        auto* ev = new CallEvent(type_, [&] { task(); });
        ev->set_target(caller_);
        const int rc = engine_->post(ev, 0);
        // This drops the caller's own reference once the engine has the event.
        ev->remove_ref();
        // If post fails, the task runs here on the calling thread, so result.get() still returns
        // instead of blocking forever.
        if (rc != 0) task();
        return result.get();
    }
    // Stop can be called more than once: after the join, joinable() is false and the call returns.
    void Stop() {
        if (!thread_.joinable()) return;
        engine_->stop();
        thread_.join();
    }
    bool Done() const { return done_; }
    // Join waits for the loop without stopping it, for a test in which the engine ends by itself.
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    struct CallEvent : Event {
        CallEvent(const Event_Type& t, std::function<void()> f) : Event(t), fn(std::move(f)) {}
        std::function<void()> fn;
    };
    // Caller treats every event sent to it as a CallEvent and runs its function.
    struct Caller : Object {
        int handle_event(Event* e, Event_Arg) override {
            static_cast<CallEvent*>(e)->fn();
            return 0;
        }
    };
    Event_Engine* engine_;
    Caller* caller_;
    Event_Type type_;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

// tests/tracking_server.py with its event lines.
class TsDouble {
public:
    // O_CLOEXEC closes the unused pipe ends in the child at exec. dup2 clears that flag on fds 0
    // and 1, so the child keeps them. If a pipe fails, the object stays unstarted: pid_ is -1 and
    // the ports are 0.
    explicit TsDouble(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<std::string> all{PYTHON3, "-u", TRACKING_SERVER};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // This is reached only when exec fails. _exit leaves the forked copy without running
            // the parent's destructors or atexit handlers.
            _exit(127);
        }
        // The parent closes the child's ends so that read returns 0 once the helper exits, which
        // ends the reader thread.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] {
            std::string partial;
            char buf[4096];
            // Reads can split or merge lines, so the text builds up in partial and only complete
            // lines are stored. Text after the last newline is dropped at EOF or on an error.
            for (;;) {
                const ssize_t n = read(from_, buf, sizeof buf);
                if (n <= 0) break;
                partial.append(buf, size_t(n));
                size_t nl;
                while ((nl = partial.find('\n')) != std::string::npos) {
                    std::lock_guard g(mu_);
                    lines_.push_back(partial.substr(0, nl));
                    partial.erase(0, nl + 1);
                }
            }
        });
        // If the helper never prints "listening", the ports remain 0.
        const bool ready = WaitHelperReady(pid_, [&] { return !Lines("listening").empty(); });
        if (ready) {
            const std::string l = Lines("listening")[0];
            tcp = uint16_t(Field(l, "tcp"));
            u1 = uint16_t(Field(l, "u1"));
            u2 = uint16_t(Field(l, "u2"));
        }
    }
    // Closing the helper's stdin first lets it see EOF and exit. The loop then polls for up to 500
    // × 10 ms = 5 s before sending SIGKILL. The reader is joined only after the child has gone, so
    // its read is sure to end.
    ~TsDouble() {
        if (to_ != -1) close(to_);
        if (pid_ > 0) {
            for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
        if (from_ != -1) close(from_);
    }
    void Send(const std::string& command) {
        const std::string l = command + "\n";
        if (write(to_, l.data(), l.size()) < 0) {
        }
    }
    // The lines starting with the event name and containing every given "key=value".
    std::vector<std::string> Lines(const std::string& event, const std::vector<std::string>& with = {}) {
        std::lock_guard g(mu_);
        std::vector<std::string> out;
        for (const std::string& l : lines_) {
            // A line matches if it starts with the event name followed by a space, or is exactly
            // the event name.
            if (l.rfind(event + " ", 0) != 0 && l != event) continue;
            bool all = true;
            for (const std::string& w : with)
                if ((" " + l + " ").find(" " + w + " ") == std::string::npos) all = false;
            if (all) out.push_back(l);
        }
        return out;
    }
    size_t Count(const std::string& event, const std::vector<std::string>& with = {}) {
        return Lines(event, with).size();
    }
    // Waits (ending at once if the double dies) until the count reaches n.
    bool WaitCount(const std::string& event, const std::vector<std::string>& with, size_t n) {
        return WaitHelperReady(pid_, [&] { return Count(event, with) >= n; });
    }
    // Field returns -1 when the key is absent. Base 0 lets stoll accept decimal, 0x hex and
    // leading-0 octal. A non-numeric value throws.
    static long long Field(const std::string& line, const std::string& key) {
        const std::string k = " " + key + "=";
        const size_t at = line.find(k);
        if (at == std::string::npos) return -1;
        return std::stoll(line.substr(at + k.size()), nullptr, 0);
    }
    // Text returns the value up to the next space or the end of the line, and "" when the key is
    // absent.
    static std::string Text(const std::string& line, const std::string& key) {
        const std::string k = " " + key + "=";
        const size_t at = line.find(k);
        if (at == std::string::npos) return "";
        const size_t end = line.find(' ', at + k.size());
        return line.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
    }
    pid_t pid() const { return pid_; }

    // These are filled from the "listening" line and stay 0 until it arrives.
    uint16_t tcp = 0, u1 = 0, u2 = 0;

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Recording doubles of the parts.
struct Record {
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<uint32_t> added;
    int neighbors = 0;
    void Note(const std::string& s) {
        std::lock_guard g(mu);
        calls.push_back(s);
    }
    size_t Count(const std::string& s) {
        std::lock_guard g(mu);
        size_t n = 0;
        for (auto& c : calls) n += c == s;
        return n;
    }
};
Record& Rec();

// Start, Stop, SetChannel and SetP2pServerAddr are recorded by name. The local addresses are
// fixed, with address 0.
class RecNbrMaintainer : public CKplNbrMaintainer {
public:
    using CKplNbrMaintainer::CKplNbrMaintainer;
    int Start(CKplPeerMsgRoutingMgr*, CKplMemberMaintainer*, CKplPeerMsgFlooder*, CKplPeerStrmScheduler*,
              CKplPeerEventHandler*) override {
        Rec().Note("nbrs.Start");
        return 0;
    }
    void Stop() override { Rec().Note("nbrs.Stop"); }
    void SetChannel(const KplUuid&, CKplTrackingSvrAddr*) override { Rec().Note("nbrs.SetChannel"); }
    int GetNeighborCount() const override { return Rec().neighbors; }
    INet_Addr GetLocalUdpAddr() const override { return INet_Addr(0, uint32_t(0)); }
    INet_Addr GetLocalTcpAddr() const override { return INet_Addr(6002, uint32_t(0)); }
    INet_Addr GetLocalHttpAddr() const override { return INet_Addr(6003, uint32_t(0)); }
    void SetP2pServerAddr(const INet_Addr& a) override { Rec().Note("nbrs.SetP2pServerAddr " + a.to_std_string()); }
    std::vector<Connection*> GetNeighborConnections() const override { return {}; }
};

class RecMemberMaintainer : public CKplMemberMaintainer {
public:
    // A local member with peer id 0xFFFFFFFF is created and registered in params. This object
    // holds the reference and releases it in the destructor.
    explicit RecMemberMaintainer(const ParamsRef& params) : CKplMemberMaintainer(params) {
        MemberRecord record;
        record.SetPeerId(0xFFFFFFFFu);
        local_ = P2F_NEW(CKplMemberImpl, params, record);
        params->SetLocalMember(local_);
    }
    ~RecMemberMaintainer() override { P2F_RELEASE(local_); }
    int Start(CKplNbrMaintainer*) override {
        Rec().Note("members.Start");
        return 0;
    }
    void Stop() override { Rec().Note("members.Stop"); }
    CKplMember* AddMember(const MemberRecord& r, uint32_t reporter) override {
        // Both vectors are updated under one lock so they stay consistent. Note cannot be used
        // here because it would try to take the same non-recursive mutex a second time.
        std::lock_guard g(Rec().mu);
        Rec().added.push_back(r.PeerId());
        Rec().calls.push_back("members.AddMember " + std::to_string(reporter));
        return nullptr;
    }
    void TraceRouteRes(const TraceRouteResult& t) override {
        trace_ = t;
        Rec().Note("members.TraceRouteRes");
    }
    const TraceRouteResult& GetTraceRouteRes() const override { return trace_; }
    void ConnectMembers() override { Rec().Note("members.ConnectMembers"); }

private:
    CKplMemberImpl* local_ = nullptr;
    TraceRouteResult trace_;
};

// Start and SetTrackingSvrAddr succeed without a note; only Stop is recorded.
class RecRouting : public CKplPeerMsgRoutingMgr {
public:
    using CKplPeerMsgRoutingMgr::CKplPeerMsgRoutingMgr;
    int Start(CKplMemberMaintainer*, CKplNbrMaintainer*) override { return 0; }
    void Stop() override { Rec().Note("routing.Stop"); }
    void SetTrackingSvrAddr(CKplTrackingSvrAddr*) override {}
};

class RecFlooder : public CKplPeerMsgFlooder {
public:
    using CKplPeerMsgFlooder::CKplPeerMsgFlooder;
    int Startup(uint32_t, CKplNbrMaintainer*) override {
        Rec().Note("flooder.Startup");
        return 0;
    }
    void Stop() override { Rec().Note("flooder.Stop"); }
};

class RecScheduler : public CKplPeerStrmScheduler {
public:
    using CKplPeerStrmScheduler::CKplPeerStrmScheduler;
    int Startup(CKplNbrMaintainer*, CKplPeerEventHandler*) override {
        Rec().Note("scheduler.Startup");
        return 0;
    }
    void Stop() override { Rec().Note("scheduler.Stop"); }
    void ResetFirstPacket() override { Rec().Note("scheduler.ResetFirstPacket"); }
    void WaitPusherThread() override { Rec().Note("scheduler.WaitPusherThread"); }
};

const CKplPeerParts& RecordingParts();

// The stdout lines written while it lives (the trace goes there).
class TraceCapture {
public:
    // Capture starts on construction. Take ends it, so Take can be called only once for each
    // capture.
    TraceCapture() { testing::internal::CaptureStdout(); }
    std::string Take() { return testing::internal::GetCapturedStdout(); }
    static size_t Occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search resumes one past each match, so overlapping matches count: "aa" occurs twice
        // in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

}  // namespace KPL_P2P::test
