// The service calls and the Hessian layer against a Node double of the login service
// that reads and writes values with hessian.js.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/HelperWait.h"
#include "client/service/HessianProxy.h"
#include "client/service/LoginService.h"
#include "client/hessian/exceptions.h"
#include "client/hessian/hessian_input.h"
#include "client/hessian/hessian_output.h"
#include "client/hessian/string_input_stream.h"
#include "client/tests/HessianDescribe.h"
#include "platform/Http.h"
#include "platform/Process.h"

using namespace hessian::wrappers;
using hessian::exceptions::io_exception;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One double for the whole program, and an installation folder of our own whose
// TavMusic.ini each test writes.
class LoginServiceDouble : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // rather than a string literal; on success the array holds the new folder's path.
        char pattern[] = "/tmp/tav_login_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The code under test looks for TavMusic.ini in this folder, so every WriteSettings call
        // below steers the service calls. The final 1 replaces any value already in the
        // environment.
        setenv("TAV_INSTALL_DIR", dir_.c_str(), 1);
        std::string portFile = dir_ + "/port";
        // The double writes the port it listens on into this file, so no fixed port has to be
        // free.
        pid_ = tav::Spawn(NODE_PROGRAM, {LOGIN_SERVICE_SCRIPT, "--port-file", portFile});
        ASSERT_GT(pid_, 0) << "cannot start " << NODE_PROGRAM;
        // The lambda stores each port it reads into port_ as a side effect, so a successful wait
        // leaves port_ set for Host().
        const bool ready =
            tavtest::WaitHelperReady(pid_, [&] { return (port_ = tavtest::ReadPortFile(portFile)) > 0; });
        // If the helper has already exited, it is reaped to report its exit code. pid_ is then set
        // to -1 so TearDown does not signal a process that is gone. A helper that is still running
        // but not ready falls through to the ASSERT below.
        if (!ready && !tavtest::HelperRunning(pid_)) {
            int code = 0;
            tav::WaitProcess(pid_, 0, &code);
            pid_ = -1;
            FAIL() << "the login service double ended with " << code << " (did npm ci run in tests/?)";
        }
        ASSERT_TRUE(ready) << "the login service double did not start";
    }
    // The double is first asked to stop with SIGTERM. SIGKILL is sent only if the bounded wait of
    // 5000 runs out, and the second wait reaps the killed process.
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int code = 0;
            if (!tav::WaitProcess(pid_, 5000, &code)) {
                kill(pid_, SIGKILL);
                tav::WaitProcess(pid_, 5000, &code);
            }
        }
        // dir_ stays empty when mkdtemp failed, and nothing is then removed.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // These are static so the free helpers below can reach them without an environment instance.
    // port_ stays 0 until SetUp has read the port file.
    static inline int port_ = 0;
    static inline std::string dir_;

private:
    pid_t pid_ = -1;
};

std::string Host() { return "127.0.0.1:" + std::to_string(LoginServiceDouble::port_); }

// The default argument is evaluated at each call, so it sees the port set in SetUp. An empty value
// leaves its key out of the file entirely: an empty host means no address, and an empty query
// means no QueryObject. trunc drops whatever the previous call wrote.
void WriteSettings(const std::string& login, const std::string& query, const std::string& host = Host()) {
    std::ofstream out(LoginServiceDouble::dir_ + "/TavMusic.ini", std::ios::trunc);
    out << "[Client]\r\n";
    if (!host.empty()) out << "HessionObject=" << host << "\r\n";
    if (!login.empty()) out << "LoginObject=" << login << "\r\n";
    if (!query.empty()) out << "QueryObject=" << query << "\r\n";
}

// This uses EXPECT rather than ASSERT, so a failed fetch is still reported and the caller receives
// whatever body came back, possibly empty.
std::string Get(const std::string& path) {
    tav::HttpRequest request;
    request.url = "http://" + Host() + path;
    request.proxy = "";
    auto response = tav::HttpExecute(request);
    EXPECT_EQ(response.status, 200) << path << ": " << response.error;
    return response.body;
}

