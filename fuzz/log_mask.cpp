// Texts written by the running client log (CVelaTavBaseLog::WriteText) into its UTF-16 file,
// each holding a room link's key as the AuthID value somewhere in other text.
// Promise: the key never reaches the file, whatever the spelling: the name in any case;
// '=' and the separator before the name raw, percent-encoded once or twice (hex digits in
// either case) or as XML references; the value quoted in any of those spellings or escaped
// for a script, or not quoted; any text before and after. And each text is one whole
// numbered line after "Log Inited".
//
// Input: [case bits][separator][equals][quote][end][key: 8 bytes][prefix length][prefix][suffix]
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
const char* const kEquals[] = {"=", "%3D", "%3d", "%253D", "%253d", "&#61;", "&#x3D;", "&#x3d;"};
// Opening and closing quote of the value.
const char* const kQuotes[] = {"", "\"", "%22", "%2522", "&quot;", "&#34;", "\\\""};
const char* const kEnds[] = {"", "&", "%26", "%2526", "&amp;", " ", "%20", "]", "\t", "\""};

template <size_t N>
const char* Pick(const char* const (&table)[N], uint8_t byte) {
    return table[byte % N];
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
    if (size < 14) return 0;
    std::string name = "authid";
    for (size_t i = 0; i < name.size(); ++i) {
        if (data[0] & (1u << i)) name[i] = static_cast<char>(name[i] - 'a' + 'A');
    }
    std::string key;
    static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t i = 5; i < 13; ++i) key += kAlnum[data[i] % 62];
    size_t prefixLength = std::min<size_t>(data[13], size - 14);
    const std::string prefix = Ascii(data + 14, prefixLength);
    const std::string suffix = Ascii(data + 14 + prefixLength, size - 14 - prefixLength);
    std::string separator = Pick(kSeparators, data[1]);
    const std::string equals = Pick(kEquals, data[2]);
    const std::string quote = Pick(kQuotes, data[3]);
    const std::string end = Pick(kEnds, data[4]);

    const std::string head = prefix + (prefix.empty() && (data[1] & 0x80) ? "" : separator) + name + equals + quote;
    const std::string tail = quote + end + suffix;
    // The key stands in the text around it only by chance; then it may show.
    const bool secret = (head + "***" + tail).find(key) == std::string::npos;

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
    if (secret) FUZZ_CHECK(body.find(key) == std::string::npos, "the key never reaches the log");
    return 0;
}
