/*
 * Exercises the HTTP client against loopback servers run inside the test. OneShotServer accepts
 * one connection on its own thread, records the raw request and replies with a fixed answer, while
 * SilentServer listens but never accepts. Tests build requests with Post or Streaming, call
 * HttpExecute, and check the result code, status, body and what reached the server. Buffered calls
 * collect the reply in the response; streaming calls pass one head and then body chunks to
 * callbacks, and either callback can end the call. URL splitting, timeouts, cancellation from
 * another thread and an optional proxy are covered too.
 */
#include "tests/HelperWait.h"
#include "platform/Http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Process.h"

namespace {

using Clock = std::chrono::steady_clock;

int ListenLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Serves one connection: reads the request (headers and Content-Length body), keeps
// it, and sends a canned answer. Its waits are bounded by the helper limit and end when
// the server is destroyed.
class OneShotServer {
public:
    // The socket is bound before the thread starts, so Url is usable at once and a client that
    // connects early waits in the backlog.
    explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ListenLoopback(&port_);
        thread_ = std::thread([this] { Run(); });
    }
    // Setting stop first makes any pending wait in Run give up within one 50 ms poll, so
    // destruction does not hang when no client came.
    ~OneShotServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Empty until Run has read the request; the lock pairs with the write in Run.
    std::string Request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    // Polls in 50 ms slices so stop is seen promptly. Returns false on stop or once the helper
    // limit passes.
    bool WaitReadable(int fd) {
        auto end = Clock::now() + std::chrono::milliseconds(tavtest::kHelperWaitMs);
        while (!stop_ && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void Run() {
        if (!WaitReadable(fd_)) return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        size_t need = std::string::npos;
        // need stays npos until the header end is seen, then becomes header length plus body.
        // Headers ending at offset 100 with Content-Length 3000 give 100 + 4 + 3000 = 3104 bytes.
        while (got.size() < need && WaitReadable(c)) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                size_t length = 0;
                size_t at = got.find("Content-Length: ");
                // Only a Content-Length before the blank line counts; 16 is the length of the
                // searched label.
                if (at != std::string::npos && at < end) length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
                need = end + 4 + length;
            }
        }
        {
            std::lock_guard lock(mutex_);
            request_ = got;
        }
        // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
        // process.
        send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        close(c);
    }

    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

std::string Answer(const std::string& statusLine, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Varied bytes, so a misplaced or lost byte changes the result. For example, i = 300 gives 2100 +
// 1 = 2101, stored as 2101 mod 256 = 53.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
    return s;
}

// Builds a POST with fixed headers and user agent, which is the shape the header checks in the
// first test expect.
tav::HttpRequest Post(const std::string& url, std::string body) {
    tav::HttpRequest r;
    r.method = tav::HttpMethod::Post;
    r.url = url;
    r.headers = {"Accept: */*", "Content-Type: application/binary"};
    r.body = std::move(body);
    r.userAgent = "hessian cpp";
    r.proxy = "";
    return r;
}

TEST(Http, PostSendsExactHeadersAndBodyAndReadsWholeReply) {
    std::string reply = Pattern(100000);
    OneShotServer server(Answer("200 OK", reply));
    std::string body = Pattern(3000);  // long enough that libcurl would ask for 100-continue
    auto response = tav::HttpExecute(Post(server.Url("/svc/login?x=1"), body));

    ASSERT_EQ(response.result, tav::HttpResult::Ok) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, reply);
    std::string request = server.Request();
    size_t end = request.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // Keeping the last header's CRLF lets every header be matched as CRLF, name, value, CRLF.
    std::string head = request.substr(0, end + 2);
    // rfind from position 0 checks that the request line is a prefix of the head.
    EXPECT_EQ(head.rfind("POST /svc/login?x=1 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/binary\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: hessian cpp\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 3000\r\n"), std::string::npos) << head;
    // The client must add no Expect header and no form content type beyond the headers it was
    // given.
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    EXPECT_EQ(head.find("x-www-form-urlencoded"), std::string::npos) << head;
    EXPECT_EQ(request.substr(end + 4), body);
}

