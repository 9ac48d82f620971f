// AMF bytes made and read by independent npm encoders (amf0-ts, amf3-ts), checked against
// our readers and writer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "client/rtmp/AMF0Serializer.h"
#include "client/rtmp/RTMPProtocolSerializer.h"
#include "client/rtmp/tests/TestBytes.h"
#include "platform/Process.h"

using namespace vela_rtmp;
using namespace vela_rtmp::test;

namespace {

// Temporary folder made once for the whole suite by SetUpTestSuite and removed by
// TearDownTestSuite; the vectors file and the files passed to and from the node scripts all live
// here.
std::string g_dir;
// Vector name to its bytes, filled once from vectors.txt before any test runs and only read
// afterwards. Because entries are never added later, the references that Vector returns stay
// valid.
std::map<std::string, Bytes> g_vectors;

// Runs a node script from the test source folder. The node_modules path always comes first, then
// the caller's arguments. It succeeds only when the spawn gave a pid, WaitProcess returned true
// within its 60000 limit, and the exit code was 0.
bool RunNode(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all{TAV_RTMP_TEST_SOURCE_DIR "/" + script, TAV_NODE_MODULES};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = tav::Spawn(TAV_NODE_EXECUTABLE, all);
    int code = -1;
    return pid > 0 && tav::WaitProcess(pid, 60000, &code) && code == 0;
}

class AmfInterop : public ::testing::Test {
protected:
    // An ASSERT failing here leaves SetUpTestSuite at once, so g_vectors stays empty and every
    // later Vector lookup records a failure.
    static void SetUpTestSuite() {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/tav-amf-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        g_dir = pattern;
        ASSERT_TRUE(std::filesystem::exists(TAV_NODE_MODULES "/amf0-ts"))
            << "run npm ci in the tests folder (scripts/test.sh does)";
        // The script writes one whitespace-separated name and hex pair per vector; the loop below
        // stops at the first pair it cannot extract.
        ASSERT_TRUE(RunNode("amf_vectors.js", {g_dir + "/vectors.txt"}));
        std::ifstream in(g_dir + "/vectors.txt");
        std::string name, hex;
        while (in >> name >> hex) g_vectors[name] = FromHex(hex);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(g_dir); }

    // An unknown name is reported as a test failure but still yields a static empty Bytes, so the
    // caller's read goes on and fails on no input.
    const Bytes& Vector(const std::string& name) {
        auto it = g_vectors.find(name);
        if (it == g_vectors.end()) ADD_FAILURE() << "no vector " << name;
        static const Bytes none;
        return it == g_vectors.end() ? none : it->second;
    }
    // Succeeds only when the reader accepts the value and consumes every loaded byte; trailing
    // bytes count as a failure.
    bool ReadAmf0(const std::string& name, Variant& target) {
        Load(*buffer, Vector(name));
        return AMF0Serializer().Read(*buffer, target) && buffer->Unread() == 0;
    }
    // The 0x11 prefix is the AMF0 marker that switches to AMF3, so AMF3 values are read through
    // the AMF0 reader, as a stream would carry them.
    bool ReadAmf3(const std::string& name, Variant& target) {
        Load(*buffer, Concat({{0x11}, Vector(name)}));
        return AMF0Serializer().Read(*buffer, target) && buffer->Unread() == 0;
    }

    // gtest builds a new fixture for each test, so each test starts with its own buffer; Load
    // refills it before each read.
    std::unique_ptr<CIOCPBuffer> buffer = std::make_unique<CIOCPBuffer>();
};

}  // namespace

