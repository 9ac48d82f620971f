// Reply bodies of the login and query services, read as the Hessian proxy reads them:
// "r", the version, one value, "z". Every protocol error is an io_exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/hessian/exceptions.h"
#include "client/hessian/hessian_input.h"
#include "client/hessian/string_input_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string reply(reinterpret_cast<const char*>(data), size);
    try {
        hessian::hessian_input in(new hessian::string_input_stream(std::move(reply)));
        in.startReply();
        auto value = in.readObject(in.read());
        in.completeReply();
    } catch (const hessian::exceptions::io_exception&) {
    }
    return 0;
}
