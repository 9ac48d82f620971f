#pragma once
// Reads Hessian 1.0 replies. Every failure throws io_exception and abandons the reply.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/hessian/input_stream.h"
#include "client/hessian/wrappers.h"

namespace hessian {

class hessian_input {
public:
    // Containers nested deeper than this end the parse.
    static constexpr int kMaxDepth = 200;

    // Takes ownership of the stream.
    explicit hessian_input(input_stream* stream) : stream_(stream) {}
    hessian_input(const hessian_input&) = delete;
    hessian_input& operator=(const hessian_input&) = delete;

    // 'r' and the two version bytes (ignored).
    void startReply();
    // The 'z' after the value.
    void completeReply();
    // The next byte, e.g. a value's tag.
    int read() { return stream_->read(); }

    // The rest of one value whose tag has been read.
    std::unique_ptr<wrappers::Object> readObject(int tag);

    std::string readString(int tag);
    std::string readXml(int tag);
    std::string readBytes(int tag);
    std::vector<std::unique_ptr<wrappers::Object>> readList(int tag);
    wrappers::Map::Entries readMap(int tag);
    // fault_code and fault_message.
    std::pair<std::string, std::string> readFault(int tag);

private:
    [[noreturn]] static void expect(const char* what, int ch);
    uint32_t read16();
    uint32_t read32();
    uint64_t read64();
    // count characters of UTF-8, as they are on the wire.
    std::string readUtf8(uint32_t count);
    void readType();

    std::unique_ptr<input_stream> stream_;
    int depth_ = 0;
};

}  // namespace hessian
