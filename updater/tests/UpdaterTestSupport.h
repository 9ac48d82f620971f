#pragma once
// Shared by the updater tests: private folders, trees made by make_tree.py, whole-tree
// snapshots (names, kinds, modes, bytes, link targets), and a child process whose
// output goes to files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/TestFiles.h"

extern char** environ;

namespace uptest {

namespace fs = std::filesystem;

using tavtest::MakeTempDir;
using tavtest::ReadFile;
using tavtest::WaitFor;
using tavtest::WriteFile;

// Runs a program to its end with standard output and error in files; the exit code,
// or 128 + the signal that ended it, or -1 when it could not be started.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& outFile = "/dev/null",
               const std::string& errFile = "/dev/null") {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& s : copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Builds ROOT/install (with update/ and q507.tmp) and ROOT/expect.
inline void MakeTree(const std::string& root, const std::string& scenario) {
    ASSERT_EQ(RunProgram({PYTHON_PROGRAM, MAKE_TREE_SCRIPT, root, scenario}), 0) << scenario;
}

// path -> "kind mode content" for everything below dir, without following links.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot TakeSnapshot(const std::string& dir, const std::vector<std::string>& skipTop = {}) {
    Snapshot snap;
    if (!fs::exists(fs::symlink_status(dir))) return snap;
    std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& p, const std::string& rel) {
        for (const auto& e : fs::directory_iterator(p)) {
            std::string name = e.path().filename().string();
            if (rel.empty() && std::find(skipTop.begin(), skipTop.end(), name) != skipTop.end()) continue;
            std::string r = rel.empty() ? name : rel + "/" + name;
            struct stat st;
            lstat(e.path().c_str(), &st);
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
            if (S_ISLNK(st.st_mode)) {
                snap[r] = "link " + fs::read_symlink(e.path()).string();
            } else if (S_ISDIR(st.st_mode)) {
                snap[r] = std::string("dir ") + mode;
                walk(e.path(), r);
            } else {
                snap[r] = std::string("file ") + mode + " " + ReadFile(e.path());
            }
        }
    };
    walk(dir, "");
    return snap;
}

inline std::string Describe(const Snapshot& s) {
    std::string out;
    for (const auto& [k, v] : s) out += k + " : " + v.substr(0, 40) + "\n";
    return out;
}

inline bool EmptyFolder(const std::string& dir) {
    return !fs::exists(fs::symlink_status(dir)) || (fs::is_directory(fs::symlink_status(dir)) && fs::is_empty(dir));
}

}  // namespace uptest
