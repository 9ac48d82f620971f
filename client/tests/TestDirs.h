/*
 * ScopedEnv records each variable's value the first time Set or Unset touches it, and its
 * destructor restores that value or removes the variable if it had none. MakeTestDir must run
 * inside a test, because it names the folder after the tag, the process id and the current test's
 * name.
 */
#pragma once
// A private folder per test, and environment variables set for the test's duration.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

class ScopedEnv {
public:
    void Set(const std::string& name, const std::string& value) {
        Remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Remember(name);
        unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void Remember(const std::string& name) {
        // Only the first call for a name records anything, so after several Set calls the
        // destructor still restores the value from before the first one.
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::filesystem::path MakeTestDir(const char* tag) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string("tav-") + tag + "-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes files left by an earlier run that had the same process id and test
    // name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}
