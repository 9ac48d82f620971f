#pragma once
// One Hessian 1.0 call to a remote service object over HTTP.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/hessian/wrappers.h"

namespace tav {
class HttpCancel;
}

// The endpoint of a service object: "http://" + host + path.
struct HessianProxy {
    HessianProxy(std::string hostText, std::string pathText) : host(std::move(hostText)), path(std::move(pathText)) {}

    std::string host;  // host[:port]
    std::string path;  // absolute path, optionally with a query

    // Bounds of each call; the cancel token is not owned.
    int connectTimeoutMs = 10000;
    int totalTimeoutMs = 30000;
    tav::HttpCancel* cancel = nullptr;
};

// Calls method with the arguments (still owned by the caller). Returns the reply's
// value (a Fault for a fault reply), or null when no reply came. Throws
// hessian::exceptions::io_exception when the call cannot be written or the reply read.
std::unique_ptr<hessian::wrappers::Object> HessianCall(const HessianProxy& proxy, std::string_view method,
                                                       const std::vector<const hessian::wrappers::Object*>& args);
