/*
 * Parses a Hessian 1.0 reply pulled byte by byte from an owned input_stream. The caller reads in
 * order: startReply, then a value's tag through read, then readObject with that tag, then
 * completeReply. readObject dispatches on the tag to the typed readers, which build wrapper
 * objects; readList and readMap call readObject again for each element, and DepthGuard counts that
 * nesting in the shared depth_ so it cannot go past kMaxDepth. Any unexpected tag, bad encoding or
 * early end throws io_exception, and whatever was built so far is freed by its unique_ptr owners.
 */
#include "client/hessian/hessian_input.h"

#include <bit>

#include "client/hessian/exceptions.h"
#include "common/ByteOrder.h"

namespace hessian {

using exceptions::io_exception;
using namespace wrappers;

namespace {

// Counts the nesting of containers for the time one is being read.
class DepthGuard {
public:
    // The count is undone before throwing because a destructor never runs for a constructor that
    // throws; without the decrement, depth_ would stay one too high for the rest of the parse.
    explicit DepthGuard(int& depth) : depth_(depth) {
        if (++depth_ > hessian_input::kMaxDepth) {
            --depth_;
            throw io_exception("hessian_input: values nested too deep");
        }
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

}  // namespace

// The offending byte goes into the message as a character, e.g. "expected string at I" when an
// Integer tag stands where a string was wanted.
void hessian_input::expect(const char* what, int ch) {
    std::string message = "expected ";
    message += what;
    message += " at ";
    message.push_back(static_cast<char>(ch));
    throw io_exception(message);
}

// Big-endian on the wire: the bytes 0x01 0x02 give 258. Each byte comes through read, so a short
// stream throws rather than returning part of a number.
uint32_t hessian_input::read16() {
    uint8_t b[2];
    for (uint8_t& x : b) x = static_cast<uint8_t>(read());
    return tav::GetBe16(b);
}

uint32_t hessian_input::read32() {
    uint8_t b[4];
    for (uint8_t& x : b) x = static_cast<uint8_t>(read());
    return tav::GetBe32(b);
}

uint64_t hessian_input::read64() {
    uint8_t b[8];
    for (uint8_t& x : b) x = static_cast<uint8_t>(read());
    return tav::GetBe64(b);
}

void hessian_input::startReply() {
    int tag = read();
    if (tag != 'r') expect("hessian reply", tag);
    read();  // major version
    read();  // minor version
}

void hessian_input::completeReply() {
    int tag = read();
    if (tag != 'z') expect("end of reply", tag);
}

// The count is in characters, not bytes. The lead byte decides how many bytes follow: one for
// 110xxxxx, two for 1110xxxx. A continuation byte or a four-byte lead in lead position throws, so
// count 2 over C3 A9 61 reads three bytes. Following bytes are copied without checking their form.
std::string hessian_input::readUtf8(uint32_t count) {
    // Grows with the bytes actually read; the count from the wire reserves nothing.
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        int lead = read();
        out.push_back(static_cast<char>(lead));
        int more = 0;
        if (lead < 0x80) {
            more = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            more = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2;
        } else {
            throw io_exception("bad utf-8 encoding");
        }
        for (int k = 0; k < more; ++k) out.push_back(static_cast<char>(read()));
    }
    return out;
}

// The type name is read and discarded; nothing downstream sees it.
void hessian_input::readType() {
    readUtf8(read16());
}

// A null ('N') and an empty string both come back as "", so callers cannot tell them apart.
std::string hessian_input::readString(int tag) {
    if (tag == 'N') return {};
    if (tag != 'S') expect("string", tag);
    return readUtf8(read16());
}

std::string hessian_input::readXml(int tag) {
    if (tag == 'N') return {};
    if (tag != 'X') expect("xml", tag);
    return readUtf8(read16());
}

// Chunks tagged 'b' are joined until the final 'B' chunk, each with its own 16-bit length: 'b'
// with 0x8000 bytes, then 'B' with 5 bytes, gives 32773 bytes.
std::string hessian_input::readBytes(int tag) {
    if (tag == 'N') return {};
    std::string out;
    while (tag == 'b') {
        uint32_t n = read16();
        for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<char>(read()));
        tag = read();
    }
    if (tag != 'B') expect("bytes", tag);
    uint32_t n = read16();
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<char>(read()));
    return out;
}

