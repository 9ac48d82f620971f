/*
 * Performs one blocking Hessian call: the arguments are serialised after the call header into a
 * byte string, posted over a connection built for this call from the proxy's host, timeouts and
 * cancel token, and the reply is parsed back into one object.
 */
#include "client/service/HessianProxy.h"

#include "client/service/HttpPostConnection.h"
#include "client/hessian/hessian_input.h"
#include "client/hessian/hessian_output.h"
#include "client/hessian/string_input_stream.h"

std::unique_ptr<hessian::wrappers::Object> HessianCall(const HessianProxy& proxy, std::string_view method,
                                                       const std::vector<const hessian::wrappers::Object*>& args) {
    HttpPostConnection connection(proxy.host);
    connection.connectTimeoutMs = proxy.connectTimeoutMs;
    connection.totalTimeoutMs = proxy.totalTimeoutMs;
    connection.cancel = proxy.cancel;

    std::string call;
    hessian::hessian_output out;
    out.start_call(call, method);
    for (const auto* arg : args) out.write_object(call, arg);
    // The 'z' tag closes the call after the last argument.
    call.push_back('z');

    std::string reply = HttpPostBinary(connection, proxy.path, call, "hessian cpp");
    if (reply.empty()) return nullptr;

    hessian::hessian_input in(new hessian::string_input_stream(std::move(reply)));
    in.startReply();
    auto value = in.readObject(in.read());
    in.completeReply();
    return value;
}
