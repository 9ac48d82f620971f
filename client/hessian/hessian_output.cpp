/*
 * Serialises Hessian 1.0 calls into a caller-owned byte string. start_call writes the call header
 * and method name. write_object then writes each argument, choosing the encoding by the object's
 * type name; As confirms the object really is the matching class. Lists and maps recurse through
 * write_object. Strings go through WriteStringBody, which checks the UTF-8 and counts UTF-16 units
 * for the length field. Binary data is cut into chunks by WriteBinary. Every rejection throws
 * io_exception, and bytes appended before the throw stay in the output string.
 */
#include "client/hessian/hessian_output.h"

#include <bit>
#include <cstdint>
#include <cstdio>

#include "client/hessian/exceptions.h"
#include "common/ByteOrder.h"

namespace hessian {

namespace {

using exceptions::io_exception;

void Append(std::string& out, const uint8_t* bytes, size_t n) { out.append(reinterpret_cast<const char*>(bytes), n); }

// Only the low 16 bits of v are written; callers keep v at or below 0xFFFF.
void Put16(std::string& out, uint32_t v) {
    uint8_t b[2];
    tav::PutBe16(b, static_cast<uint16_t>(v));
    Append(out, b, 2);
}

void Put32(std::string& out, uint32_t v) {
    uint8_t b[4];
    tav::PutBe32(b, v);
    Append(out, b, 4);
}

void Put64(std::string& out, uint64_t v) {
    uint8_t b[8];
    tav::PutBe64(b, v);
    Append(out, b, 8);
}

// unit is at most 0xFFFF; for the surrogate 0xD83D this writes ED A0 BD.
void PutThreeByte(std::string& out, uint32_t unit) {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

// The 16-bit length of a Hessian string counts UTF-16 units, so the text is checked
// as UTF-8 and counted per unit; a character above U+FFFF travels as two three-byte
// surrogate sequences, as Java readers expect.
void WriteStringBody(std::string& out, std::string_view text) {
    // The body is built apart from out because the unit count, which goes before it, is known only
    // after the whole text has been scanned.
    std::string body;
    uint32_t units = 0;
    auto bad = [] { throw io_exception("hessian_output: text is not valid utf-8"); };
    auto byte = [&](size_t i) -> uint32_t {
        // A sequence cut off by the end of the text throws here instead of reading past it.
        if (i >= text.size()) bad();
        return static_cast<unsigned char>(text[i]);
    };
    auto cont = [&](size_t i) -> uint32_t {
        uint32_t b = byte(i);
        if ((b & 0xC0) != 0x80) bad();
        return b & 0x3F;
    };
    size_t i = 0;
    while (i < text.size()) {
        uint32_t b = byte(i);
        if (b < 0x80) {
            body.push_back(static_cast<char>(b));
            i += 1;
        } else if (b >= 0xC2 && b < 0xE0) {
            cont(i + 1);
            body.append(text.substr(i, 2));
            i += 2;
        } else if (b >= 0xE0 && b < 0xF0) {
            uint32_t cp = ((b & 0x0F) << 12) | (cont(i + 1) << 6) | cont(i + 2);
            // Overlong three-byte forms and encoded surrogates (U+D800 to U+DFFF) are refused, so
            // every surrogate in the output comes from the four-byte branch below.
            if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) bad();
            body.append(text.substr(i, 3));
            i += 3;
        } else if (b >= 0xF0 && b < 0xF5) {
            // Example: U+1F600 becomes 0xF600 after the subtraction, giving high 0xD83D and low
            // 0xDE00, which count as two units and take six bytes of body.
            uint32_t cp = ((b & 0x07) << 18) | (cont(i + 1) << 12) | (cont(i + 2) << 6) | cont(i + 3);
            if (cp < 0x10000 || cp > 0x10FFFF) bad();
            cp -= 0x10000;
            PutThreeByte(body, 0xD800 + (cp >> 10));
            PutThreeByte(body, 0xDC00 + (cp & 0x3FF));
            units += 1;  // and one more below
            i += 4;
        } else {
            bad();
        }
        units += 1;
        // The check runs after each character, so the 16-bit length field can never wrap.
        if (units > 0xFFFF) throw io_exception("hessian_output: text longer than 65535 characters");
    }
    Put16(out, units);
    out += body;
}

void WriteBinary(std::string& out, const std::string& bytes) {
    constexpr size_t kPiece = 0x8000;
    size_t pos = 0;
    // The test is strictly greater, so exactly 0x8000 bytes go into a single 'B' chunk. 70000
    // bytes give two 'b' chunks of 32768 and a 'B' chunk of 4464. An empty value is still written,
    // as 'B' with length 0.
    while (bytes.size() - pos > kPiece) {
        out.push_back('b');
        Put16(out, kPiece);
        out.append(bytes, pos, kPiece);
        pos += kPiece;
    }
    out.push_back('B');
    Put16(out, static_cast<uint32_t>(bytes.size() - pos));
    out.append(bytes, pos, std::string::npos);
}

template <class T>
const T& As(const wrappers::Object* value) {
    // The type name is checked as well as the class, so an object whose name does not match its
    // class throws instead of being read as the wrong type.
    auto* typed = dynamic_cast<const T*>(value);
    if (!typed)
        throw io_exception("hessian_output::write_object(): come on, really, what kind of Object is " +
                           value->GetType());
    return *typed;
}

}  // namespace

// The method length is counted in bytes, not UTF-16 units, unlike string values.
void hessian_output::start_call(std::string& out, std::string_view method) {
    if (method.size() > 0xFFFF) throw io_exception("hessian_output::start_call(): method name too long");
    out += "c";
    out.push_back(1);
    out.push_back(0);
    out.push_back('m');
    Put16(out, static_cast<uint32_t>(method.size()));
    out += method;
}

void hessian_output::write_ref(std::string& out) {
    std::fprintf(stderr, "write_ref not implemented properly\n");
    out.push_back('N');
}

// Dispatch is by type name, so a Date is written with 'd' and an Xml with 'X', even though they
// derive from Long and String.
void hessian_output::write_object(std::string& out, const wrappers::Object* value) {
    using namespace wrappers;
    if (!value) throw io_exception("hessian_output::write_object(): null object");
    const std::string& type = value->GetType();
    if (type == "Binary") {
        WriteBinary(out, As<Binary>(value).GetValue());
    } else if (type == "Boolean") {
        out.push_back(As<Boolean>(value).GetValue() ? 'T' : 'F');
    } else if (type == "Date") {
        out.push_back('d');
        Put64(out, static_cast<uint64_t>(As<Date>(value).GetValue()));
    } else if (type == "Double") {
        out.push_back('D');
        Put64(out, std::bit_cast<uint64_t>(As<Double>(value).GetValue()));
    } else if (type == "Integer") {
        out.push_back('I');
        Put32(out, static_cast<uint32_t>(As<Integer>(value).GetValue()));
    } else if (type == "List") {
        out.push_back('V');
        for (const Object* item : As<List>(value).GetValue()) write_object(out, item);
        out.push_back('z');
    } else if (type == "Long") {
        out.push_back('L');
        Put64(out, static_cast<uint64_t>(As<Long>(value).GetValue()));
    } else if (type == "Map") {
        out.push_back('M');
        // Keys go out in the map's byte order, each written as a string value.
        for (const auto& [key, item] : As<Map>(value).GetValue()) {
            out.push_back('S');
            WriteStringBody(out, key);
            write_object(out, item);
        }
        out.push_back('z');
    } else if (type == "Null") {
        out.push_back('N');
    } else if (type == "Ref" || type == "Remote") {
        write_ref(out);
    } else if (type == "String") {
        out.push_back('S');
        WriteStringBody(out, As<String>(value).GetValue());
    } else if (type == "Xml") {
        out.push_back('X');
        WriteStringBody(out, As<Xml>(value).GetValue());
    } else {
        std::fprintf(stderr, "write_object: object is of unknown type %s\n", type.c_str());
        throw io_exception("hessian_output::write_object(): come on, really, what kind of Object is " + type);
    }
}

}  // namespace hessian
