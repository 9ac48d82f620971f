#include "platform/Q507Zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/Process.h"

namespace fs = std::filesystem;

namespace tav {
namespace {

constexpr size_t kMaxIdLength = 200;  // room for "-0.mp3" and the temporary suffix in a file name
constexpr char kMissing[] = "歌曲文件不存在";
constexpr char kDamaged[] = "歌曲文件已损坏";
constexpr char kBadName[] = "歌曲名称无效";

std::string Refusal(const char* message) {
    return std::string("<string><return value=\"false\"><errormsg>") + message + "</errormsg></return></string>";
}

SongFiles Fail(const char* message) {
    SongFiles files;
    files.result = Refusal(message);
    return files;
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A file written under a temporary name and renamed into place; removed unless kept.
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool Create(const std::string& folder, const std::string& final) {
        std::string tmpl = folder + "." + final + ".XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) return false;
        path_ = name.data();
        return true;
    }
    bool Write(const char* data, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    bool RenameTo(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

private:
    int fd_ = -1;
    std::string path_;
};

// Inflates one root entry into a temporary file, counting the bytes as they come: the size
// the archive states is not trusted.
bool Extract(zip_t* z, zip_int64_t index, uint64_t cap, const std::string& folder, const std::string& final,
             TempFile& out) {
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0));
    if (!in || !out.Create(folder, final)) return false;
    std::vector<char> buffer(1 << 16);
    uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) return false;  // damaged data or a wrong checksum
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (total > cap) return false;
        if (!out.Write(buffer.data(), static_cast<size_t>(n))) return false;
    }
    return out.Close();
}

}  // namespace

std::string SongIdOf(const std::string& archive) {
    std::string id = archive;
    if (id.size() > 4 && id.compare(id.size() - 4, 4, ".zip") == 0) id.resize(id.size() - 4);
    if (id.empty() || id.size() > kMaxIdLength) return {};
    // ASCII only, whatever the locale: an 8-bit locale's letters are not UTF-8 text.
    for (char c : id)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '_' && c != '-')
            return {};
    return id;
}

SongFiles UnpackSongArchive(const std::string& archive, const std::string& installFolder,
                            const std::string& playFolder, uint64_t entryCap) {
    const std::string id = SongIdOf(archive);
    // Refused before any path is built from it.
    if (id.empty()) return Fail(kBadName);
    std::string lower = id;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    const std::string path = installFolder + "/Music2/" + id + ".zip";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kMissing);
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_RDONLY, &error));
    if (!z) return Fail(kDamaged);

    const zip_int64_t track0 = zip_name_locate(z.get(), "track0.mp3", 0);
    const zip_int64_t track1 = zip_name_locate(z.get(), "track1.mp3", 0);
    const zip_int64_t mv = zip_name_locate(z.get(), "mv.flv", 0);
    if (track0 < 0 || track1 < 0) return Fail(kDamaged);

    std::string folder = playFolder;
    if (folder.empty() || folder.back() != '/') folder += '/';
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The files go in through the folder's path: a play folder that is a link could lead
    // them out of the installation.
    std::string folderName = folder;
    while (folderName.size() > 1 && folderName.back() == '/') folderName.pop_back();
    struct stat folderStat {};
    if (::lstat(folderName.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) return Fail(kDamaged);

    struct Part {
        zip_int64_t index;
        std::string name;
        TempFile file;
    };
    std::vector<std::unique_ptr<Part>> parts;
    parts.push_back(std::make_unique<Part>(Part{track0, lower + "-0.mp3", {}}));
    parts.push_back(std::make_unique<Part>(Part{track1, lower + "-1.mp3", {}}));
    if (mv >= 0) parts.push_back(std::make_unique<Part>(Part{mv, lower + ".flv", {}}));
    // Everything is taken out before anything is renamed: a damaged archive leaves no files.
    for (auto& part : parts)
        if (!Extract(z.get(), part->index, entryCap, folder, part->name, part->file)) return Fail(kDamaged);
    for (auto& part : parts)
        if (!part->file.RenameTo(folder + part->name)) return Fail(kDamaged);

    SongFiles files;
    files.track0 = folder + lower + "-0.mp3";
    files.track1 = folder + lower + "-1.mp3";
    // The RTMP server finds "<name>.flv" in the play folder; players name the stream without it.
    if (mv >= 0) files.mvFile = lower;
    files.result = "<string><return value=\"true\"/></string>";
    files.ok = true;
    return files;
}

}  // namespace tav

namespace {

void UnpackSong(const std::string& archive, std::string* track1, std::string* track0, std::string* mvFile,
                std::string* result) {
    const std::string install = tav::InstallFolder();
    tav::SongFiles files;
    if (install.empty())
        files.result = "<string><return value=\"false\"><errormsg>歌曲文件不存在</errormsg></return></string>";
    else
        files = tav::UnpackSongArchive(archive, install, install + "/Music2/Play/");
    if (track1) *track1 = files.track1;
    if (track0) *track0 = files.track0;
    if (mvFile) *mvFile = files.mvFile;
    if (result) *result = files.result;
}

constexpr Q507ZipFunctionTable kTable = {UnpackSong};

}  // namespace

const Q507ZipFunctionTable* KO_ZipLibsFunc() { return &kTable; }
