/*
 * Reads a version record out of an ELF64 little-endian file on disk. File gives bounded positioned
 * reads, the section header table is walked for note sections, FindNote scans each one for the
 * first note owned by "TAV" of type 1, and Create unpacks that note's descriptor into the 13 fixed
 * fields and the translation table. Each failure path leaves the object as Reset made it, so
 * IsValid is true only after a full parse.
 */
#include "platform/FileVersionInfo.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/ByteOrder.h"
#include "platform/Module.h"

namespace {

constexpr uint32_t kNoteType = 1;
// A note section larger than this is not one of ours.
constexpr uint64_t kMaxNoteSection = 1u << 20;

class File {
public:
    // The size stays 0 unless the file opened and fstat reports a regular file, so any nonempty
    // read of a directory, a device or an unopenable path fails.
    explicit File(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st{};
        if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
    }
    ~File() {
        if (fd_ >= 0) close(fd_);
    }
    uint64_t Size() const { return size_; }
    // Exactly n bytes at offset, all inside the file.
    bool Read(uint64_t offset, void* out, uint64_t n) const {
        // The offset is checked first so that size_ - offset cannot wrap; a read reaching past the
        // end is refused rather than shortened.
        if (fd_ < 0 || offset > size_ || n > size_ - offset) return false;
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            // pread may return fewer bytes than asked, so the loop goes on; 0 (the file ended
            // early, e.g. it shrank after fstat) or an error fails the whole read.
            ssize_t got = pread(fd_, p, n, static_cast<off_t>(offset));
            if (got <= 0) return false;
            p += got;
            offset += static_cast<uint64_t>(got);
            n -= static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_ = 0;
};


// The descriptor of the first "TAV" note of type 1 in a note section; empty when none.
std::vector<unsigned char> FindNote(const std::vector<unsigned char>& notes) {
    size_t pos = 0;
    while (notes.size() - pos >= 12) {
        uint64_t namesz = tav::GetLe32(&notes[pos]), descsz = tav::GetLe32(&notes[pos + 4]);
        uint32_t type = tav::GetLe32(&notes[pos + 8]);
        uint64_t nameAt = pos + 12;
        // Each entry is a 12-byte header (name size, descriptor size, type), then the name and the
        // descriptor, each padded to 4 bytes: with namesz 4 and descsz 56 at pos 0, the name is at
        // 12, the descriptor at 16 and the next entry at 72.
        uint64_t descAt = nameAt + ((namesz + 3) & ~uint64_t(3));
        uint64_t end = descAt + ((descsz + 3) & ~uint64_t(3));
        // Done before the name compare, this check also keeps the 4 name bytes read when namesz is
        // 4 inside the buffer, since they end at descAt; the descriptor need not be followed by
        // its padding.
        if (descAt > notes.size() || descsz > notes.size() - descAt) break;
        // namesz 4 with a 4-byte compare means the name must be "TAV" with its terminating NUL.
        if (type == kNoteType && namesz == 4 && std::memcmp(&notes[nameAt], "TAV", 4) == 0) {
            return std::vector<unsigned char>(notes.begin() + static_cast<long>(descAt),
                                              notes.begin() + static_cast<long>(descAt + descsz));
        }
        // An entry whose padding runs past the section is the last one looked at.
        if (end > notes.size()) break;
        pos = static_cast<size_t>(end);
    }
    return {};
}

}  // namespace

void CFileVersionInfo::Reset() {
    std::memset(&fixed_, 0, sizeof fixed_);
    translations_.clear();
    valid_ = false;
}

uint16_t CFileVersionInfo::FileVersion(int part) const {
    // Parts 0 and 1 are the high and low halves of the MS word, parts 2 and 3 those of the LS
    // word: MS 0x00020005 gives part 0 = 2 and part 1 = 5.
    uint32_t v = part < 2 ? fixed_.dwFileVersionMS : fixed_.dwFileVersionLS;
    return static_cast<uint16_t>(part % 2 == 0 ? v >> 16 : v & 0xFFFF);
}

uint16_t CFileVersionInfo::ProductVersion(int part) const {
    uint32_t v = part < 2 ? fixed_.dwProductVersionMS : fixed_.dwProductVersionLS;
    return static_cast<uint16_t>(part % 2 == 0 ? v >> 16 : v & 0xFFFF);
}

bool CFileVersionInfo::Create(const void* addressInModule) {
    Reset();
    if (!addressInModule) return false;
    std::string path = tav::ServerModulePath(addressInModule);
    return !path.empty() && Create(path);
}

bool CFileVersionInfo::Create(const std::string& path) {
    Reset();
    if (path.empty()) return false;
    File file(path);
    Elf64_Ehdr eh;
    if (!file.Read(0, &eh, sizeof eh)) return false;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize < sizeof(Elf64_Shdr)) {
        return false;
    }
    // The whole section header table lies inside the file (a cut file is refused whole).
    if (eh.e_shoff > file.Size() || uint64_t(eh.e_shnum) * eh.e_shentsize > file.Size() - eh.e_shoff) return false;
    std::vector<unsigned char> desc;
    // Stops at the first note section that yields a TAV descriptor; a note section over 1 MiB or
    // one that cannot be read is skipped, but an unreadable section header ends the parse.
    for (uint64_t i = 0; i < eh.e_shnum && desc.empty(); ++i) {
        Elf64_Shdr sh;
        if (!file.Read(eh.e_shoff + i * eh.e_shentsize, &sh, sizeof sh)) return false;
        if (sh.sh_type != SHT_NOTE || sh.sh_size > kMaxNoteSection) continue;
        std::vector<unsigned char> notes(sh.sh_size);
        if (!file.Read(sh.sh_offset, notes.data(), notes.size())) continue;
        desc = FindNote(notes);
    }
    if (desc.size() < sizeof(TavFixedFileInfo)) return false;
    const unsigned char* d = desc.data();
    uint32_t* fields = &fixed_.dwSignature;
    // Fills the 13 fields in declaration order from little-endian words, indexing the struct as
    // consecutive uint32_t values starting at dwSignature.
    for (int i = 0; i < 13; ++i) fields[i] = tav::GetLe32(d + i * 4);
    if (fixed_.dwSignature != kSignature) {
        Reset();
        return false;
    }
    // Everything after the 52 fixed bytes is taken as whole 4-byte entries and a trailing 1 to 3
    // bytes are ignored: a 60-byte descriptor gives two entries, read at 52 and 56.
    for (size_t at = sizeof(TavFixedFileInfo); at + 4 <= desc.size(); at += 4) translations_.push_back(tav::GetLe32(d + at));
    if (translations_.empty()) {
        Reset();
        return false;
    }
    valid_ = true;
    return true;
}
