#pragma once
// The client log of a test process: opened once in a folder of the process's own (the log
// is named by the second it was opened, so tests running side by side would share a file),
// and read back as the lines written since a mark.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/base/VelaTavBaseLog.h"

namespace roomlog {

namespace fs = std::filesystem;

inline std::string g_logFolder;
inline void RemoveLogFolder() {
    std::error_code ec;
    fs::remove_all(g_logFolder, ec);
}
inline void EnsureLog() {
    static CVelaTavBaseLog log;
    static bool ready = [] {
        char tmpl[] = "/tmp/tavroomlogXXXXXX";
        if (::mkdtemp(tmpl) && ::chdir(tmpl) == 0) {
            g_logFolder = tmpl;
            std::atexit(RemoveLogFolder);
        }
        return log.InitLog(false);
    }();
    ASSERT_TRUE(ready);
}

// The client log's lines written since the mark (ASCII lines only matter here).
class LogReader {
public:
    LogReader() { mark_ = Size(); }
    std::vector<std::string> Lines() const {
        std::ifstream in(GetCurrentLogFileName(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mark_));
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string text;
        for (size_t i = 0; i + 1 < raw.size(); i += 2) text.push_back(raw[i + 1] == 0 ? raw[i] : '?');
        std::vector<std::string> lines;
        std::istringstream ls(text);
        for (std::string l; std::getline(ls, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            // "[time][tag][n][text]": the text between the fourth '[' and the last ']'.
            size_t p = 0;
            for (int k = 0; k < 4 && p != std::string::npos; ++k) p = l.find('[', k ? p + 1 : 0);
            if (p == std::string::npos || l.size() < p + 2) continue;
            lines.push_back(l.substr(p + 1, l.size() - p - 2));
        }
        return lines;
    }
    bool Has(const std::string& line) const { return Count(line) > 0; }
    int Count(const std::string& line) const {
        auto lines = Lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    int CountPrefix(const std::string& prefix) const {
        int n = 0;
        for (auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    static size_t Size() {
        std::error_code ec;
        auto n = fs::file_size(GetCurrentLogFileName(), ec);
        return ec ? 0 : n;
    }
    size_t mark_ = 0;
};

}  // namespace roomlog
