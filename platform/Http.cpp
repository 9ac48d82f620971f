/*
 * Runs synchronous HTTP requests on libcurl's multi interface, so that the calling thread can
 * notice cancellation and silence while a transfer is in progress. HttpExecute builds an easy
 * handle, gives the header and write callbacks a Sink they share with its polling loop, and
 * alternates curl_multi_perform with curl_multi_poll until the transfer finishes, the token is
 * cancelled or the stall limit passes. The flags the callbacks leave in the Sink decide the
 * reported HttpResult ahead of libcurl's own code. HttpCancel joins the loop through Attach and
 * Detach, which register the multi handle that Cancel wakes. HttpSplitUrl uses libcurl's URL
 * parser on its own.
 */
#include "platform/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tav {

void HttpCancel::Cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Wakes every request blocked in curl_multi_poll; it then sees the flag.
    for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

bool HttpCancel::IsCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// Checking the flag and registering under one lock means a request either sees the cancellation
// here or is in waiting_ when Cancel runs, so no request can miss it.
bool HttpCancel::Attach(void* multi) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    waiting_.push_back(multi);
    return true;
}

// Called before the multi handle is freed, so a later Cancel never wakes a destroyed handle.
void HttpCancel::Detach(void* multi) {
    std::lock_guard lock(mutex_);
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), multi), waiting_.end());
}

namespace {

constexpr long kStreamReadBytes = 256 * 1024;

void GlobalInit() {
    static std::once_flag once;
    // libcurl's global setup must happen once before any handle is created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state shared by the callbacks and HttpExecute; the flags record why a callback
// refused data, since libcurl reports every refusal only as a write error.
struct Sink {
    std::string* body = nullptr;
    size_t max = 0;
    const HttpRequest* request = nullptr;
    CURL* easy = nullptr;
    bool tooLarge = false;
    bool stopped = false;   // a callback of the caller ended the call
    bool headDone = false;
    std::string contentRange;  // of the response being received
    std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
};

bool DeliverHead(Sink* sink) {
    // headDone makes the head go out once, whether from the first body chunk or after a transfer
    // without body.
    if (sink->headDone) return true;
    sink->headDone = true;
    if (!sink->request->onHead) return true;
    HttpHead head;
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    curl_off_t length = -1;
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head.contentLength = length;
    head.contentRange = sink->contentRange;
    if (sink->request->onHead(head)) return true;
    sink->stopped = true;
    return false;
}

// libcurl calls this once per header line; returning n tells it the whole line was taken.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    sink->lastByte = std::chrono::steady_clock::now();
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // Each status line starts a new response, so a Content-Range of an interim or redirect
        // response is not reported with the final one.
        sink->contentRange.clear();  // a new response (interim or redirect before it)
    } else if (line.size() > 14 && strncasecmp(line.c_str(), "Content-Range:", 14) == 0) {
        std::string value = line.substr(14);
        size_t b = value.find_first_not_of(" \t");
        size_t e = value.find_last_not_of(" \t\r\n");
        // "Content-Range: bytes 0-99/200\r\n" keeps "bytes 0-99/200"; a value of blanks only
        // becomes empty.
        sink->contentRange = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    }
    return n;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    sink->lastByte = std::chrono::steady_clock::now();
    // Returning a count other than n makes libcurl abort the transfer with a write error.
    if (!DeliverHead(sink)) return 0;
    if (sink->request->onBody) {
        // Chunks of zero bytes are not passed to onBody.
        if (n > 0 && !sink->request->onBody(data, n)) {
            sink->stopped = true;
            return 0;
        }
        return n;
    }
    // The cap counts bytes already stored: with max 10, 8 bytes held and a chunk of 4, 12 exceeds
    // 10 and the transfer stops, the 8 bytes staying in the body.
    if (sink->body->size() + n > sink->max) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, n);
    return n;
}

// The name must be followed by the end, ':' or ';' (libcurl's form for a header sent with an empty
// value), so "Expect-Foo: x" does not count as "Expect".
bool HasHeader(const std::vector<std::string>& headers, const char* name) {
    size_t len = std::strlen(name);
    for (const auto& h : headers) {
        if (h.size() >= len && strncasecmp(h.c_str(), name, len) == 0 &&
            (h.size() == len || h[len] == ':' || h[len] == ';'))
            return true;
    }
    return false;
}

// Codes not listed, including the write error left by a refused chunk, become Failed.
HttpResult Classify(CURLcode code) {
    switch (code) {
    case CURLE_OK: return HttpResult::Ok;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpResult::BadUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpResult::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT: return HttpResult::TimedOut;
    default: return HttpResult::Failed;
    }
}

}  // namespace