std::vector<std::unique_ptr<Object>> hessian_input::readList(int tag) {
    std::vector<std::unique_ptr<Object>> items;
    if (tag == 'N') return items;
    if (tag != 'V') expect("list", tag);
    DepthGuard guard(depth_);
    tag = read();
    // Type ('t') and length ('l') headers may come in any order and number before the elements;
    // both are discarded.
    while (tag == 't' || tag == 'l') {
        if (tag == 't') {
            readType();
        } else {
            read32();  // the announced length; nothing is reserved from it
        }
        tag = read();
    }
    // Elements are read until the closing 'z'; each element's own tag is passed on to readObject.
    while (tag != 'z') {
        items.push_back(readObject(tag));
        tag = read();
    }
    return items;
}

Map::Entries hessian_input::readMap(int tag) {
    Map::Entries entries;
    if (tag == 'N') return entries;
    if (tag != 'M') expect("map", tag);
    DepthGuard guard(depth_);
    tag = read();
    // Type headers before the first key are discarded, as for lists.
    while (tag == 't') {
        readType();
        tag = read();
    }
    while (tag != 'z') {
        // Each key must be a string tag; 'N' gives the empty key, and any other tag throws.
        std::string key = readString(tag);
        std::unique_ptr<Object> value = readObject(read());
        // A repeated key keeps the first value.
        entries.try_emplace(std::move(key), std::move(value));
        tag = read();
    }
    return entries;
}

std::pair<std::string, std::string> hessian_input::readFault(int tag) {
    if (tag != 'f') expect("fault", tag);
    // Read by position: "code", the code, "message", the message, "detail", a map.
    std::string field[5];
    // The five strings are taken in wire order: label, code, label, message, label; the labels
    // themselves are not checked.
    for (auto& f : field) f = readString(read());
    // The detail map is read only to move past it; its contents are dropped.
    readMap(read());
    const std::string& code = field[1];
    const std::string& message = field[3];
    // A message holding ']' is split at the first one: "E42]no room" gives code "E42" and message
    // "no room". Otherwise the code field and the whole message are returned.
    size_t h = message.find(']');
    if (h != std::string::npos) return {message.substr(0, h), message.substr(h + 1)};
    return {code, message};
}

std::unique_ptr<Object> hessian_input::readObject(int tag) {
    switch (tag) {
    case 'N': return std::make_unique<Null>();
    case 'T': return std::make_unique<Boolean>(true);
    case 'F': return std::make_unique<Boolean>(false);
    // The 32-bit and 64-bit values are reinterpreted as signed, so 0xFFFFFFFF becomes -1.
    case 'I': return std::make_unique<Integer>(static_cast<int32_t>(read32()));
    case 'L': return std::make_unique<Long>(static_cast<int64_t>(read64()));
    case 'd': return std::make_unique<Date>(static_cast<int64_t>(read64()));
    // The eight bytes are the IEEE 754 bit pattern of the double, copied bit for bit.
    case 'D': return std::make_unique<Double>(std::bit_cast<double>(read64()));
    case 'S': return std::make_unique<String>(readString(tag));
    case 'X': return std::make_unique<Xml>(readXml(tag));
    case 'B':
    case 'b': return std::make_unique<Binary>(readBytes(tag));
    case 'V': return std::make_unique<List>(readList(tag));
    case 'M': return std::make_unique<Map>(readMap(tag));
    // The reference number is read so the stream stays in step, but the Ref object points at
    // nothing.
    case 'R':
        read32();  // the reference number is not resolved
        return std::make_unique<Ref>();
    case 'f': {
        auto [code, message] = readFault(tag);
        return std::make_unique<Fault>(std::move(code), std::move(message));
    }
    default: {
        std::string message = "hessian_input::readObject(): tag ";
        message.push_back(static_cast<char>(tag));
        message += " cannot be handled";
        throw io_exception(message);
    }
    }
}

}  // namespace hessian