TEST(Http, AnswersAndFailuresAreTold) {
    struct Case {
        const char* name;
        std::string answer;
        // Passed as maxReplyBytes; it bounds the body size in every case.
        size_t cap;
        tav::HttpResult result;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"not found keeps status and body", Answer("404 Not Found", "gone"), 1000, tav::HttpResult::Ok, 404, "gone"},
        {"redirect is not followed", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         1000, tav::HttpResult::Ok, 302, ""},
        {"reply above the cap", Answer("200 OK", std::string(5000, 'x')), 4096, tav::HttpResult::TooLarge, 200, ""},
        {"reply at the cap", Answer("200 OK", std::string(4096, 'x')), 4096, tav::HttpResult::Ok, 200,
         std::string(4096, 'x')},
        {"cut short keeps what came",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc", 1000, tav::HttpResult::Failed, 200,
         "abc"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh server, since one serves only a single connection.
        SCOPED_TRACE(c.name);
        OneShotServer server(c.answer);
        auto request = Post(server.Url("/"), "q");
        request.maxReplyBytes = c.cap;
        auto response = tav::HttpExecute(request);
        EXPECT_EQ(response.result, c.result) << response.error;
        EXPECT_EQ(response.status, c.status);
        // The body of a too-large reply is not compared; it is only checked, below, to stay within
        // the cap.
        if (c.result != tav::HttpResult::TooLarge) {
            EXPECT_EQ(response.body, c.body);
        }
        EXPECT_LE(response.body.size(), c.cap);
    }
}