// What the double saw of the last service call.
struct LastCall {
    // The fields are filled in the order the double writes its lines on /interop/last.
    std::string path, agent, contentType, accept, call;
};

// A line the double did not send leaves its field empty, because the getline call fails without
// assigning.
LastCall Last() {
    std::istringstream in(Get("/interop/last"));
    LastCall last;
    std::getline(in, last.path);
    std::getline(in, last.agent);
    std::getline(in, last.contentType);
    std::getline(in, last.accept);
    std::getline(in, last.call);
    return last;
}

class LoginService : public ::testing::Test {
protected:
    // Each test starts from the default login and query paths, whatever an earlier test wrote to
    // the file.
    void SetUp() override { WriteSettings("/svc/login", "/svc/query"); }
};

TEST_F(LoginService, RemoteLoginRoundTrip) {
    EXPECT_EQ(RemoteLogin("alice", "secret"), "KEY-alice");
    LastCall last = Last();
    EXPECT_EQ(last.path, "/svc/login");
    EXPECT_EQ(last.agent, "hessian cpp");
    EXPECT_EQ(last.contentType, "application/binary");
    EXPECT_EQ(last.accept, "*/*");
    // The double describes each argument with Describe-style text followed by a comma, so the
    // argument list ends in ",)".
    EXPECT_EQ(last.call, "remoteLogin(S'alice',S'secret',)");

    struct Case {
        std::string user, password, result;
    };
    const Case cases[] = {
        {"alice", "wrong", "ERROR_PASSWORD"},
        {"nobody", "x", "ERROR_NOUSER"},
        {"locked", "x", "ERROR_LOCK"},
        {"boom", "x", "ERROR_INTERNAL"},
        // Two-byte and four-byte characters are counted right, so the service reads them whole.
        {"Zo\xC3\xA9", "p\xC3\xA4sswo\xCC\x88rd", "ERROR_PASSWORD"},
        {"Zo\xC3\xA9", "p\xC3\xA4ssw\xC3\xB6rd\xF0\x9F\x98\x80", "KEY-zoe"},
        // A Chinese answer arrives as the same characters.
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE5\xAF\x86\xE7\xA0\x81", "\xE9\x92\xA5\xE5\x8C\x99-\xE4\xB8\xAD\xE6\x96\x87"},
        // The text ends at a zero byte.
        {std::string("alice\0junk", 10), std::string("secret\0junk", 11), "KEY-alice"},
    };
    for (const auto& c : cases) {
        // Labels a failing case with its user and password.
        SCOPED_TRACE(c.user + "/" + c.password);
        EXPECT_EQ(RemoteLogin(c.user, c.password), c.result);
    }
    // Text that is not UTF-8 cannot be sent: nothing goes out, the result is empty.
    EXPECT_EQ(RemoteLogin("al\xFFice", "secret"), "");
}

TEST_F(LoginService, GuestLoginKeepAliveAndLogout) {
    std::string key = AnonymousLogin();
    // rfind from position 0 succeeds only at the start, so this checks that the key has the
    // prefix.
    ASSERT_EQ(key.rfind("GUEST-", 0), 0u) << key;
    EXPECT_EQ(Last().call, "anonymousLogin()");
    int32_t id = GetUserByAuthKey(key);
    // The double maps a guest key to 1000 plus its number: for example, "GUEST-3" gives 1003.
    // substr(6) skips the six characters of "GUEST-".
    EXPECT_EQ(id, 1000 + std::stoi(key.substr(6)));
    // Fetching /interop/last does not replace the recorded call, so Last() can be called
    // repeatedly and still see the same service call.
    EXPECT_EQ(Last().path, "/svc/query");
    EXPECT_EQ(Last().call, "getUserByAuthKey(S'" + key + "',)");
    EXPECT_EQ(RequestAuthKey(key), key);
    EXPECT_EQ(Last().call, "authKey(S'" + key + "',)");
    AnonymousLogout(id);
    EXPECT_EQ(Last().call, "anonymousLogout(I" + std::to_string(id) + ",)");
    // The double lists the ids it has seen logged out, and the logged-out id must appear among
    // them.
    EXPECT_NE(Get("/interop/loggedout").find(std::to_string(id)), std::string::npos);

    EXPECT_EQ(GetUserByAuthKey("KEY-alice"), 101);
    // Only the low 32 bits of the Long count.
    EXPECT_EQ(GetUserByAuthKey("HIGH"), 5);
    EXPECT_EQ(GetUserByAuthKey("no such key"), -1);
    // A null answer is no text.
    EXPECT_EQ(RequestAuthKey("no such key"), "");
}

