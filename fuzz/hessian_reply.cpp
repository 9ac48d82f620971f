// Reply bodies of the login and query services, read as the Hessian proxy reads them:
// "r", the version, one value, "z". Every protocol error is an io_exception.
// Promise: a value that reads and can be written is written again to the same bytes after
// reading those back (write, read, write is a fixed point), and the bytes read back are whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/hessian/exceptions.h"
#include "client/hessian/hessian_input.h"
#include "client/hessian/hessian_output.h"
#include "client/hessian/string_input_stream.h"
#include "fuzz/FuzzCheck.h"

namespace {

// The value of a reply body; io_exception when it does not read.
std::unique_ptr<hessian::wrappers::Object> ReadReply(std::string reply, bool* whole) {
    auto* stream = new hessian::string_input_stream(std::move(reply));
    hessian::hessian_input in(stream);
    in.startReply();
    auto value = in.readObject(in.read());
    in.completeReply();
    *whole = stream->eof();
    return value;
}

std::string WriteReply(const hessian::wrappers::Object* value) {
    std::string out = "r";
    out.push_back(1);
    out.push_back(0);
    hessian::hessian_output().write_object(out, value);
    out.push_back('z');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool whole = false;
    std::string written;
    try {
        auto value = ReadReply(std::string(reinterpret_cast<const char*>(data), size), &whole);
        written = WriteReply(value.get());
    } catch (const hessian::exceptions::io_exception&) {
        return 0;  // refused, or a value (fault, text the writer refuses) that is only ever read
    }
    try {
        auto back = ReadReply(written, &whole);
        FUZZ_CHECK(whole, "a written reply is read to its last byte");
        FUZZ_CHECK(WriteReply(back.get()) == written, "a written reply reads back to the same value");
    } catch (const hessian::exceptions::io_exception&) {
        FUZZ_CHECK(false, "a written reply reads back");
    }
    return 0;
}
