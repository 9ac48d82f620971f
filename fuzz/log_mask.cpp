// Texts written by the running client log (CVelaTavBaseLog::WriteText) into its UTF-16 file,
// each holding a room link's key as the AuthID value somewhere in other text.
// Promise: no run of 4 characters of the key, as the text spells it, reaches the file (unless
// the text around the key holds that run itself), whatever the spelling: the name in any
// case; '=' and the separator before the name raw, percent-encoded once or twice (hex digits
// in either case) or as XML references; the value quoted in any of those spellings or escaped
// for a script, or not quoted; a key that holds escaped bytes (blank, quote, '&', ']', tab,
// '%', '=') and plain blanks, ']' and tabs, spelled as the link around it is (as it stands,
// percent-encoded once or twice, at least as deep as the '='); any text before and after. And
// each text is one whole numbered line after "Log Inited".
//
// Input: [case bits][separator][equals][quote][end][key spelling][key length][key: one byte a
// piece][prefix length][prefix][suffix]
// The name always follows a separator (or starts the text), as in every link.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/base/VelaTavBaseLog.h"
#include "common/TextConv.h"
#include "fuzz/FolderSnapshot.h"
#include "fuzz/FuzzCheck.h"

namespace {

const char* const kSeparators[] = {"&", "%26", "%2526", "&amp;", "&#38;", " ", "\"", "?", "%3F", "%3f", "["};
// With the number of times each is percent-encoded.
struct Equals {
    const char* text;
    int percent;
};
const Equals kEquals[] = {{"=", 0},     {"%3D", 1},   {"%3d", 1},    {"%253D", 2},
                          {"%253d", 2}, {"&#61;", 0}, {"&#x3D;", 0}, {"&#x3d;", 0}};
// Opening and closing quote of the value.
const char* const kQuotes[] = {"", "\"", "%22", "%2522", "&quot;", "&#34;", "\\\""};
const char* const kEnds[] = {"", "&", "%26", "%2526", "&amp;", " ", "%20", "]", "\t", "\""};
// The pieces of a key as the service issues it.
const char* const kKeyPieces[] = {"%20", "%22", "%26", "%5D", "%09", "%25", "%3D", " ", "]", "\t", "-", "_", "."};
constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

template <size_t N>
const auto& Pick(const auto (&table)[N], uint8_t byte) {
    return table[byte % N];
}

// The text percent-encoded once, as a link is put into another.
std::string PercentEncoded(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '%': out += "%25"; break;
            case ' ': out += "%20"; break;
            case '"': out += "%22"; break;
            case '&': out += "%26"; break;
            case ']': out += "%5D"; break;
            case '\t': out += "%09"; break;
            case '=': out += "%3D"; break;
            default: out += c;
        }
    }
    return out;
}

// Text bytes as ASCII: the UTF-16 file holds exactly them, so the check reads what was written.
std::string Ascii(const uint8_t* data, size_t size) {
    std::string out(reinterpret_cast<const char*>(data), size);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return out;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Digits(const std::string& text, size_t at, size_t count) {
    if (at + count > text.size()) return false;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The log opens in the current folder: a folder of its own while it writes.
    static const std::string dir = tav_fuzz::MakeProcessFolder("log_mask").string();
    static const std::string home = std::filesystem::current_path().string();
    if (size < 8) return 0;
    std::string name = "authid";
    for (size_t i = 0; i < name.size(); ++i) {
        if (data[0] & (1u << i)) name[i] = static_cast<char>(name[i] - 'a' + 'A');
    }
    const Equals& equals = Pick(kEquals, data[2]);
    // A link spells its key at least as deep as its '='.
    int depth = std::max(data[5] % 3, equals.percent);
    const size_t pieces = 8 + data[6] % 9;
    if (size < 7 + pieces + 1) return 0;
    std::string key;
    for (size_t i = 0; i < pieces; ++i) {
        const uint8_t b = data[7 + i];
        key += b & 1 ? std::string(Pick(kKeyPieces, b >> 1)) : std::string(1, kAlnum[(b >> 1) % 62]);
    }
    for (; depth > 0; --depth) key = PercentEncoded(key);
    const uint8_t* rest = data + 7 + pieces;
    const size_t restSize = size - 7 - pieces;
    size_t prefixLength = std::min<size_t>(rest[0], restSize - 1);
    const std::string prefix = Ascii(rest + 1, prefixLength);
    const std::string suffix = Ascii(rest + 1 + prefixLength, restSize - 1 - prefixLength);
    std::string separator = Pick(kSeparators, data[1]);
    const std::string quote = Pick(kQuotes, data[3]);
    const std::string end = Pick(kEnds, data[4]);

    const std::string lead = prefix.empty() && (data[1] & 0x80) ? "" : separator;
    const std::string head = prefix + lead + name + equals.text + quote;
    const std::string tail = quote + end + suffix;

    std::string logged;
    {
        FUZZ_CHECK(chdir(dir.c_str()) == 0, "the log's folder is there");
        CVelaTavBaseLog log;
        FUZZ_CHECK(log.InitLog(false), "the log opens");
        log.WriteText(head + key + tail);
        logged = tav::Utf16LeBytesToUtf8(ReadAll(log.FileName()));
        std::filesystem::remove(log.FileName());
        FUZZ_CHECK(chdir(home.c_str()) == 0, "back in the folder the run started in");
    }
    // "[time][TavMusicVelaApp][0][Log Inited]\r\n[time][TavMusicVelaApp][1][text]\r\n"
    const std::string first = "][TavMusicVelaApp][0][Log Inited]\r\n";
    FUZZ_CHECK(logged.size() > 15 + first.size() && logged[0] == '[' && Digits(logged, 1, 14) &&
                   logged.compare(15, first.size(), first) == 0,
               "the first line is Log Inited");
    const size_t at = 15 + first.size();
    const std::string second = "][TavMusicVelaApp][1][";
    FUZZ_CHECK(logged.size() >= at + 15 + second.size() + 3 && logged[at] == '[' && Digits(logged, at + 1, 14) &&
                   logged.compare(at + 15, second.size(), second) == 0 &&
                   logged.compare(logged.size() - 3, 3, "]\r\n") == 0,
               "the text is one numbered line");
    const std::string body = logged.substr(at + 15 + second.size(), logged.size() - at - 15 - second.size() - 3);
    // A run of the key may stand in the text around it by chance; then it may show.
    const std::string around = head + "***" + tail;
    for (size_t i = 0; i + 4 <= key.size(); ++i) {
        const std::string run = key.substr(i, 4);
        if (around.find(run) == std::string::npos)
            FUZZ_CHECK(body.find(run) == std::string::npos, "no run of 4 characters of the key reaches the log");
    }
    return 0;
}
