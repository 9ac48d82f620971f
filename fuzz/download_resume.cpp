// A download started again over what an earlier run left in its folder: the "<target>.info"
// record and the "<target>.download" partial file, either of which may be a link leading out.
// Promise: nothing outside the folder changes (a sentinel folder beside it keeps its listing,
// modes and bytes); an existing target only loses its leftovers; a started download leaves a
// whole record naming the address it was given, keeping the old progress only when the
// partial file is exactly what the record describes (else all zero), and a partial file of
// the recorded total; a kept record whose bytes are all done finishes instead, the partial
// file becoming the target.
// Input: one byte of traps (bit 0: the record is a link to a sentinel file; bit 1: so is the
// partial file; bit 2: the partial file has the record's total as its size, else the next
// two bytes (LE) give it; bit 3: the target exists), then the record's bytes, padded with
// zeros or cut to a whole record.
// Each input starts the download's threads, and the sanitizer's runtime keeps a mapping per
// thread it has seen: one process runs out of mappings (vm.max_map_count) after about 75,000
// inputs, so campaigns run in fork mode, each child for at most 300 s.
// Campaign: -fork=1
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/room/DownloadFileBase.h"
#include "common/ByteOrder.h"
#include "fuzz/FolderSnapshot.h"
#include "fuzz/FuzzCheck.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kRecord = 8208;
// Nothing listens on port 1: the download's request fails at once, on this machine.
const char kUrl[] = "http://127.0.0.1:1/vault/music/s1.zip";

fs::path g_root;

const tav_fuzz::Snapshot& Outside() {
    static const tav_fuzz::Snapshot before = [] {
        g_root = tav_fuzz::MakeProcessFolder("fuzzresume");
        fs::create_directories(g_root / "outside");
        std::ofstream(g_root / "outside" / "record") << "not a record";
        std::ofstream(g_root / "outside" / "partial") << "not a partial file";
        return tav_fuzz::Take(g_root / "outside");
    }();
    return before;
}

bool IsRegular(const fs::path& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t traps = data[0];
    const size_t givenSize = data[1] | data[2] << 8;
    std::vector<unsigned char> record(data + 3, data + size);
    record.resize(kRecord, 0);
    const auto& outsideBefore = Outside();
    const fs::path folder = g_root / "Music2";
    const fs::path target = folder / "s1.zip";
    const fs::path info = folder / "s1.zip.info", partial = folder / "s1.zip.download";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);

    if (traps & 1) {
        fs::create_symlink(g_root / "outside" / "record", info, ec);
    } else {
        std::ofstream(info, std::ios::binary).write(reinterpret_cast<const char*>(record.data()), kRecord);
    }
    const uint32_t total = tav::GetLe32(&record[0]), start = tav::GetLe32(&record[4]), end = tav::GetLe32(&record[8]), done = tav::GetLe32(&record[12]);
    const uint64_t partialSize = traps & 4 ? total : givenSize;
    if (traps & 2) {
        fs::create_symlink(g_root / "outside" / "partial", partial, ec);
    } else {
        std::ofstream{partial};
        fs::resize_file(partial, partialSize, ec);  // sparse
    }
    if (traps & 8) std::ofstream(target) << "done";

    bool started;
    {
        CDownloadFileBase d;
        started = d.Start("s1", target.string(), kUrl, "");
        if (traps & 8) FUZZ_CHECK(!started && d.GetState() == CDownloadFileBase::kComplete, "an existing target is done");
        d.Stop();
    }
    FUZZ_CHECK(tav_fuzz::Take(g_root / "outside") == outsideBefore, "nothing outside the folder changes");
    if (traps & 8) {
        FUZZ_CHECK(!fs::exists(fs::symlink_status(info)) && !fs::exists(fs::symlink_status(partial)),
                   "an existing target's leftovers go");
        FUZZ_CHECK(fs::file_size(target) == 4, "an existing target keeps its bytes");
        return 0;
    }
    if (!started) return 0;  // the files could not be opened
    const bool matched = !(traps & 3) && partialSize == total && done <= total && start == 0 &&
                         (total == 0 || end == total - 1);
    if (matched && total > 0 && done == total) {
        struct stat targetStat;
        FUZZ_CHECK(!fs::exists(fs::symlink_status(info)) && !fs::exists(fs::symlink_status(partial)) &&
                       IsRegular(target, &targetStat) && static_cast<uint64_t>(targetStat.st_size) == total,
                   "a record whose bytes are all there finishes: the partial file becomes the target");
        return 0;
    }
    struct stat infoStat, partialStat;
    FUZZ_CHECK(IsRegular(info, &infoStat) && infoStat.st_size == static_cast<off_t>(kRecord),
               "a started download leaves a whole record");
    std::vector<unsigned char> written(kRecord);
    std::ifstream(info, std::ios::binary).read(reinterpret_cast<char*>(written.data()), kRecord);
    tav::DownloadRecord back;
    FUZZ_CHECK(tav::ReadDownloadRecord(written.data(), written.size(), &back), "the record reads");
    FUZZ_CHECK(back.url == kUrl, "the record names the address given");
    if (matched)
        FUZZ_CHECK(back.total == total && back.start == start && back.end == end && back.done == done,
                   "a record that matches its partial file keeps its progress");
    else
        FUZZ_CHECK(back.total == 0 && back.start == 0 && back.end == 0 && back.done == 0,
                   "a record that does not match starts again");
    FUZZ_CHECK(IsRegular(partial, &partialStat) && static_cast<uint64_t>(partialStat.st_size) == back.total,
               "the partial file has the recorded total as its size");
    return 0;
}
