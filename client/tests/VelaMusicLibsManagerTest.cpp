/*
 * Tests CVelaMusicLibsManager with fake engine libraries copied into a fresh install folder. Each
 * LoadLib call takes the next id from a counter, whether it succeeds or not. The peer library is
 * loaded from a numbered copy in p2p_temp, so each copy has its own state. Unloading a copy
 * deletes its file, and unmapping is checked in /proc/self/maps. The constructor empties old
 * copies from p2p_temp, and the destructor and UnloadAll unload everything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/fakes/FakeControl.h"
#include "TestDirs.h"
#include "client/base/VelaMusicLibsManager.h"

namespace fs = std::filesystem;

namespace {

// A path still listed in /proc/self/maps means the dynamic loader still has the library mapped, so
// the unload did not take effect.
bool Mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream ss;
    ss << maps.rdbuf();
    return ss.str().find(path) != std::string::npos;
}

// Lists only the top-level names. directory_iterator throws if the folder does not exist, so a
// call after unloading also shows that p2p_temp is kept.
std::set<std::string> FilesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = MakeTestDir("loader");
        // The four fakes give each library type a file where the loader looks for it.
        for (const char* lib : {"TapServer.so", "TavSeed.so", "VelaAudio.so", "TavPeer.so"})
            fs::copy_file(fs::path(TAV_FAKES_DIR) / lib, install_ / lib);
        env_.Set("TAV_INSTALL_DIR", install_.string());
    }
    void TearDown() override { fs::remove_all(install_); }

    fs::path Temp() const { return install_ / "p2p_temp"; }

    ScopedEnv env_;
    fs::path install_;
};

}  // namespace

TEST_F(LoaderTest, PeerCopiesAreNumberedKeepSeparateStateAndVanishAtUnload) {
    std::optional<VelaMusicLibEntry> feed, audio, peerA, peerB;
    {
        CVelaMusicLibsManager loader;
        feed = loader.LoadLib(kVelaLibTapServer);
        audio = loader.LoadLib(kVelaLibAudio);
        peerA = loader.LoadLib(kVelaLibPeer);
        peerB = loader.LoadLib(kVelaLibPeer);
        ASSERT_TRUE(feed && audio && peerA && peerB);
        EXPECT_EQ(feed->id, 0);
        EXPECT_EQ(audio->id, 1);
        EXPECT_EQ(peerA->id, 2);
        EXPECT_EQ(peerB->id, 3);
        EXPECT_EQ(feed->path, (install_ / "TapServer.so").string());
        // A copy's number is its id plus one, written with two digits: id 2 gives TavPeer03.so and
        // id 3 gives TavPeer04.so.
        EXPECT_EQ(peerA->path, (Temp() / "TavPeer03.so").string());
        EXPECT_EQ(peerB->path, (Temp() / "TavPeer04.so").string());
        EXPECT_EQ(FilesIn(Temp()), (std::set<std::string>{"TavPeer03.so", "TavPeer04.so"}));

        auto* a = peerA->TableAs<FakePeerTable>();
        auto* b = peerB->TableAs<FakePeerTable>();
        ASSERT_NE(a, b);
        EXPECT_EQ(a->table.PeerInit(nullptr), 0);
        // The second copy's first init succeeds while the first copy is already set up, and the
        // first copy's second init is refused. Each copy therefore keeps its own init state.
        EXPECT_EQ(b->table.PeerInit(nullptr), 0) << "the second copy shares the first copy's client";
        EXPECT_EQ(a->table.PeerInit(nullptr), -1);
        a->control.SetMark(1);
        b->control.SetMark(2);
        EXPECT_EQ(a->control.GetMark(), 1);
        EXPECT_EQ(b->control.GetMark(), 2);

        // FirstAudio finds the audio entry even with peer entries loaded after it.
        auto found = loader.FirstAudio();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, audio->id);

        // Unloading one copy deletes its file and unmaps it, while the other copy keeps its mark.
        loader.UnloadLib(peerA->id);
        EXPECT_FALSE(fs::exists(peerA->path));
        EXPECT_FALSE(Mapped(peerA->path));
        EXPECT_EQ(b->control.GetMark(), 2);
        loader.UnloadLib(peerA->id);  // a second time finds nothing
        loader.UnloadLib(feed->id);   // not a copy: its file stays
        EXPECT_TRUE(fs::exists(install_ / "TapServer.so"));
        // Only audio and peerB remain after the unloads.
        EXPECT_EQ(loader.Count(), 2u);
    }
    // Leaving the scope unloads the rest, which deletes every copy and unmaps even a library that
    // is not a copy.
    EXPECT_TRUE(FilesIn(Temp()).empty());
    EXPECT_FALSE(Mapped(peerB->path));
    EXPECT_FALSE(Mapped((install_ / "VelaAudio.so").string()));
}

TEST_F(LoaderTest, FailedLoadsAdvanceTheCounterAndLeaveNothingLoaded) {
    fs::remove(install_ / "VelaAudio.so");
    // Loads, but is no engine library.
    fs::copy_file(fs::path(TAV_FAKES_DIR) / "NoExport.so", install_ / "TavSeed.so", fs::copy_options::overwrite_existing);
    CVelaMusicLibsManager loader;
    EXPECT_FALSE(loader.LoadLib(kVelaLibAudio));
    EXPECT_FALSE(loader.LoadLib(kVelaLibSeed));
    EXPECT_FALSE(Mapped((install_ / "TavSeed.so").string()));
    // An unknown type fails, and like the other failed loads it still uses up an id.
    EXPECT_FALSE(loader.LoadLib(static_cast<VelaMusicLibType>(7)));
    EXPECT_FALSE(loader.FirstAudio());
    auto peer = loader.LoadLib(kVelaLibPeer);
    ASSERT_TRUE(peer);
    // Three failed loads took ids 0 to 2, so the peer gets id 3 and its copy is TavPeer04.so.
    EXPECT_EQ(peer->id, 3);
    EXPECT_EQ(fs::path(peer->path).filename(), "TavPeer04.so");
    EXPECT_EQ(loader.Count(), 1u);

    fs::remove(install_ / "TavPeer.so");
    EXPECT_FALSE(loader.LoadLib(kVelaLibPeer));
    // When the source library is missing, the failed peer load leaves no new copy behind.
    EXPECT_EQ(FilesIn(Temp()), (std::set<std::string>{"TavPeer04.so"}));
}

TEST_F(LoaderTest, OldCopiesAreRemovedWhenTheLoaderIsMadeButSubFoldersStay) {
    fs::create_directories(Temp() / "keep");
    std::ofstream(Temp() / "TavPeer07.so") << "left by a crashed run";
    std::ofstream(Temp() / "keep" / "inner") << "x";
    // Construction alone clears leftover copies from a crashed run, but leaves subfolders and
    // their contents.
    CVelaMusicLibsManager loader;
    EXPECT_EQ(FilesIn(Temp()), (std::set<std::string>{"keep"}));
    EXPECT_TRUE(fs::exists(Temp() / "keep" / "inner"));
}

TEST_F(LoaderTest, PeerLoadsFromTwoThreadsGetDistinctCopies) {
    CVelaMusicLibsManager loader;
    constexpr int kPerThread = 4;
    std::vector<VelaMusicLibEntry> got[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                if (auto e = loader.LoadLib(kVelaLibPeer)) got[t].push_back(*e);
        });
    for (auto& th : threads) th.join();
    std::set<int32_t> ids;
    std::set<void*> tables;
    for (const auto& list : got)
        for (const auto& e : list) {
            ids.insert(e.id);
            tables.insert(e.table);
        }
    EXPECT_EQ(ids.size(), 2u * kPerThread);
    EXPECT_EQ(tables.size(), 2u * kPerThread);
    EXPECT_EQ(FilesIn(Temp()).size(), 2u * kPerThread);
    // Unloading one thread's entries deletes exactly its four copies.
    for (const auto& e : got[0]) loader.UnloadLib(e.id);
    EXPECT_EQ(FilesIn(Temp()).size(), static_cast<size_t>(kPerThread));
    loader.UnloadAll();
    EXPECT_TRUE(FilesIn(Temp()).empty());
    EXPECT_EQ(loader.Count(), 0u);
}
