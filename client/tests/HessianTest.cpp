/*
 * Checks the Hessian writer and reader byte for byte against hand-built frames. Written serializes
 * one value with hessian_output. ReadReply feeds bytes through a string_input_stream and reads a
 * complete reply. Describe turns the decoded tree into text, so each table case compares one
 * string. ErrorOf turns a thrown io_exception into its message, so refusals are checked by exact
 * text. The cases cover the call head, every value tag, UTF-8 limited by a 16-bit length counted
 * in UTF-16 units, chunked binary, the nesting bound, truncated input, text conversion and
 * container ownership.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/hessian/exceptions.h"
#include "client/hessian/hessian_input.h"
#include "client/hessian/hessian_output.h"
#include "client/hessian/string_input_stream.h"
#include "client/hessian/wrappers.h"
#include "client/tests/HessianDescribe.h"

using namespace hessian::wrappers;
using hessian::exceptions::io_exception;

namespace {

// Narrows each int to char, so 0xFF yields the byte 0xFF whether char is signed or not.
std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Serializes only the value, with no call head, into an empty string.
std::string Written(const Object& value) {
    std::string out;
    hessian::hessian_output().write_object(out, &value);
    return out;
}

// Values cycle through 0..250. Because 251 does not divide 32768, the bytes on either side of a
// chunk boundary differ, and a chunk split at the wrong offset produces a mismatch.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Reads a whole reply as the proxy does.
std::unique_ptr<Object> ReadReply(const std::string& bytes) {
    hessian::hessian_input in(new hessian::string_input_stream(bytes));
    // The order matters. startReply consumes the reply head and its version bytes, read() fetches
    // the tag that readObject dispatches on, and completeReply demands the closing byte.
    in.startReply();
    auto value = in.readObject(in.read());
    in.completeReply();
    return value;
}

// Returns the io_exception message thrown by f, or "no error" when f returns normally. Any other
// exception type escapes and fails the test.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const io_exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(HessianOutput, CallHead) {
    std::string out;
    hessian::hessian_output writer;
    // start_call writes only the head and the method name, with a two-byte big-endian length of 7.
    // The argument follows as a plain object, and nothing closes the call, which is why the last
    // expected byte is the one pushed by hand.
    writer.start_call(out, "authKey");
    String abc("abc");
    writer.write_object(out, &abc);
    out.push_back('z');
    EXPECT_EQ(Hex(out), Hex(Bytes({0x63, 0x01, 0x00, 0x6D, 0x00, 0x07}) + "authKey" +
                            Bytes({0x53, 0x00, 0x03, 0x61, 0x62, 0x63, 0x7A})));
}

TEST(HessianOutput, ValueBytes) {
    auto list = std::make_unique<List>();
    list->Add(std::make_unique<Integer>(1)).Add(std::make_unique<Null>());
    Map::Entries entries;
    entries["b"] = std::make_unique<Boolean>(false);
    entries["a"] = std::make_unique<String>("x");
    // One byte over 32768, so the 32769 case must split into a full first chunk and a one-byte
    // final chunk.
    std::string big = Pattern(32769);

    struct Case {
        const char* name;
        std::shared_ptr<Object> value;
        std::string bytes;
    };
    // Numbers go out big-endian: Integer -1 is four 0xFF bytes and Long -2 ends in 0xFE. String
    // lengths count UTF-16 units, not bytes. A three-byte character counts one, and a character
    // above U+FFFF counts two and becomes six bytes. Binary over 32768 bytes is sent as lowercase
    // 'b' chunks of 32768, with the last chunk under uppercase 'B'. A Ref goes out as null. Map
    // entries are written in key order, so "a" precedes "b" although it was inserted second.
    const Case cases[] = {
        {"int -1", std::make_shared<Integer>(-1), Bytes({'I', 0xFF, 0xFF, 0xFF, 0xFF})},
        {"int", std::make_shared<Integer>(0x12345678), Bytes({'I', 0x12, 0x34, 0x56, 0x78})},
        {"long 1", std::make_shared<Long>(1), Bytes({'L', 0, 0, 0, 0, 0, 0, 0, 1})},
        {"long -2", std::make_shared<Long>(-2), Bytes({'L', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {"date", std::make_shared<Date>(0x0102030405060708), Bytes({'d', 1, 2, 3, 4, 5, 6, 7, 8})},
        {"double", std::make_shared<Double>(1.5), Bytes({'D', 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
        {"true", std::make_shared<Boolean>(true), "T"},
        {"false", std::make_shared<Boolean>(false), "F"},
        {"null", std::make_shared<Null>(), "N"},
        {"ref is written as null", std::make_shared<Ref>(), "N"},
        {"ascii", std::make_shared<String>("OK"), Bytes({'S', 0, 2}) + "OK"},
        {"empty", std::make_shared<String>(""), Bytes({'S', 0, 0})},
        {"chinese", std::make_shared<String>("\xE4\xB8\xAD"), Bytes({'S', 0, 1, 0xE4, 0xB8, 0xAD})},
        {"a + chinese", std::make_shared<String>("a\xE4\xB8\xAD"), Bytes({'S', 0, 2, 'a', 0xE4, 0xB8, 0xAD})},
        // Two-byte characters count one each.
        {"Zo\xC3\xA9" "1", std::make_shared<String>("Zo\xC3\xA9" "1"),
         Bytes({'S', 0, 4, 'Z', 'o', 0xC3, 0xA9, '1'})},
        // Above U+FFFF: two surrogate sequences, counted two.
        {"emoji", std::make_shared<String>("\xF0\x9F\x98\x80"),
         Bytes({'S', 0, 2, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
        {"zero byte is a character", std::make_shared<String>(std::string("a\0b", 3)), Bytes({'S', 0, 3, 'a', 0, 'b'})},
        {"xml", std::make_shared<Xml>("<a/>"), Bytes({'X', 0, 4}) + "<a/>"},
        {"binary empty", std::make_shared<Binary>(""), Bytes({'B', 0, 0})},
        {"binary 32768", std::make_shared<Binary>(big.substr(0, 32768)), Bytes({'B', 0x80, 0}) + big.substr(0, 32768)},
        {"binary 32769", std::make_shared<Binary>(big),
         Bytes({'b', 0x80, 0}) + big.substr(0, 32768) + Bytes({'B', 0, 1}) + big.substr(32768)},
        {"list", std::shared_ptr<Object>(std::move(list)), Bytes({'V', 'I', 0, 0, 0, 1, 'N', 'z'})},
        {"map in key order", std::make_shared<Map>(std::move(entries)),
         Bytes({'M', 'S', 0, 1, 'a', 'S', 0, 1, 'x', 'S', 0, 1, 'b', 'F', 'z'})},
    };
    // SCOPED_TRACE labels any mismatch with the case name. Comparing hex strings shows exactly
    // which bytes differ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(Written(*c.value)), Hex(c.bytes));
    }
}

TEST(HessianOutput, RefusesWhatItCannotWrite) {
    const std::string unknown = "hessian_output::write_object(): come on, really, what kind of Object is ";
    // A bare Object and a Fault have no written form, and the message ends with the name GetType()
    // reports.
    EXPECT_EQ(ErrorOf([] { Written(Object()); }), unknown + "Object");
    EXPECT_EQ(ErrorOf([] { Written(Fault("a", "b")); }), unknown + "Fault");
    // Only requires that a null value throws io_exception; its message is not pinned.
    EXPECT_NE(ErrorOf([] {
                  std::string out;
                  hessian::hessian_output().write_object(out, nullptr);
              }),
              "no error");

    // Malformed UTF-8 of several kinds is refused, all with the same message: truncated, overlong,
    // encoded-surrogate and out-of-range sequences, plus bytes that never occur in UTF-8.
    const char* invalid[] = {
        "\x80", "a\xC3", "\xC3\x28", "\xC0\x80", "\xE4\xB8", "\xE0\x80\x80", "\xED\xA0\x80",
        "\xF0\x9F\x98", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(Hex(text));
        EXPECT_EQ(ErrorOf([&] { Written(String(text)); }), "hessian_output: text is not valid utf-8");
    }
    // The 16-bit length holds at most 65535 UTF-16 units.
    EXPECT_EQ(Written(String(std::string(65535, 'a'))).size(), 3u + 65535u);
    EXPECT_EQ(ErrorOf([] { Written(String(std::string(65536, 'a'))); }),
              "hessian_output: text longer than 65535 characters");
    std::string emojis;
    for (int i = 0; i < 32768; ++i) emojis += "\xF0\x9F\x98\x80";
    // 32768 such characters are 131072 bytes and only 32768 code points, but they are 65536 UTF-16
    // units, one over the limit. This shows the limit counts UTF-16 units.
    EXPECT_EQ(ErrorOf([&] { Written(String(emojis)); }), "hessian_output: text longer than 65535 characters");
}

TEST(HessianInput, Replies) {
    // Wraps a value in a reply frame: the 'r' head, version bytes 1 and 0, the value, and the
    // closing 'z'.
    auto reply = [](const std::string& value) { return Bytes({'r', 1, 0}) + value + "z"; };
    struct Case {
        const char* name;
        std::string bytes;
        std::string result;  // Describe() of the value, or the error text
    };
    // The first case uses version bytes 7 and 9 to show they are accepted as they come. High word
    // 1 and low word 5 make the long 4294967301. Binary chunks join into four bytes. A declared
    // list length, even 0x7FFFFFFF, is not used to reserve memory. A null map key becomes an empty
    // key, and a repeated key keeps its first value. 'R' decodes to a Ref placeholder rather than
    // to the earlier map. A fault message containing ']' is split at it into code and message;
    // otherwise the code and message fields are used as they are.
    const Case cases[] = {
        {"string, any version bytes", Bytes({0x72, 0x07, 0x09, 0x53, 0x00, 0x02, 0x4F, 0x4B, 0x7A}), "S'OK'"},
        {"null", reply("N"), "N"},
        {"booleans", reply("VTFz"), "[T,F,]"},
        {"int", reply(Bytes({'I', 0xFF, 0xFF, 0xFF, 0xFE})), "I-2"},
        {"long", reply(Bytes({'L', 0, 0, 0, 1, 0, 0, 0, 5})), "L4294967301"},
        {"date", reply(Bytes({'d', 0, 0, 0, 0, 0, 0, 0x03, 0xE8})), "d1000"},
        {"double", reply(Bytes({'D', 0xC0, 0x04, 0, 0, 0, 0, 0, 0})), "D-2.5"},
        {"three-byte and two-byte characters", reply(Bytes({'S', 0, 3, 0xE4, 0xB8, 0xAD, 0xC3, 0xA9, 'x'})),
         "S'\xE4\xB8\xAD\xC3\xA9x'"},
        {"xml", reply(Bytes({'X', 0, 2}) + "<a"), "X'<a'"},
        {"binary in chunks", reply(Bytes({'b', 0, 2, 1, 2, 'b', 0, 1, 3, 'B', 0, 1, 4})), "B4:01020304"},
        {"binary null", reply("N"), "N"},
        {"list with type and length", reply(Bytes({'V', 't', 0, 1, 'x', 'l', 0, 0, 0, 9, 'I', 0, 0, 0, 7, 'z'})),
         "[I7,]"},
        {"list, length from the wire reserves nothing", reply(Bytes({'V', 'l', 0x7F, 0xFF, 0xFF, 0xFF, 'z'})), "[]"},
        {"typed map", reply(Bytes({'M', 't', 0, 3, 'a', '.', 'B', 'S', 0, 1, 'k', 'I', 0, 0, 0, 1, 'z'})), "{k=I1,}"},
        {"map with null key", reply(Bytes({'M', 'N', 'T', 'z'})), "{=T,}"},
        {"map repeating a key keeps the first", reply(Bytes({'M', 'S', 0, 1, 'k', 'I', 0, 0, 0, 1, 'S', 0, 1, 'k',
                                                             'I', 0, 0, 0, 2, 'z'})),
         "{k=I1,}"},
        {"reference", reply(Bytes({'V', 'M', 'z', 'R', 0, 0, 0, 1, 'z'})), "[{},R,]"},
        {"fault with ]", reply(Bytes({'f', 'S', 0, 4}) + "code" + Bytes({'S', 0, 1}) + "C" + Bytes({'S', 0, 7}) +
                               "message" + Bytes({'S', 0, 5}) + "ab]cd" + Bytes({'S', 0, 6}) + "detail" + "Mz"),
         "f(ab|cd)"},
        {"fault without ]", reply(Bytes({'f', 'S', 0, 4}) + "code" + Bytes({'S', 0, 1}) + "C" + Bytes({'S', 0, 7}) +
                                  "message" + Bytes({'S', 0, 2}) + "mm" + Bytes({'S', 0, 6}) + "detail" + "N"),
         "f(C|mm)"},
        // Errors
        {"chunked string", reply(Bytes({'s', 0, 1, 'a', 'S', 0, 1, 'b'})),
         "hessian_input::readObject(): tag s cannot be handled"},
        {"header", reply("H"), "hessian_input::readObject(): tag H cannot be handled"},
        {"cut before z", Bytes({'r', 1, 0, 'N'}), "string_input_stream::read(): read past end of stream"},
        {"no z at the end", Bytes({0x72, 0x01, 0x00, 0x4E, 0x59}), "expected end of reply at Y"},
        {"not a reply", Bytes({'c', 1, 0, 'N', 'z'}), "expected hessian reply at c"},
        {"four-byte lead", reply(Bytes({'S', 0, 1, 0xF0, 0x9F, 0x98, 0x80})), "bad utf-8 encoding"},
        {"continuation as lead", reply(Bytes({'S', 0, 1, 0x80})), "bad utf-8 encoding"},
        {"map key not a string", reply(Bytes({'M', 'I', 0, 0, 0, 1, 'T', 'z'})), "expected string at I"},
        {"binary chunks not closed", reply(Bytes({'b', 0, 1, 1, 'S'})), "expected bytes at S"},
        {"fault detail not a map", reply(Bytes({'f', 'S', 0, 0, 'S', 0, 0, 'S', 0, 0, 'S', 0, 0, 'S', 0, 0, 'S'})),
         "expected map at S"},
        {"fault field not a string", reply(Bytes({'f', 'I'})), "expected string at I"},
        {"string longer than the reply", reply(Bytes({'S', 0xFF, 0xFF, 'a'})),
         "string_input_stream::read(): read past end of stream"},
    };
    // Errors are compared by message. Input that ends early surfaces as the stream's read-past-end
    // error, including a string whose declared length runs past the reply. A four-byte UTF-8 lead
    // inside a string is refused as bad encoding when read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        try {
            // Holds either the Describe text of a decoded value or the exception message, so one
            // table covers successes and failures alike.
            got = Describe(ReadReply(c.bytes).get());
        } catch (const io_exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result);
    }
}

TEST(HessianInput, NestingIsBounded) {
    // Builds depth opening tags, each map also getting the key "k" so the next level is its value.
    // One null sits at the centre, followed by depth 'z' bytes closing the containers and one more
    // closing the reply.
    auto nested = [](int depth, char open) {
        std::string s = Bytes({'r', 1, 0});
        for (int i = 0; i < depth; ++i) {
            s.push_back(open);
            if (open == 'M') s += Bytes({'S', 0, 1, 'k'});
        }
        s += "N";
        s += std::string(static_cast<size_t>(depth), 'z');
        return s + "z";
    };
    for (char open : {'V', 'M'}) {
        SCOPED_TRACE(open);
        // Exactly kMaxDepth levels decode and one more throws, which places the bound at kMaxDepth
        // and not below it.
        EXPECT_NO_THROW(ReadReply(nested(hessian::hessian_input::kMaxDepth, open)));
        EXPECT_EQ(ErrorOf([&] { ReadReply(nested(hessian::hessian_input::kMaxDepth + 1, open)); }),
                  "hessian_input: values nested too deep");
        // Far deeper than any stack could take if it were not bounded.
        EXPECT_EQ(ErrorOf([&] { ReadReply(nested(1000000, open)); }), "hessian_input: values nested too deep");
    }
}

TEST(HessianInput, EveryPrefixOfAReplyThrows) {
    // The value uses a typed map, a list with a length, an int, a long, chunked binary, a
    // multi-byte string, a double, a date, a reference, xml and a fault. Cutting the reply at any
    // byte therefore stops inside one of many different readers.
    std::string value = Bytes({'M', 't', 0, 1, 'T', 'S', 0, 1, 'a', 'V', 'l', 0, 0, 0, 2, 'I', 0, 0, 0, 1, 'L', 0, 0,
                               0, 0, 0, 0, 0, 2, 'z', 'S', 0, 1, 'b', 'b', 0, 1, 9, 'B', 0, 2, 8, 7, 'S', 0, 1, 'c', 'S',
                               0, 2, 0xE4, 0xB8, 0xAD, 0xC3, 0xA9, 'S', 0, 1, 'd', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 'S', 0,
                               1, 'e', 'd', 0, 0, 0, 0, 0, 0, 0, 1, 'S', 0, 1, 'f', 'R', 0, 0, 0, 0, 'S', 0, 1, 'g',
                               'X', 0, 1, 'x', 'S', 0, 1, 'h', 'f', 'S', 0, 0, 'S', 0, 0, 'S', 0, 0, 'S', 0, 0, 'S', 0,
                               0, 'N', 'z'});
    std::string full = Bytes({'r', 1, 0}) + value + "z";
    ASSERT_NO_THROW(ReadReply(full));
    // Every proper prefix, the empty one included, must throw io_exception. None may decode as a
    // shorter valid reply or fail with another exception type.
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW(ReadReply(full.substr(0, n)), io_exception);
    }
}

// eof() turns true as soon as the last byte is read, not on a further read. Reading after that
// throws.
TEST(HessianInput, StreamReadsUntilTheEnd) {
    hessian::string_input_stream s("ab");
    EXPECT_FALSE(s.eof());
    EXPECT_EQ(s.read(), 'a');
    EXPECT_EQ(s.read(), 'b');
    EXPECT_TRUE(s.eof());
    EXPECT_EQ(ErrorOf([&] { s.read(); }), "string_input_stream::read(): read past end of stream");
}

TEST(HessianText, StringsBecomeValidText) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // HessianStringToText rules: a surrogate pair written as two three-byte sequences joins into
    // one four-byte character, and four-byte input passes through. An unpaired surrogate or an
    // invalid byte becomes the replacement character U+FFFD. A zero byte ends the text.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},  // surrogate pair from a Java writer
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xED\xA0\xBD", "a\xEF\xBF\xBD"},  // unpaired
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.bytes));
        EXPECT_EQ(hessian::HessianStringToText(String(c.bytes)), c.text);
        // Xml values convert by the same rules as String values.
        EXPECT_EQ(hessian::HessianStringToText(Xml(c.bytes)), c.text);
    }
}

// Insert refuses a duplicate key and keeps the first value. Find returns null for a missing key.
// The map owns what is moved into it, so deleting the root releases the whole tree.
TEST(HessianValues, ContainersOwnTheirValues) {
    auto list = std::make_unique<List>();
    list->Add(std::make_unique<String>("a"));
    auto map = std::make_unique<Map>();
    EXPECT_TRUE(map->Insert("k", std::move(list)));
    EXPECT_FALSE(map->Insert("k", std::make_unique<Integer>(1)));
    ASSERT_NE(map->Find("k"), nullptr);
    EXPECT_EQ(map->Find("k")->GetType(), "List");
    EXPECT_EQ(map->Find("x"), nullptr);
    std::unique_ptr<Object> root = std::move(map);  // deleting through the root frees everything (ASan checks)
    EXPECT_EQ(Describe(root.get()), "{k=[S'a',],}");
}

}  // namespace
