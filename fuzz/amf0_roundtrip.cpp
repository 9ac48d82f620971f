// AMF0 values as a peer sends them: read every value of the input; each value that reads is
// written back, and what was written reads again as the same tree and writes the same bytes.
// Arrays are the one known change: a strict array's elements are read under index keys
// ("__index__value__0"), and the writer sends every array as an ECMA array keyed "0", "1", ...
// AMF3 values behind the switch marker change type once (integers become numbers), and a
// peer's own key that starts with the index prefix is taken for an index key, so for those
// inputs the tree must be stable from the first rewrite on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/rtmp/AMF0Serializer.h"
#include "client/rtmp/IOCPBuffer.h"
#include "fuzz/FuzzCheck.h"

using namespace vela_rtmp;

namespace {

// The tree as text, with strict-array index keys named as the ECMA array names them.
std::string Tree(const Variant& value) {
    std::string xml = value.ToXML();
    static const std::string kIndex = std::string("name=\"") + kIndexKeyPrefix;
    for (size_t at = xml.find(kIndex); at != std::string::npos; at = xml.find(kIndex, at))
        xml.erase(at + 6, kIndex.size() - 6);
    return xml;
}

std::vector<uint8_t> Bytes(const CIOCPBuffer& buffer) {
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Used());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kIOCPBufferSize) return 0;  // one I/O buffer holds the body
    auto in = std::make_unique<CIOCPBuffer>();
    auto out = std::make_unique<CIOCPBuffer>();
    auto again = std::make_unique<CIOCPBuffer>();
    in->AddData(data, static_cast<uint32_t>(size));
    AMF0Serializer amf0;
    const bool hasSwitch = std::memchr(data, 0x11, size) != nullptr;  // may hold AMF3 values
    const bool hasIndexKey = std::string_view(reinterpret_cast<const char*>(data), size).find(kIndexKeyPrefix) !=
                             std::string_view::npos;
    while (in->Unread() > 0) {
        Variant value;
        if (!amf0.Read(*in, value)) break;
        out->Clear();
        if (!amf0.Write(*out, value)) continue;  // a tree the writer refuses (too large, ...)
        Variant back;
        FUZZ_CHECK(amf0.Read(*out, back), "a written value reads back");
        FUZZ_CHECK(out->Unread() == 0, "the whole written value is read");
        again->Clear();
        FUZZ_CHECK(amf0.Write(*again, back), "the value read back writes");
        if (!hasSwitch && !hasIndexKey) {
            FUZZ_CHECK(Tree(back) == Tree(value), "the value read back is the same tree");
            FUZZ_CHECK(Bytes(*again) == Bytes(*out), "the value read back writes the same bytes");
        }
        Variant third;
        FUZZ_CHECK(amf0.Read(*again, third) && Tree(third) == Tree(back), "the tree is stable after one rewrite");
        out->Clear();
        FUZZ_CHECK(amf0.Write(*out, third) && Bytes(*out) == Bytes(*again), "the bytes are stable after one rewrite");
    }
    return 0;
}