// Message type 20 is the RTMP AMF0 command message. The header length is set to the body size so
// the deserializer takes the whole body as one command.
TEST_F(AmfInterop, Amf0CommandDecodes) {
    const Bytes& body = Vector("amf0_command");
    Load(*buffer, body);
    RtmpHeaderRecord header;
    header.SetMessageType(20);
    header.SetMessageLength(static_cast<uint32_t>(body.size()));
    Variant m;
    ASSERT_TRUE(RTMPProtocolSerializer().Deserialize(header, *buffer, m));
    Variant& invoke = m["invoke"];
    EXPECT_EQ(invoke["functionName"].AsText(), "connect");
    EXPECT_EQ(invoke["id"].AsDouble(), 1.0);
    Variant& object = invoke["parameters"][0u];
    EXPECT_EQ(object["app"].AsText(), "live");
    EXPECT_EQ(object["tcUrl"].AsText(), "rtmp://127.0.0.1:1935/live");
    EXPECT_EQ(object["fpad"].Type(), V_BOOL);
    EXPECT_EQ(object["capabilities"].AsDouble(), 15.0);
    EXPECT_EQ(object["objectEncoding"].AsDouble(), 3.0);
    EXPECT_EQ(invoke["parameters"][1u].Type(), V_NULL);
    // Non-ASCII UTF-8 text must arrive byte for byte unchanged.
    EXPECT_EQ(invoke["parameters"][2u].AsText(), "\xE4\xBD\xA0\xE5\xA5\xBD");
}

TEST_F(AmfInterop, Amf0Values) {
    Variant ecma;
    ASSERT_TRUE(ReadAmf0("amf0_ecma", ecma));
    // An ECMA array keeps both its numeric keys and its text keys in one map.
    EXPECT_TRUE(ecma.IsArray());
    EXPECT_EQ(ecma["0"].AsText(), "a");
    EXPECT_EQ(ecma["1"].AsText(), "b");
    EXPECT_EQ(ecma["Key"].AsText(), "Value");

    Variant nested;
    ASSERT_TRUE(ReadAmf0("amf0_nested", nested));
    EXPECT_EQ(nested["a"]["b"]["c"]["1"].AsDouble(), -2.0);
    EXPECT_TRUE(nested["t"].AsBool());
    EXPECT_EQ(nested["u"].Type(), V_NULL);

    Variant date;
    ASSERT_TRUE(ReadAmf0("amf0_date", date));
    // Dates come out as text with milliseconds and without a time zone.
    EXPECT_EQ(date.AsText(), "2011-03-05T14:03:09.000");

    Variant refused;
    // Typed objects and references are AMF0 types the reader refuses.
    EXPECT_FALSE(ReadAmf0("amf0_typed", refused));
    EXPECT_FALSE(ReadAmf0("amf0_reference", refused));
}

TEST_F(AmfInterop, Amf3Values) {
    Variant anonymous;
    ASSERT_TRUE(ReadAmf3("amf3_anonymous", anonymous));
    EXPECT_EQ(anonymous.Type(), V_MAP);
    EXPECT_EQ(anonymous["a"].AsUInt32(), 1u);
    EXPECT_EQ(anonymous["b"].AsText(), "x");
    EXPECT_TRUE(anonymous["c"]["d"].AsBool());
    EXPECT_EQ(anonymous["e"].AsUInt32(), 0x1FFFFFFFu);  // integers are not sign-extended
    EXPECT_EQ(anonymous["f"].AsDouble(), 1.5);
    EXPECT_EQ(anonymous["g"].Type(), V_NULL);
    // 536870912 is 2^29, one past the largest 29-bit AMF3 integer, so it travels as a double.
    EXPECT_EQ(anonymous["h"].AsDouble(), 536870912.0);

    Variant dynamic;
    ASSERT_TRUE(ReadAmf3("amf3_dynamic", dynamic));
    EXPECT_EQ(dynamic[0u]["a"].AsUInt32(), 1u);
    EXPECT_EQ(dynamic[1u]["b"].AsText(), "x");
    EXPECT_EQ(dynamic[2u].AsText(), "x");

    Variant references;
    ASSERT_TRUE(ReadAmf3("amf3_references", references));
    EXPECT_EQ(references["ref1"]["id"].AsUInt32(), 1u);
    // ref2 is sent as a reference to ref1, so both must give the same XML dump.
    EXPECT_EQ(references["ref2"].ToXML(), references["ref1"].ToXML());
    EXPECT_EQ(references["s2"].AsText(), "same");

    Variant mixed;
    ASSERT_TRUE(ReadAmf3("amf3_mixed", mixed));
    EXPECT_TRUE(mixed.IsArray());
    EXPECT_EQ(mixed["Key"].AsText(), "Value");
    EXPECT_EQ(mixed[2u].AsUInt32(), 3u);
    // MapSize counts the dense items and the named key together.
    EXPECT_EQ(mixed.MapSize(), 4u);

    Variant collections;
    ASSERT_TRUE(ReadAmf3("amf3_collections", collections));
    EXPECT_EQ(collections[0u][1u].AsText(), "y");
    EXPECT_EQ(collections[1u][0u].AsUInt32(), 3u);
    EXPECT_EQ(collections[2u].AsText(), "x");

    Variant payloads;
    ASSERT_TRUE(ReadAmf3("amf3_payloads", payloads));
    EXPECT_EQ(payloads[0u].AsText(), "2011-03-05T14:03:09.000");
    // The explicit length of 3 keeps the embedded zero byte in the expected string.
    EXPECT_EQ(payloads[1u].AsText(), std::string("\x00\xFF\x01", 3));
    EXPECT_EQ(payloads[2u].AsText(), "2011-03-05T14:03:09.000");
}

