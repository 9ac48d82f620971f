/*
 * Tests the Module loader and LocalFileName. Two identical copies of the isolation probe are
 * loaded from different paths, and 11 is set through one table and 22 through the other. Each copy
 * must keep its own namespace, inline and template statics, and each copy must leave
 * /proc/self/maps when its Module is closed. LocalFileName maps .dll names, including an
 * upper-case .DLL, and .exe names to their local forms, and leaves other names alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Module.h"
#include "tav/VelaMusicLibs.h"

namespace fs = std::filesystem;

namespace {

// This must match the layout of IsolationTable in the probe, because the table pointer is cast to
// it.
struct IsolationTable {
    void (*Set)(int);
    int (*GetNamespaceStatic)();
    int (*GetInlineStatic)();
    int (*GetTemplateStatic)();
};

IsolationTable* TableOf(const tav::Module& m) {
    auto fn = m.Function<tav::VelaMusicLibsFunc>(tav::kVelaMusicLibsFuncName);
    return fn ? static_cast<IsolationTable*>(fn()) : nullptr;
}

// Reads the process memory map as text and searches it for the path, which shows whether a loaded
// file is still mapped.
bool Mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream ss;
    ss << maps.rdbuf();
    return ss.str().find(path) != std::string::npos;
}

}  // namespace

TEST(LocalFileName, MapsOriginalNames) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"TavPeer.dll", "TavPeer.so"},     {"TavUpdate.exe", "TavUpdate"},
        {"p2p_temp/TavPeer03.DLL", "p2p_temp/TavPeer03.so"},
        {"q507.pi", "q507.pi"},            {"dll", "dll"},
    };
    for (const auto& c : cases) EXPECT_EQ(tav::LocalFileName(c.in), c.out) << c.in;
}

TEST(Module, MissingFileFailsWithError) {
    tav::Module m;
    EXPECT_FALSE(m.Open("/nonexistent/Nothing.so"));
    EXPECT_FALSE(m.Error().empty());
    EXPECT_EQ(m.Symbol("VelaMusicLibsFunc"), nullptr);
}

TEST(Module, TwoCopiesKeepSeparateStaticsAndUnload) {
    fs::path dir = fs::temp_directory_path() / ("tav-iso-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string a = (dir / "Probe01.so").string(), b = (dir / "Probe02.so").string();
    fs::copy_file(ISOLATION_PROBE, a, fs::copy_options::overwrite_existing);
    fs::copy_file(ISOLATION_PROBE, b, fs::copy_options::overwrite_existing);

    tav::Module ma, mb;
    ASSERT_TRUE(ma.Open(a)) << ma.Error();
    ASSERT_TRUE(mb.Open(b)) << mb.Error();
    IsolationTable* ta = TableOf(ma);
    IsolationTable* tb = TableOf(mb);
    ASSERT_TRUE(ta && tb);
    ASSERT_NE(ta, tb);

    ta->Set(11);
    tb->Set(22);
    EXPECT_EQ(ta->GetNamespaceStatic(), 11);
    EXPECT_EQ(ta->GetInlineStatic(), 11);
    EXPECT_EQ(ta->GetTemplateStatic(), 11);
    EXPECT_EQ(tb->GetNamespaceStatic(), 22);
    EXPECT_EQ(tb->GetInlineStatic(), 22);
    EXPECT_EQ(tb->GetTemplateStatic(), 22);

    EXPECT_TRUE(Mapped(a));
    ma.Close();
    EXPECT_FALSE(Mapped(a)) << "the first copy stays mapped after dlclose";
    EXPECT_TRUE(Mapped(b));
    // The second copy still reads its own value after the first was unloaded.
    EXPECT_EQ(tb->GetInlineStatic(), 22);
    mb.Close();
    EXPECT_FALSE(Mapped(b));
    fs::remove_all(dir);
}
