#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Test_Support.h"

namespace {

class Counted : public Object {
public:
    explicit Counted(bool* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { *destroyed_ = true; }

private:
    bool* destroyed_;
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ObjectTest, CountsReferencesAndDeletesAtLastRelease) {
    bool destroyed = false;
    uint32_t live_before = global_object_count();
    auto* a = new Counted(&destroyed);
    auto* b = new Object;
    EXPECT_EQ(b->get_object_id(), a->get_object_id() + 1);
    EXPECT_EQ(global_object_count(), live_before + 2);
    EXPECT_EQ(a->ref_count(), 1u);
    EXPECT_EQ(a->retain(), 2u);
    EXPECT_EQ(a->release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(a->release(), 0u);
    EXPECT_TRUE(destroyed);

    b->retain();
    b->retain();
    b->destroy_now();  // count 3, gone at once
    EXPECT_EQ(global_object_count(), live_before);
}

// All trace checks share one process-wide trace state, so they run as one story:
// no file until the first roll-over, then object lines in the file only.
TEST(TraceTest, RollsOverOnObjectLinesAndWritesTracedReferences) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("p2f_trace_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path old = fs::current_path();
    fs::current_path(dir);
    const fs::path first_file = dir / ".00000000.1.log";

    for (uint32_t i = 0; i + 1 < kTraceLinesPerFile; ++i) log_object_trace("filler %u", i);
    EXPECT_FALSE(fs::exists(first_file));

    // The 500,000th line is a general one: no file is open, so nothing rolls.
    testing::internal::CaptureStdout();
    log_trace("general %d", 42);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("general 42\n"), std::string::npos);
    EXPECT_NE(out.find("(thr " + std::to_string(syscall(SYS_gettid)) + "): "), std::string::npos);
    EXPECT_FALSE(fs::exists(first_file));

    // An object line at that point opens file number 1.
    testing::internal::CaptureStdout();
    log_object_trace("rolls");
    EXPECT_TRUE(fs::exists(first_file));

    auto* obj = new Data_Block(4);
    obj->set_trace(true);
    trace_new_object(obj, "C:\\src\\maker.cpp", 10);
    P2F_ADD_REF(obj);
    trace_remove_ref(obj, "dir/holder.cpp", 20);
    trace_remove_ref(obj, "x:last.cpp", 30);
    log_trace("after roll %s", "ok");
    out = testing::internal::GetCapturedStdout();

    std::string content = read_file(first_file);
    char ptr[32];
    std::snprintf(ptr, sizeof ptr, "%p", static_cast<void*>(obj));
    EXPECT_NE(content.find("NEW OBJ \"Data_Block\", id "), std::string::npos);
    EXPECT_NE(content.find(std::string("ptr ") + ptr + ", ref cnt 1, at maker.cpp:10"), std::string::npos);
    EXPECT_NE(content.find("NEW REF \"Data_Block\""), std::string::npos);
    EXPECT_NE(content.find("ref cnt 2, at ObjectTraceTest.cpp:"), std::string::npos);
    EXPECT_NE(content.find("ref cnt 1, at holder.cpp:20"), std::string::npos);
    EXPECT_NE(content.find("ref cnt 0, at last.cpp:30"), std::string::npos);
    EXPECT_NE(content.find(std::string("DEL OBJ \"Data_Block\", id ")), std::string::npos);
    EXPECT_NE(content.find("after roll ok\n"), std::string::npos);
    // Object lines never reach standard output; general ones reach both.
    EXPECT_EQ(out.find("NEW OBJ"), std::string::npos);
    EXPECT_NE(out.find("after roll ok"), std::string::npos);

    // An untraced object writes nothing.
    auto* quiet = new Object;
    P2F_ADD_REF(quiet);
    trace_remove_ref(quiet, __FILE__, __LINE__);
    P2F_RELEASE(quiet);
    EXPECT_EQ(read_file(first_file).find("\"Object\""), std::string::npos);

    fs::current_path(old);
}

}  // namespace
