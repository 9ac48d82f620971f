#pragma once
// The one HTTP client of the program, over libcurl: one synchronous request per call,
// explicit time-outs, an optional proxy, a cap on the reply size, no redirects unless
// asked, and cancellation from another thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tav {

struct HttpRequest;
struct HttpResponse;
HttpResponse HttpExecute(const HttpRequest& request);

// Stops requests in progress from another thread. One token may serve several
// requests at once; once cancelled it stays cancelled and new requests given it
// end at once.
class HttpCancel {
public:
    HttpCancel() = default;
    HttpCancel(const HttpCancel&) = delete;
    HttpCancel& operator=(const HttpCancel&) = delete;

    void Cancel();
    bool IsCancelled() const;

private:
    friend HttpResponse HttpExecute(const HttpRequest& request);
    // False when already cancelled.
    bool Attach(void* multi);
    void Detach(void* multi);

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<void*> waiting_;
};

enum class HttpMethod { Get, Post };

// The head of the final response (after redirects), before any byte of its body.
struct HttpHead {
    int status = 0;
    int64_t contentLength = -1;  // -1 when the answer names none
    std::string contentRange;    // the Content-Range value, empty when absent
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    // "http://host[:port]/path?query" (or https).
    std::string url;
    // Exact header lines ("Name: value"), sent in this order; they replace libcurl's
    // defaults of the same name. No "Expect: 100-continue" is sent unless given here.
    std::vector<std::string> headers;
    // The body of a POST, sent as it is.
    std::string body;
    std::string userAgent;
    // Unset: the system's proxy settings (http_proxy, https_proxy, no_proxy).
    // Empty: no proxy. Otherwise the proxy, "host:port" or "http://host:port".
    std::optional<std::string> proxy;
    int connectTimeoutMs = 10000;
    // The whole exchange, connect included; 0 means no limit.
    int totalTimeoutMs = 60000;
    // A longer reply body ends the request with TooLarge.
    size_t maxReplyBytes = 16u << 20;
    bool followRedirects = false;
    // Not owned; may be shared with other requests.
    HttpCancel* cancel = nullptr;

    // Streaming: onHead is called once for the final response, before any body byte
    // (also for an empty body); false ends the call (Cancelled). With onBody set the body
    // goes there as it arrives instead of into the response (and maxReplyBytes does not
    // apply); false ends the call (Cancelled).
    std::function<bool(const HttpHead& head)> onHead;
    std::function<bool(const char* data, size_t size)> onBody;
    // TimedOut when this long passes without a byte from the server; 0: no limit.
    int stallTimeoutMs = 0;
};

enum class HttpResult {
    Ok,             // an HTTP answer came, whatever its status
    BadUrl,         // the URL cannot be parsed or names another protocol
    ConnectFailed,  // name resolution or connection failed
    TimedOut,
    Cancelled,
    TooLarge,       // the reply exceeded maxReplyBytes
    Failed,         // any other failure, e.g. the connection broke mid-reply
};

struct HttpResponse {
    HttpResult result = HttpResult::Failed;
    // The HTTP status code, 0 when no answer came.
    int status = 0;
    // The body received, also the part received before a failure.
    std::string body;
    // libcurl's text for a failure, empty on success.
    std::string error;
    // The address of the final response, after redirects.
    std::string finalUrl;
};

// Runs one request and blocks until it ends, times out or is cancelled.
HttpResponse HttpExecute(const HttpRequest& request);

struct HttpUrlParts {
    std::string host;
    uint16_t port = 0;   // the scheme's default when the URL names none
    std::string object;  // path and query, "/" at least
};

// Splits an http or https URL; false when it cannot be parsed.
bool HttpSplitUrl(const std::string& url, HttpUrlParts* parts);

}  // namespace tav