TEST(Http, BadUrlsAndRefusedConnections) {
    int port = 0;
    int fd = ListenLoopback(&port);
    // Closing the just-bound socket leaves a port where connections should be refused.
    close(fd);  // nobody listens there now
    struct Case {
        std::string url;
        tav::HttpResult result;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/x", tav::HttpResult::BadUrl},
        {"file:///etc/passwd", tav::HttpResult::BadUrl},
        {"http://", tav::HttpResult::BadUrl},
        {"http://127.0.0.1:" + std::to_string(port) + "/", tav::HttpResult::ConnectFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = tav::HttpExecute(Post(c.url, "q"));
        EXPECT_EQ(response.result, c.result) << response.error;
        // None of these reach a server, so no status and no body are reported.
        EXPECT_EQ(response.status, 0);
        EXPECT_TRUE(response.body.empty());
    }
}

// A listening socket that never accepts: the connection is made by the kernel, and
// no answer ever comes.
class SilentServer {
public:
    SilentServer() { fd_ = ListenLoopback(&port_); }
    ~SilentServer() { close(fd_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/never"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(Http, AServerThatNeverAnswersIsAbandonedAfterTheTimeOut) {
    SilentServer server;
    auto request = Post(server.Url(), "q");
    // A 300 ms total limit against a server that never replies. The 20 s bound only checks that
    // the call was not left to run far longer.
    request.totalTimeoutMs = 300;
    auto start = Clock::now();
    auto response = tav::HttpExecute(request);
    EXPECT_EQ(response.result, tav::HttpResult::TimedOut) << response.error;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(Http, ACallInProgressIsCancelledFromAnotherThread) {
    SilentServer server;
    tav::HttpCancel cancel;
    auto request = Post(server.Url(), "q");
    request.totalTimeoutMs = 120000;
    request.cancel = &cancel;
    // started and the pause make the cancel land while the call is in progress rather than before
    // it begins.
    std::atomic<bool> started{false};
    tav::HttpResponse response;
    std::thread worker([&] {
        started = true;
        response = tav::HttpExecute(request);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = Clock::now();
    cancel.Cancel();
    // Join waits for HttpExecute to return, so the timing below measures how quickly cancellation
    // took effect.
    worker.join();
    EXPECT_EQ(response.result, tav::HttpResult::Cancelled);
    // Far below the request's own two minutes.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

    // A cancelled token ends later requests at once.
    EXPECT_TRUE(cancel.IsCancelled());
    EXPECT_EQ(tav::HttpExecute(request).result, tav::HttpResult::Cancelled);
}

#ifdef TINYPROXY_PROGRAM
// Through a real HTTP proxy on the loopback interface.
TEST(Http, GoesThroughTheGivenProxy) {
    int proxyPort = 0;
    // Binds and then closes to find a free port for the proxy to listen on.
    int probe = ListenLoopback(&proxyPort);
    close(probe);
    std::string dir = ::testing::TempDir() + "tinyproxy_" + std::to_string(getpid());
    std::string conf = dir + ".conf";
    {
        std::ofstream out(conf);
        // DisableViaHeader No keeps the Via header that the final check looks for on the server
        // side.
        out << "Port " << proxyPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\nMaxClients 4\n"
            << "LogLevel Critical\nDisableViaHeader No\n";
    }
    pid_t pid = tav::Spawn(TINYPROXY_PROGRAM, {"-d", "-c", conf});
    ASSERT_GT(pid, 0);

    // Ready once it accepts connections.
    const bool listening = tavtest::WaitHelperReady(pid, [&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(proxyPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    });
    OneShotServer server(Answer("200 OK", "via proxy"));
    auto request = Post(server.Url("/p"), "q");
    request.proxy = "127.0.0.1:" + std::to_string(proxyPort);
    tav::HttpResponse response;
    // Cleanup runs before the asserts, so a failing check does not leave the proxy process or its
    // configuration behind.
    if (listening) response = tav::HttpExecute(request);
    kill(pid, SIGTERM);
    int code = 0;
    tav::WaitProcess(pid, 5000, &code);
    std::remove(conf.c_str());

    ASSERT_TRUE(listening) << "tinyproxy did not start";
    ASSERT_EQ(response.result, tav::HttpResult::Ok) << response.error;
    EXPECT_EQ(response.body, "via proxy");
    EXPECT_NE(server.Request().find("\r\nVia: "), std::string::npos) << server.Request();
}
#endif

}  // namespace

namespace {

TEST(Http, SplitsUrls) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* object;
    };
    // Default ports follow the scheme, and an empty port after the colon also gives 80. A missing
    // path gives /, and an out-of-range port, an empty host or another scheme fails.
    const Case cases[] = {
        {"http://h:8080/svc/login", true, "h", 8080, "/svc/login"},
        {"http://h/svc/login?a=1&b", true, "h", 80, "/svc/login?a=1&b"},
        {"http://h", true, "h", 80, "/"},
        {"https://h.example/x", true, "h.example", 443, "/x"},
        {"http://", false, "", 0, ""},
        {"http://h:99999/", false, "", 0, ""},
        {"ftp://h/x", false, "", 0, ""},
        {"http://h:/x", true, "h", 80, "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        tav::HttpUrlParts parts;
        ASSERT_EQ(tav::HttpSplitUrl(c.url, &parts), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.object, c.object);
    }
}

}  // namespace

namespace {

// Collects what the streaming callbacks deliver; bodyBeforeHead records a chunk that arrived
// before any head.
struct Streamed {
    std::vector<tav::HttpHead> heads;
    std::string body;
    bool bodyBeforeHead = false;
};

// Both callbacks return true so the transfer goes on; the method is left at its default.
tav::HttpRequest Streaming(const std::string& url, Streamed* out) {
    tav::HttpRequest r;
    r.url = url;
    r.proxy = "";
    r.onHead = [out](const tav::HttpHead& h) {
        out->heads.push_back(h);
        return true;
    };
    r.onBody = [out](const char* data, size_t n) {
        if (out->heads.empty()) out->bodyBeforeHead = true;
        out->body.append(data, n);
        return true;
    };
    return r;
}

}  // namespace

TEST(HttpStreaming, HeadOnceThenTheBodyAsItArrives) {
    std::string body = Pattern(300000);
    struct Case {
        std::string answer;
        int status;
        int64_t length;
        std::string range;
        std::string body;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-300099/400000\r\nContent-Length: 300000\r\n"
         "Connection: close\r\n\r\n" + body,
         206, 300000, "bytes 100-300099/400000", body},
        {Answer("200 OK", ""), 200, 0, "", ""},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length", 200, -1, "", "no length"},
        {Answer("404 Not Found", "gone"), 404, 4, "", "gone"},
    };
    // The cases are a partial reply with its range, an empty body, a reply with no length header
    // (reported as -1), and an error status whose body is still streamed.
    for (auto& c : cases) {
        OneShotServer server(c.answer);
        Streamed s;
        tav::HttpResponse r = tav::HttpExecute(Streaming(server.Url("/f"), &s));
        EXPECT_EQ(r.result, tav::HttpResult::Ok) << r.error;
        ASSERT_EQ(s.heads.size(), 1u) << c.status;
        EXPECT_EQ(s.heads[0].status, c.status);
        EXPECT_EQ(s.heads[0].contentLength, c.length);
        EXPECT_EQ(s.heads[0].contentRange, c.range);
        EXPECT_FALSE(s.bodyBeforeHead);
        EXPECT_TRUE(s.body == c.body) << c.status;
        // Streamed data goes only to onBody, so the response's own body stays empty. finalUrl
        // equals the request address when nothing redirects.
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(r.finalUrl, server.Url("/f"));
    }
}

TEST(HttpStreaming, RedirectsGiveTheFinalHeadAndAddress) {
    OneShotServer target(Answer("206 Partial Content", "abc"));
    // The redirect carries its own Content-Range and body, and neither may reach the callbacks.
    OneShotServer first("HTTP/1.1 302 Found\r\nLocation: " + target.Url("/real") +
                        "\r\nContent-Range: bytes 0-0/1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
    Streamed s;
    tav::HttpRequest req = Streaming(first.Url("/start"), &s);
    req.followRedirects = true;
    tav::HttpResponse r = tav::HttpExecute(req);
    EXPECT_EQ(r.result, tav::HttpResult::Ok) << r.error;
    ASSERT_EQ(s.heads.size(), 1u);
    EXPECT_EQ(s.heads[0].status, 206);
    // Empty because the final answer has no Content-Range, which shows the redirect's head was not
    // merged in.
    EXPECT_EQ(s.heads[0].contentRange, "");
    EXPECT_EQ(s.body, "abc");
    EXPECT_EQ(r.finalUrl, target.Url("/real"));
}

TEST(HttpStreaming, CallbacksEndTheCall) {
    {
        OneShotServer server(Answer("200 OK", Pattern(100000)));
        Streamed s;
        tav::HttpRequest req = Streaming(server.Url("/f"), &s);
        // Refusing the head ends the call as Cancelled before any body is delivered.
        req.onHead = [](const tav::HttpHead&) { return false; };
        tav::HttpResponse r = tav::HttpExecute(req);
        EXPECT_EQ(r.result, tav::HttpResult::Cancelled);
        EXPECT_TRUE(s.body.empty());
    }
    {
        OneShotServer server(Answer("200 OK", Pattern(100000)));
        Streamed s;
        tav::HttpRequest req = Streaming(server.Url("/f"), &s);
        // Returning false on every chunk stops the transfer early, so fewer than the full 100000
        // bytes arrive.
        req.onBody = [&s](const char* d, size_t n) {
            s.body.append(d, n);
            return false;
        };
        tav::HttpResponse r = tav::HttpExecute(req);
        EXPECT_EQ(r.result, tav::HttpResult::Cancelled);
        EXPECT_LT(s.body.size(), 100000u);
    }
}

TEST(HttpStreaming, AStalledServerTimesOut) {
    SilentServer server;
    Streamed s;
    tav::HttpRequest req = Streaming(server.Url(), &s);
    // Only the stall limit is short here; a server that never answers must end the call as
    // TimedOut before any head.
    req.stallTimeoutMs = 300;
    req.totalTimeoutMs = 0;
    auto start = Clock::now();
    tav::HttpResponse r = tav::HttpExecute(req);
    EXPECT_EQ(r.result, tav::HttpResult::TimedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(s.heads.empty());
}