TEST_F(LoginService, EveryFailureGivesTheEmptyResult) {
    const char* switches[] = {
        "?mode=fault", "?mode=wrongtype", "?mode=truncated", "?mode=garbage", "?mode=empty",
        "?status=404", "?status=500", "?mode=fault&status=500",
    };
    for (const char* s : switches) {
        SCOPED_TRACE(s);
        // The same switch is appended to both paths, so the login calls and the query call all
        // meet the same misbehaviour.
        WriteSettings(std::string("/svc/login") + s, std::string("/svc/query") + s);
        EXPECT_EQ(RemoteLogin("alice", "secret"), "");
        EXPECT_EQ(AnonymousLogin(), "");
        EXPECT_EQ(RequestAuthKey("KEY-alice"), "");
        EXPECT_EQ(GetUserByAuthKey("KEY-alice"), -1);
        AnonymousLogout(7);  // returns whatever comes back
    }
    // Nobody listening, and no address at all.
    WriteSettings("/svc/login", "/svc/query", "127.0.0.1:1");
    // Nothing listens on port 1, so the connection itself fails.
    EXPECT_EQ(RemoteLogin("alice", "secret"), "");
    WriteSettings("/svc/login", "/svc/query", "");
    EXPECT_EQ(RemoteLogin("alice", "secret"), "");
    EXPECT_EQ(GetUserByAuthKey("KEY-alice"), -1);
}

TEST_F(LoginService, SettingsAreReadAtEveryCall) {
    // Without QueryObject the query goes to the host's root; the login calls are not affected.
    WriteSettings("/svc/login", "");
    // With no QueryObject line, the double records the query at "/".
    EXPECT_EQ(GetUserByAuthKey("KEY-alice"), 101);
    EXPECT_EQ(Last().path, "/");
    EXPECT_EQ(RemoteLogin("alice", "secret"), "KEY-alice");
    EXPECT_EQ(Last().path, "/svc/login");
    WriteSettings("/other/login?x=1", "");
    EXPECT_EQ(RemoteLogin("alice", "secret"), "KEY-alice");
    // The query string of LoginObject is sent as part of the request path.
    EXPECT_EQ(Last().path, "/other/login?x=1");
}