HttpResponse HttpExecute(const HttpRequest& request) {
    GlobalInit();
    HttpResponse response;
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    // The response keeps its default result Failed.
    if (!easy || !multi) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        response.error = "out of memory";
        return response;
    }

    // Zeroed so that an empty first byte later shows that libcurl wrote no text.
    char errorText[CURL_ERROR_SIZE] = {};
    Sink sink;
    sink.body = &response.body;
    sink.max = request.maxReplyBytes;
    sink.request = &request;
    sink.easy = easy;
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    // An "Expect:" line with no value stops libcurl from adding "Expect: 100-continue" to a POST.
    if (!HasHeader(request.headers, "Expect")) headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Both the first address and any redirect target are limited to http and https.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded program
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    // A streamed body is usually a large file: fewer, larger reads, as the curl program does.
    if (request.onBody) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamReadBytes);
    if (!request.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request.userAgent.c_str());
    if (request.proxy) curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy->c_str());
    if (request.method == HttpMethod::Post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes; request.body outlives the transfer because the caller
        // keeps the request for the whole call.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    curl_multi_add_handle(multi, easy);
    // A token cancelled before the request starts skips the loop entirely and ends as Cancelled.
    bool cancelled = request.cancel && !request.cancel->Attach(multi);
    CURLcode code = CURLE_OK;
    bool done = false;
    bool stalled = false;
    while (!cancelled && !done) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            // A multi-level failure has no easy code of its own; this one maps to Failed, with the
            // multi error as its text.
            code = CURLE_FAILED_INIT;
            std::snprintf(errorText, sizeof errorText, "%s", curl_multi_strerror(mc));
            break;
        }
        int queued = 0;
        // The queue is drained in full; only a DONE message for this single easy handle ends the
        // loop.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (request.cancel && request.cancel->IsCancelled()) {
            cancelled = true;
            break;
        }
        int waitMs = 1000;
        if (request.stallTimeoutMs > 0) {
            auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               sink.lastByte).count();
            if (quiet >= request.stallTimeoutMs) {
                stalled = true;
                break;
            }
            // The wait is shortened to the time left before the stall limit: with 300 ms allowed
            // and 120 ms of silence it polls for 180 ms, so the stall is noticed on time.
            waitMs = static_cast<int>(std::min<long long>(waitMs, request.stallTimeoutMs - quiet));
        }
        // Returns on activity, on libcurl's own time-outs, or on a wake-up from Cancel.
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // Detached before the handles are cleaned up, so Cancel can no longer reach this multi handle.
    if (request.cancel) request.cancel->Detach(multi);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* finalUrl = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &finalUrl) == CURLE_OK && finalUrl) response.finalUrl = finalUrl;
    // An answer without a body still has its head delivered.
    if (done && code == CURLE_OK && status > 0 && !DeliverHead(&sink)) code = CURLE_WRITE_ERROR;
    // The order decides the result when several causes apply: a stall comes first, then a
    // cancellation or refused callback, then the size cap, and only otherwise libcurl's code.
    if (stalled) {
        response.result = HttpResult::TimedOut;
        response.error = "no data for " + std::to_string(request.stallTimeoutMs) + " ms";
    } else if (cancelled || sink.stopped) {
        response.result = HttpResult::Cancelled;
        response.error = "cancelled";
    } else if (sink.tooLarge) {
        response.result = HttpResult::TooLarge;
        response.error = "reply larger than " + std::to_string(request.maxReplyBytes) + " bytes";
    } else {
        response.result = Classify(code);
        if (code != CURLE_OK) response.error = errorText[0] ? errorText : curl_easy_strerror(code);
    }

    // The easy handle must leave the multi handle before either is freed; the header list is freed
    // last because libcurl uses it until the handle is gone.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return response;
}

bool HttpSplitUrl(const std::string& url, HttpUrlParts* parts) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    char* query = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0) &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
        // The query is optional; when absent the pointer stays null and no "?" is added.
        curl_url_get(u, CURLUPART_QUERY, &query, 0);
        long p = std::strtol(port, nullptr, 10);
        // parts is written only once the port is in 1..65535 and the host is nonempty, so a failed
        // split leaves it unchanged.
        if (p > 0 && p <= 65535 && host[0]) {
            parts->host = host;
            parts->port = static_cast<uint16_t>(p);
            parts->object = path;
            if (query) parts->object += std::string("?") + query;
            ok = true;
        }
    }
    // Each part is freed whether or not it was set, since curl_free accepts null.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
    curl_free(query);
    curl_url_cleanup(u);
    return ok;
}

}  // namespace tav