// Each prefix strictly shorter than a whole vector must be refused, from n = 0 upward.
TEST_F(AmfInterop, EveryTruncatedVectorFails) {
    for (const auto& [name, bytes] : g_vectors) {
        if (name == "amf0_command") continue;  // several values: a cut between them is whole
        // After its counted pairs an ECMA array is whole without the object end.
        const size_t whole = name == "amf0_ecma" ? bytes.size() - 3 : bytes.size();
        for (size_t n = 0; n < whole; ++n) {
            Bytes cut(bytes.begin(), bytes.begin() + n);
            // AMF3 cuts keep the 0x11 switch marker, so n = 0 tests the marker with nothing after
            // it.
            if (name.starts_with("amf3")) cut.insert(cut.begin(), 0x11);
            Load(*buffer, cut);
            Variant v;
            EXPECT_FALSE(AMF0Serializer().Read(*buffer, v)) << name << " cut at " << n;
        }
    }
}

TEST_F(AmfInterop, OurAmf0IsReadByAnotherDecoder) {
    Variant value;
    value["zeta"] = "\xE4\xBD\xA0";
    value["app"] = "live";
    value["count"] = uint32_t{7};
    value["flag"] = true;
    // Indexing alone creates the key with a null value, which the other decoder reports as null.
    value["nothing"];
    value["list"].AppendItem(Variant("a"));
    value["list"].AppendItem(Variant("b"));
    value["object"]["inner"] = -1.5;
    // The expected JSON shows these fields come out as 2011-03-05T14:03:09: month 2 and year 111
    // count as in struct tm.
    VariantDateTime when{9, 3, 14, 5, 2, 111, 0, 0, 0};
    value["when"] = when;
    ASSERT_TRUE(AMF0Serializer().Write(*buffer, value));
    {
        std::ofstream out(g_dir + "/ours.amf", std::ios::binary);
        out.write(reinterpret_cast<const char*>(buffer->Data()), buffer->Used());
    }
    ASSERT_TRUE(RunNode("amf0_check.js", {g_dir + "/ours.amf", g_dir + "/ours.json"}));
    std::ifstream in(g_dir + "/ours.json");
    std::stringstream json;
    json << in.rdbuf();
    // Lists written by our writer show up in the other decoder as an "array" object with numbered
    // keys.
    EXPECT_EQ(json.str(),
              "{\"app\":\"live\",\"count\":7,\"flag\":true,\"list\":{\"array\":{\"0\":\"a\",\"1\":\"b\"}},"
              "\"nothing\":null,\"object\":{\"inner\":-1.5},\"when\":{\"date\":\"2011-03-05T14:03:09.000Z\"},"
              "\"zeta\":\"\xE4\xBD\xA0\"}");
}