TEST_F(LoginService, HessianCallOutcomes) {
    String abc("KEY-alice");
    struct Case {
        std::string path;
        std::string result;  // Describe() of the value, or the error text
    };
    // The row with a 404 and garbage gives "none" rather than the garbage parse error, so the
    // status is judged before the body is read.
    const Case cases[] = {
        {"/svc/query", "L101"},
        {"/svc/query?mode=fault", "f(ServiceException|switched to fault)"},
        {"/svc/query?mode=wrongtype", "I5"},
        {"/svc/query?mode=truncated", "string_input_stream::read(): read past end of stream"},
        {"/svc/query?mode=garbage", "expected hessian reply at <"},
        {"/svc/query?mode=empty", "none"},
        {"/svc/query?status=500", "none"},
        {"/svc/query?status=404&mode=garbage", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string got;
        try {
            // Failures that surface as io_exception are compared by their message text. Outcomes
            // that come back as values are compared by their Describe() text.
            got = Describe(HessianCall(HessianProxy(Host(), c.path), "getUserByAuthKey", {&abc}).get());
        } catch (const io_exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result);
    }
    // A method the service does not have comes back as its fault.
    auto fault = HessianCall(HessianProxy(Host(), "/svc/login"), "noSuchMethod", {});
    // A missing method comes back as a fault value, not as an exception.
    EXPECT_EQ(Describe(fault.get()), "f(NoSuchMethodException|no method noSuchMethod)");
}

TEST_F(LoginService, ASlowAnswerIsAbandonedAfterTheTimeOut) {
    HessianProxy proxy(Host(), "/svc/login?mode=slow&delay=60000");
    // The 500 limit is far below the double's delay of 60000. The call therefore returns nullptr,
    // and the check below shows it returned long before the delay ended.
    proxy.totalTimeoutMs = 500;
    String key("KEY-alice");
    auto start = Clock::now();
    EXPECT_EQ(HessianCall(proxy, "authKey", {&key}), nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // A slow answer within the time-out still counts.
    HessianProxy patient(Host(), "/svc/login?mode=slow&delay=200");
    // A delay of 200 lies within the proxy's default limit.
    EXPECT_EQ(Describe(HessianCall(patient, "authKey", {&key}).get()), "S'KEY-alice'");
}

TEST_F(LoginService, ACallInProgressIsCancelledFromAnotherThread) {
    // With QueryObject empty, RequestAuthKey goes to the slow login path, and that path would hold
    // the call for 60000.
    WriteSettings("/svc/login?mode=slow&delay=60000", "");
    tav::HttpCancel cancel;
    std::atomic<bool> started{false};
    // "unset" shows whether the thread ever assigned a result, because a cancelled call gives the
    // empty string.
    std::string result = "unset";
    std::thread keepAlive([&] {
        started = true;
        result = RequestAuthKey("KEY-alice", &cancel);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    cancel.Cancel();
    keepAlive.join();
    EXPECT_EQ(result, "");
    // The measurement starts at Cancel, so it bounds how quickly the in-flight call gives up, not
    // how long the request had already waited.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

// hessian.js reads what our writer writes.
TEST(HessianInterop, HessianJsDecodesOurCalls) {
    std::string bin(70000, '\0');
    // Byte values run from 0 to 250 and repeat across all 70000 bytes.
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i % 251);
    auto inner = std::make_unique<Map>();
    inner->Insert("z", std::make_unique<Integer>(1));
    inner->Insert("a", std::make_unique<String>("\xE4\xB8\xAD"));
    auto list = std::make_unique<List>();
    // Add returns the list, so the three elements can be chained in order.
    list->Add(std::make_unique<Long>(-5)).Add(std::move(inner)).Add(std::make_unique<Null>());

    std::vector<std::unique_ptr<Object>> values;
    values.push_back(std::make_unique<Integer>(-1));
    values.push_back(std::make_unique<Integer>(INT32_MIN));
    // The shift is done on a 64-bit value, because 1 << 40 would overflow an int.
    values.push_back(std::make_unique<Long>(int64_t{1} << 40));
    values.push_back(std::make_unique<Long>(-4294967296));
    values.push_back(std::make_unique<Double>(1.5));
    values.push_back(std::make_unique<Double>(-0.25));
    values.push_back(std::make_unique<Boolean>(true));
    values.push_back(std::make_unique<Boolean>(false));
    values.push_back(std::make_unique<Null>());
    values.push_back(std::make_unique<Date>(1700000000123));
    values.push_back(std::make_unique<String>(""));
    values.push_back(std::make_unique<String>("Zo\xC3\xA9" "1"));
    values.push_back(std::make_unique<String>("\xE4\xB8\xAD\xE6\x96\x87"));
    values.push_back(std::make_unique<String>("a\xF0\x9F\x98\x80" "b"));
    values.push_back(std::make_unique<String>(std::string(65535, 'w')));
    values.push_back(std::make_unique<Binary>(""));
    values.push_back(std::make_unique<Binary>(bin));
    values.push_back(std::move(list));

    // The call is built by hand: start_call, then each argument, then the terminating 'z'. The
    // expected text repeats the double's format, with each Describe() result followed by a comma.
    std::string call;
    std::string expected = "check(";
    hessian::hessian_output out;
    out.start_call(call, "check");
    for (const auto& v : values) {
        out.write_object(call, v.get());
        expected += Describe(v.get()) + ",";
    }
    call.push_back('z');
    expected += ")";

    tav::HttpRequest request;
    request.method = tav::HttpMethod::Post;
    request.url = "http://" + Host() + "/interop/decode";
    request.body = call;
    request.proxy = "";
    // The double decodes the body with hessian.js and answers with its own description of the
    // call, which must match the description built here.
    auto response = tav::HttpExecute(request);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, expected);
}

// Our reader reads what hessian.js writes, through the whole transport.
TEST(HessianInterop, WeReadRepliesOfHessianJs) {
    struct Case {
        std::string name;
        std::string result;  // Describe() of the value, or the error text
    };
    const Case cases[] = {
        {"map", "{a=S'x',b=I1,c=[T,F,],}"},
        {"typedmap", "{id=L7,name=S'\xE4\xB8\xAD\xE6\x96\x87',}"},
        {"list", "[I1,S'two',N,D2.5,]"},
        {"refs", "[{s=S'shared',},R,]"},
        {"binary", "B70000:0001020304050607"},
        {"string32768", "S32768'yyyyyyyyyy...'"},
        // Strings above 32768 characters come in chunks, which this reader refuses.
        {"longstring", "hessian_input::readObject(): tag s cannot be handled"},
        // The emoji arrives as two surrogate sequences, kept as read.
        {"emoji", "S'a\xED\xA0\xBD\xED\xB8\x80\xC3\xA9\xE4\xB8\xAD'"},
        {"double", "D-1.25"},
        {"long", "L-4294967296"},
        {"int", "I-7"},
        {"date", "d1700000000123"},
        {"null", "N"},
        {"fault", "f(ERR42|bad key)"},
        {"nested", "{bin=B2:6869,list=[{k=[I1,[I2,[I3,],],],},],when=d5,}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        try {
            // Each case asks the double for a canned reply written by hessian.js. The reply then
            // passes through the same HessianCall path the service uses.
            got = Describe(HessianCall(HessianProxy(Host(), "/interop/reply/" + c.name), "reply", {}).get());
        } catch (const io_exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result);
    }
    auto emoji = HessianCall(HessianProxy(Host(), "/interop/reply/emoji"), "reply", {});
    // The type is checked first, so the static_cast below only ever sees a String.
    ASSERT_NE(dynamic_cast<String*>(emoji.get()), nullptr);
    // HessianStringToText joins the two three-byte surrogate sequences into one four-byte UTF-8
    // character, and leaves the rest of the text unchanged.
    EXPECT_EQ(hessian::HessianStringToText(*static_cast<String*>(emoji.get())),
              "a\xF0\x9F\x98\x80\xC3\xA9\xE4\xB8\xAD");
}

TEST(HessianInterop, EveryPrefixOfTheirRepliesThrows) {
    for (const char* name : {"map", "typedmap", "list", "refs", "emoji", "double", "long", "int", "date", "null",
                             "fault", "nested"}) {
        SCOPED_TRACE(name);
        // The full reply is fetched raw over HTTP, without the Hessian layer.
        std::string full = Get(std::string("/interop/reply/") + name);
        ASSERT_FALSE(full.empty());
        // Every strict prefix, from zero bytes up to one byte short of the whole reply, must fail
        // with io_exception somewhere in its three reading steps. No prefix may parse as a
        // complete reply.
        for (size_t n = 0; n < full.size(); ++n) {
            hessian::hessian_input in(new hessian::string_input_stream(full.substr(0, n)));
            EXPECT_THROW(
                {
                    in.startReply();
                    auto value = in.readObject(in.read());
                    in.completeReply();
                },
                io_exception)
                << "prefix of " << n << " bytes";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new LoginServiceDouble);
    return RUN_ALL_TESTS();
}
