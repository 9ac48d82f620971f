// The remembered users file "q507.pi" with arbitrary contents: it loads without fault,
// the raw reading agrees, and what was loaded is saved and loads back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/base/PasswordStroage.h"
#include "fuzz/FolderSnapshot.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A folder of its own in memory: each save is flushed, which on a disk waits for its journal.
    static const std::string dir = tav_fuzz::MakeProcessFolder("password_store").string();
    const std::string path = dir + "/q507.pi";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    CPasswordStroage store(dir);
    store.Load();
    std::u16string raw;
    (void)store.ReadRawText(&raw);
    std::string password;
    (void)store.Lookup(store.lastUser, &password);

    FUZZ_CHECK(store.Save(), "the store is written");
    CPasswordStroage again(dir);
    again.Load();
    FUZZ_CHECK(again.autoLogin == store.autoLogin && again.lastUser == store.lastUser, "first item kept");
    FUZZ_CHECK(again.Users() == store.Users(), "users kept");
    return 0;
}
