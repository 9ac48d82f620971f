#include "client/service/HttpPostConnection.h"

#include "platform/Http.h"

namespace {
// A login reply is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxReplyBytes = 1u << 20;
}  // namespace

std::string HttpPostBinary(HttpPostConnection& connection, const std::string& path, const std::string& body,
                           const std::string& agent) {
    std::string url = "http://" + connection.base + path;
    tav::HttpUrlParts parts;
    if (!tav::HttpSplitUrl(url, &parts)) return {};
    connection.server = parts.host;
    connection.object = parts.object;
    connection.port = parts.port;

    tav::HttpRequest request;
    request.method = tav::HttpMethod::Post;
    request.url = url;
    request.headers = {"Accept: */*", "Content-Type: application/binary"};
    request.body = body;
    request.userAgent = agent;
    request.connectTimeoutMs = connection.connectTimeoutMs;
    request.totalTimeoutMs = connection.totalTimeoutMs;
    request.maxReplyBytes = kMaxReplyBytes;
    request.cancel = connection.cancel;
    tav::HttpResponse response = tav::HttpExecute(request);
    if (response.status != 200) return {};
    // A reply broken off part-way is handed on as far as it came; the reader then
    // refuses it. Time-outs, cancellation and oversized replies give nothing.
    if (response.result == tav::HttpResult::Ok || response.result == tav::HttpResult::Failed) return response.body;
    return {};
}
