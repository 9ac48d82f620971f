// The install probe library as a host sees it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/Profile.h"
#include "platform/Com.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "tav/InstallProbe.h"

namespace fs = std::filesystem;
using tav::RegistryHive;

namespace {

std::string Shell(const std::string& command, int* exitCode = nullptr) {
    std::string out;
    // Standard error is merged into the captured text. If popen fails, the result is empty and
    // exitCode is left as it was.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A command killed by a signal reports -1, not its status.
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

int RunRegsvr32(const std::vector<std::string>& args) {
    pid_t pid = tav::Spawn(REGSVR32, args);
    int code = -1;
    // A failed spawn, or no exit within 60 seconds, gives -1.
    if (pid < 0 || !tav::WaitProcess(pid, 60000, &code)) return -1;
    return code;
}

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every key ("key") and value ("key|name=value") of a hive file, the hive's name left out.
std::set<std::string> HiveEntries(RegistryHive hive) {
    std::set<std::string> entries;
    // The file is read as text. Lines of the form "[<hive name>\key]" open a key, '@="v"' is its
    // default value, and '"n"="v"' is a named value. For example, the key "CLSID\{X}" followed by
    // '@="Other"' gives "CLSID\{X}" and "CLSID\{X}|=Other".
    std::istringstream in(Slurp(tav::RegistryHiveFile(hive)));
    const std::string prefix = std::string("[") + tav::RegistryHiveName(hive);
    std::string line, key;
    while (std::getline(in, line)) {
        // rfind at position 0 tests only for a prefix. A match means the line is not empty, so
        // back() is valid.
        if (line.rfind(prefix, 0) == 0 && line.back() == ']') {
            key = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            if (!key.empty() && key[0] == '\\') key.erase(0, 1);
            entries.insert(key);
        } else if (line.rfind("@=\"", 0) == 0) {
            // The value is taken between '@="' and the closing quote; no escapes are undone.
            entries.insert(key + "|=" + line.substr(3, line.size() - 4));
        } else if (!line.empty() && line[0] == '"') {
            size_t eq = line.find("\"=\"");
            // The name runs from after the opening quote up to '"="', and the value follows it up
            // to the final quote.
            entries.insert(key + "|" + line.substr(1, eq - 1) + "=" + line.substr(eq + 3, line.size() - eq - 4));
        }
    }
    return entries;
}

// What registering the probe at `path` writes, under the classes root `root` ("" or "Software\Classes\").
std::set<std::string> ProbeEntries(const std::string& path, const std::string& root) {
    const std::string clsid = "CLSID\\{ABF1FE58-4E4A-4EE2-B7A1-D86FC62C7B50}";
    const std::string appid = "{D8B724B4-87CF-4982-BC7C-089A9A87F57D}";
    const std::string lib = "TypeLib\\{E5D6227E-0FA0-4E7E-B1B6-EC9C73110E88}";
    const std::string progId = "InstallProbe.TAVInstallProbe";
    // Keys appear on their own and under their values. This works because HiveEntries records a
    // key whenever a section line for it appears.
    const std::vector<std::string> table = {
        // The application id.
        "AppID", "AppID\\" + appid, "AppID\\" + appid + "|=InstallProbe", "AppID\\InstallProbe.DLL",
        "AppID\\InstallProbe.DLL|AppID=" + appid,
        // The ProgIDs.
        progId + ".1", progId + ".1|=TAVInstallProbe Class", progId + ".1\\CLSID",
        progId + ".1\\CLSID|={ABF1FE58-4E4A-4EE2-B7A1-D86FC62C7B50}", progId, progId + "|=TAVInstallProbe Class",
        progId + "\\CLSID", progId + "\\CLSID|={ABF1FE58-4E4A-4EE2-B7A1-D86FC62C7B50}", progId + "\\CurVer",
        progId + "\\CurVer|=" + progId + ".1",
        // The class.
        "CLSID", clsid, clsid + "|=TAVInstallProbe Class", clsid + "|AppID=" + appid, clsid + "\\ProgID",
        clsid + "\\ProgID|=" + progId + ".1", clsid + "\\VersionIndependentProgID",
        clsid + "\\VersionIndependentProgID|=" + progId, clsid + "\\Programmable", clsid + "\\Control",
        clsid + "\\InprocServer32", clsid + "\\InprocServer32|=" + path,
        clsid + "\\InprocServer32|ThreadingModel=Apartment", clsid + "\\ToolboxBitmap32",
        clsid + "\\ToolboxBitmap32|=" + path + ", 102", clsid + "\\MiscStatus", clsid + "\\MiscStatus|=0",
        clsid + "\\MiscStatus\\1", clsid + "\\MiscStatus\\1|=131473", clsid + "\\TypeLib",
        clsid + "\\TypeLib|={E5D6227E-0FA0-4E7E-B1B6-EC9C73110E88}", clsid + "\\Version", clsid + "\\Version|=1.0",
        // The type library.
        "TypeLib", lib, lib + "\\1.0", lib + "\\1.0|=InstallProbe 1.0 类型库", lib + "\\1.0\\0", lib + "\\1.0\\0\\linux64",
        lib + "\\1.0\\0\\linux64|=" + path, lib + "\\1.0\\FLAGS", lib + "\\1.0\\FLAGS|=0"};
    std::set<std::string> entries;
    // The same table serves machine registration (root "") and per-user registration (root
    // "Software\Classes\").
    for (const auto& e : table) entries.insert(root + e);
    return entries;
}

void SetString(RegistryHive hive, const std::string& key, const std::string& name, const std::string& value) {
    tav::RegistryKey k;
    // The key is created if missing. A failed ASSERT here returns only from this helper.
    ASSERT_EQ(k.Create(hive, key), 0);
    ASSERT_EQ(k.SetString(name, value), 0);
}

std::string GetString(RegistryHive hive, const std::string& key, const std::string& name) {
    tav::RegistryKey k;
    std::string v;
    // "<missing>" lets a caller tell an absent value from an empty one.
    if (k.Open(hive, key) != 0 || k.GetString(name, &v) != 0) return "<missing>";
    return v;
}

// Every file below a folder.
std::set<std::string> Files(const fs::path& dir) {
    std::set<std::string> files;
    // Folders are listed as well as files, so a newly made folder also shows up as a difference.
    for (const auto& e : fs::recursive_directory_iterator(dir)) files.insert(e.path().string());
    return files;
}

// The probe library loaded from a path, with its exports.
struct Probe {
    tav::Module module;
    tav::DllGetClassObjectFunc getClassObject = nullptr;
    tav::DllCanUnloadNowFunc canUnloadNow = nullptr;
    tav::DllInstallFunc install = nullptr;

    explicit Probe(const std::string& path) {
        // If the load fails, every pointer stays null and Loaded is false; tests check Loaded
        // before calling through them.
        if (!module.Open(path)) return;
        getClassObject = module.Function<tav::DllGetClassObjectFunc>(tav::kDllGetClassObjectName);
        canUnloadNow = module.Function<tav::DllCanUnloadNowFunc>(tav::kDllCanUnloadNowName);
        install = module.Function<tav::DllInstallFunc>(tav::kDllInstallName);
    }
    bool Loaded() const { return getClassObject && canUnloadNow && install; }

    tav::ITAVInstallProbe* Create() {
        void* f = nullptr;
        if (getClassObject(&tav::CLSID_TAVInstallProbe, &tav::IID_IClassFactory, &f) != tav::S_OK) return nullptr;
        auto* factory = static_cast<tav::IClassFactory*>(f);
        void* o = nullptr;
        tav::HRESULT hr = factory->CreateInstance(nullptr, tav::IID_ITAVInstallProbe, &o);
        // The factory's reference is dropped here, so the returned control holds the only
        // reference, and the caller must Release it.
        factory->Release();
        return hr == tav::S_OK ? static_cast<tav::ITAVInstallProbe*>(o) : nullptr;
    }
};

// The answer as a caller with a small first buffer gets it.
std::string Ask(tav::ITAVInstallProbe* probe) {
    char small[8];
    uint32_t length = 0;
    // A first call with 8 bytes. An answer of at most 7 characters arrives complete; the empty
    // answer, for instance, reports 1 and returns "".
    if (probe->CheckLocalInstalledInfo(small, sizeof small, &length) != tav::S_OK || length == 0) return "<failed>";
    if (length <= sizeof small) return small;
    // A longer answer is asked for again with exactly the reported size. "get info error" reports
    // 15, for example, and the second call must report the same length and end in a terminator.
    std::vector<char> buffer(length);
    uint32_t again = 0;
    if (probe->CheckLocalInstalledInfo(buffer.data(), length, &again) != tav::S_OK || again != length) return "<failed>";
    if (buffer[length - 1] != '\0') return "<unterminated>";
    return std::string(buffer.data(), length - 1);
}

std::string ExpectedAnswer(const std::string& fileVersion, const std::string& productVersion) {
    // This matches GetVersionInfoXml's layout, with tab indent, a newline after each element and a
    // trailing newline.
    return "<fileInfo>\n\t<name>TavMusic.exe</name>\n\t<file Version>" + fileVersion +
           "</file Version>\n\t<product Version>" + productVersion + "</product Version>\n</fileInfo>\n";
}

class InstallProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tavprobeXXXXXX";
        // Each test gets its own temporary folder.
        root_ = mkdtemp(templ);
        // The tests expect registry reads and writes, both their own and those of the spawned
        // regsvr32, to go to hive files below TAV_REGISTRY_DIR.
        UseRegistry("registry");
    }
    void TearDown() override {
        unsetenv("TAV_REGISTRY_DIR");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    void UseRegistry(const std::string& name) {
        // Switching to an unused name starts an empty registry within the same test.
        registry_ = root_ / name;
        setenv("TAV_REGISTRY_DIR", registry_.c_str(), 1);
    }
    // A copy of /bin/true named TavMusic in `folder`, with a version note of file version
    // 2.1.4.726 and product version 3.0.0.1 unless bare.
    fs::path MakeTavMusic(const fs::path& folder, bool bare = false) {
        fs::create_directories(folder);
        const fs::path out = folder / "TavMusic";
        if (bare) {
            // A plain copy with no version note, so the probe cannot read a version from it.
            fs::copy_file("/bin/true", out);
            return out;
        }
        const fs::path note = root_ / "note.bin";
        std::string script =
            "import struct,sys; d=struct.pack('<13I2H',0xFEEF04BD,0x10000,(2<<16)|1,(4<<16)|726,(3<<16)|0,1,"
            "0x3F,0,0,1,0,0,0,0x0804,0x04B0); sys.stdout.buffer.write(struct.pack('<III',4,len(d),1)+b'TAV\\0'+d)";
        int rc = -1;
        // python3 writes the note's bytes into a file, and objcopy adds that file to the copy as
        // the section .note.tav.version.
        std::string out1 = Shell(std::string(PYTHON3) + " -c \"" + script + "\" > '" + note.string() + "'", &rc);
        EXPECT_EQ(rc, 0) << out1;
        out1 = Shell("objcopy --add-section .note.tav.version='" + note.string() + "' /bin/true '" + out.string() + "'",
                     &rc);
        EXPECT_EQ(rc, 0) << out1;
        return out;
    }

    fs::path root_;
    fs::path registry_;
};

}  // namespace

TEST(InstallProbeLibrary, ExportsExactlyTheServerEntryPoints) {
    int rc = -1;
    // Only symbol rows count, meaning those whose first field is a number followed by a colon and
    // whose section is not UND. Any UNIQUE binding fails the test, and the defined names must be
    // exactly the five exports.
    const std::string out = Shell(std::string("readelf --dyn-syms -W ") + INSTALL_PROBE, &rc);
    ASSERT_EQ(rc, 0) << out;
    std::set<std::string> defined;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        // The digit check skips readelf's header lines, such as the "Num:" row.
        if (num.back() != ':' || !isdigit(static_cast<unsigned char>(num[0])) || ndx == "UND") continue;
        EXPECT_NE(bind, "UNIQUE") << line;
        defined.insert(name);
    }
    EXPECT_EQ(defined, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                              "DllUnregisterServer", "DllInstall"}))
        << out;
}

TEST_F(InstallProbeTest, Regsvr32RegistersAndUnregistersTheEntriesAndLeavesOtherKeysAlone) {
    // Keys of other servers and of the client.
    SetString(RegistryHive::ClassesRoot, "CLSID\\{3F2A7C51-9B0E-4D6A-8E21-5C7D0B9A4F10}", "", "Other");
    SetString(RegistryHive::ClassesRoot, "AppID\\Other.DLL", "AppID", "{3F2A7C51-9B0E-4D6A-8E21-5C7D0B9A4F11}");
    SetString(RegistryHive::ClassesRoot, "q507\\shell\\open\\command", "", "\"/opt/tav/TavMusic\" \"%1\"");
    // The other servers' keys already create the "CLSID" and "AppID" roots, so the before set
    // holds them.
    const std::set<std::string> before = HiveEntries(RegistryHive::ClassesRoot);

    ASSERT_EQ(RunRegsvr32({INSTALL_PROBE, "/s"}), 0);
    std::set<std::string> expected = before;
    // Registration only adds entries: the expected set is the earlier one plus every probe entry.
    for (const auto& e : ProbeEntries(fs::path(INSTALL_PROBE).string(), "")) expected.insert(e);
    EXPECT_EQ(HiveEntries(RegistryHive::ClassesRoot), expected);

    // After unregistering, of the roots that registration added, only the shared "TypeLib" root
    // remains.
    ASSERT_EQ(RunRegsvr32({"/u", "/s", INSTALL_PROBE}), 0);
    expected = before;
    expected.insert("TypeLib");  // the shared roots stay
    EXPECT_EQ(HiveEntries(RegistryHive::ClassesRoot), expected);
    // Unregistering what is gone is fine.
    EXPECT_EQ(RunRegsvr32({"/u", "/s", INSTALL_PROBE}), 0);
}

TEST_F(InstallProbeTest, DllInstallRegistersPerUserAndReportsAFailedWrite) {
    Probe probe(INSTALL_PROBE);
    ASSERT_TRUE(probe.Loaded()) << probe.module.Error();
    // "USER" in capitals also selects per-user registration, because the command line is compared
    // without regard to case.
    ASSERT_EQ(probe.install(1, "USER"), tav::S_OK);
    std::set<std::string> expected = ProbeEntries(INSTALL_PROBE, "Software\\Classes\\");
    expected.insert("Software");
    expected.insert("Software\\Classes");
    EXPECT_EQ(HiveEntries(RegistryHive::CurrentUser), expected);
    // A per-user registration writes nothing to the classes root, so its hive file is never
    // created.
    EXPECT_FALSE(fs::exists(tav::RegistryHiveFile(RegistryHive::ClassesRoot)));
    ASSERT_EQ(probe.install(0, "user"), tav::S_OK);
    EXPECT_EQ(HiveEntries(RegistryHive::CurrentUser).count("Software\\Classes\\CLSID\\{ABF1FE58-4E4A-4EE2-B7A1-D86FC62C7B50}"),
              0u);

    // Any other command line registers for the machine; a hive that refuses writes fails it.
    UseRegistry("readonly");
    SetString(RegistryHive::ClassesRoot, "Other", "", "x");
    // The hive file becomes read-only for its owner, so registering there must fail.
    fs::permissions(tav::RegistryHiveFile(RegistryHive::ClassesRoot), fs::perms::owner_read);
    const std::set<std::string> before = HiveEntries(RegistryHive::ClassesRoot);
    EXPECT_EQ(probe.install(1, nullptr), tav::SELFREG_E_CLASS);
    // The failed registration and its undo leave the refused hive exactly as it was.
    EXPECT_EQ(HiveEntries(RegistryHive::ClassesRoot), before);
}

TEST_F(InstallProbeTest, AHostActivatesTheRegisteredPathAndAsksForTheBuiltClientsVersion) {
    // The client's program as built, in a folder of its own (the probe writes its settings file there).
    const fs::path install = root_ / "install";
    fs::create_directories(install);
    // The built program is copied, with its version note, and the recorded AppPath points at its
    // folder.
    fs::copy_file(TAVMUSIC, install / "TavMusic");
    SetString(RegistryHive::LocalMachine, "SOFTWARE\\TA.V\\Q507", "AppPath", install.string());
    ASSERT_EQ(RunRegsvr32({INSTALL_PROBE, "/s"}), 0);

    // The library is loaded from the path that registration wrote, not from the build path, to
    // show that the registered entry is usable.
    const std::string server =
        GetString(RegistryHive::ClassesRoot, "CLSID\\{ABF1FE58-4E4A-4EE2-B7A1-D86FC62C7B50}\\InprocServer32", "");
    Probe probe(server);
    ASSERT_TRUE(probe.Loaded()) << server << ": " << probe.module.Error();
    // Nothing is held yet, so the library may be unloaded.
    EXPECT_EQ(probe.canUnloadNow(), tav::S_OK);

    // The out pointer starts as non-null, so the null check below shows the failure cleared it.
    void* object = &object;
    EXPECT_EQ(probe.getClassObject(&tav::IID_ITAVInstallProbe, &tav::IID_IClassFactory, &object),
              tav::CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);

    ASSERT_EQ(probe.getClassObject(&tav::CLSID_TAVInstallProbe, &tav::IID_IClassFactory, &object), tav::S_OK);
    auto* factory = static_cast<tav::IClassFactory*>(object);
    // The factory reference alone holds a module lock.
    EXPECT_EQ(probe.canUnloadNow(), tav::S_FALSE);
    void* unused = nullptr;
    // Any non-null outer object is refused, here the factory itself.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<tav::IUnknown*>(factory), tav::IID_IUnknown, &unused),
              tav::CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(nullptr, tav::IID_ITAVInstallProbe, &object), tav::S_OK);
    auto* control = static_cast<tav::ITAVInstallProbe*>(object);
    factory->Release();
    EXPECT_EQ(probe.canUnloadNow(), tav::S_FALSE);  // the control is alive

    EXPECT_EQ(control->QueryInterface(tav::IID_ITAVInstallProbeUI, &unused), tav::E_NOINTERFACE);
    EXPECT_EQ(unused, nullptr);
    bool enabled = false;
    EXPECT_EQ(control->get_Enabled(&enabled), tav::S_OK);
    EXPECT_TRUE(enabled);
    control->put_Enabled(false);
    control->get_Enabled(&enabled);
    EXPECT_FALSE(enabled);

    // The version readelf shows in the built program's note: words 2..5 of its descriptor.
    int rc = -1;
    const std::string notes = Shell(std::string("readelf -n ") + TAVMUSIC, &rc);
    ASSERT_EQ(rc, 0) << notes;
    // The descriptor bytes follow the label "description data:", which is 17 characters long, in
    // the note whose owner is "TAV".
    size_t at = notes.find("description data:", notes.find("TAV "));
    ASSERT_NE(at, std::string::npos) << notes;
    std::istringstream bytes(notes.substr(at + 17));
    std::vector<unsigned> b;
    // Up to 24 hex bytes are read, which is six little-endian 32-bit words.
    for (unsigned v; b.size() < 24 && (bytes >> std::hex >> v);) b.push_back(v);
    ASSERT_EQ(b.size(), 24u) << notes;
    auto word = [&](int i) { return b[i * 4] | (b[i * 4 + 1] << 8) | (b[i * 4 + 2] << 16) | (b[i * 4 + 3] << 24); };
    auto version = [&](int ms) {
        return std::to_string(word(ms) >> 16) + "." + std::to_string(word(ms) & 0xFFFF) + "." +
               std::to_string(word(ms + 1) >> 16) + "." + std::to_string(word(ms + 1) & 0xFFFF);
    };
    EXPECT_EQ(Ask(control), ExpectedAnswer(version(2), version(4)));
    // The probe wrote its settings file into the install folder that AppPath names.
    EXPECT_EQ(tav::ProfileGetString("Client", "AutoUpdate", "", (install / "TavMusic.ini").string()), "1");

    control->Release();
    // With the last control released and no factory held, the library may unload.
    EXPECT_EQ(probe.canUnloadNow(), tav::S_OK);

    // A server lock keeps the library, with or without the class object.
    ASSERT_EQ(probe.getClassObject(&tav::CLSID_TAVInstallProbe, &tav::IID_IUnknown, &object), tav::S_OK);
    factory = static_cast<tav::IClassFactory*>(static_cast<tav::IUnknown*>(object));
    void* asFactory = nullptr;
    ASSERT_EQ(factory->QueryInterface(tav::IID_IClassFactory, &asFactory), tav::S_OK);
    static_cast<tav::IUnknown*>(object)->Release();
    factory = static_cast<tav::IClassFactory*>(asFactory);
    EXPECT_EQ(factory->LockServer(true), tav::S_OK);
    factory->Release();
    // The server lock alone keeps the library once the factory is released.
    EXPECT_EQ(probe.canUnloadNow(), tav::S_FALSE);
    ASSERT_EQ(probe.getClassObject(&tav::CLSID_TAVInstallProbe, &tav::IID_IClassFactory, &object), tav::S_OK);
    factory = static_cast<tav::IClassFactory*>(object);
    EXPECT_EQ(factory->LockServer(false), tav::S_OK);
    // Unlocking leaves only the factory reference, which still keeps the library loaded.
    EXPECT_EQ(probe.canUnloadNow(), tav::S_FALSE);
    factory->Release();
    EXPECT_EQ(probe.canUnloadNow(), tav::S_OK);
}

TEST_F(InstallProbeTest, AnswersFromTheRecordedFolderOrTheProtocolCommand) {
    const fs::path noted = root_ / "install";
    const fs::path blank = root_ / "Tav Music";
    const fs::path bare = root_ / "bare";
    MakeTavMusic(noted);
    MakeTavMusic(blank);
    MakeTavMusic(bare, true);
    std::ofstream(noted / "TavMusic.ini") << "[Client]\nServer=old\n[Other]\nKey=Value\n";
    const fs::path cwd = root_ / "cwd";
    fs::create_directories(cwd);

    const std::string answer = ExpectedAnswer("2.1.4.726", "3.0.0.1");
    const std::string kLm = "SOFTWARE\\TA.V\\Q507", kCommand = "q507\\shell\\open\\command";
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string answer;
        fs::path iniFolder;  // where [Client] AutoUpdate=1 is written; empty: no write anywhere
    } cases[] = {
        {"recorded folder", [&] { SetString(RegistryHive::LocalMachine, kLm, "AppPath", noted.string()); }, answer,
         noted},
        {"quoted command, folder with a blank",
         [&] {
             SetString(RegistryHive::LocalMachine, kLm, "AppName", "TavMusic");  // no AppPath
             SetString(RegistryHive::ClassesRoot, kCommand, "", "\"" + blank.string() + "/TavMusic\" \"%1\"");
         },
         answer, blank},
        {"unquoted command",
         [&] { SetString(RegistryHive::ClassesRoot, kCommand, "", noted.string() + "/TavMusic %1"); }, answer,
         noted},
        {"no key", [] {}, "get info error", {}},
        {"command without a folder",
         [&] { SetString(RegistryHive::ClassesRoot, kCommand, "", "TavMusic %1"); }, "get info error", {}},
        {"command without a program",
         [&] { SetString(RegistryHive::ClassesRoot, kCommand, "", "\"\" \"%1\""); }, "get info error", {}},
        {"empty recorded folder", [&] { SetString(RegistryHive::LocalMachine, kLm, "AppPath", ""); }, "", {}},
        {"program without a version note",
         [&] { SetString(RegistryHive::LocalMachine, kLm, "AppPath", bare.string()); }, "get info error", bare},
    };

    Probe probe(INSTALL_PROBE);
    ASSERT_TRUE(probe.Loaded()) << probe.module.Error();
    tav::ITAVInstallProbe* control = probe.Create();
    ASSERT_NE(control, nullptr);
    const fs::path oldCwd = fs::current_path();
    // The current folder is set to an empty one, so a settings file written to a relative path
    // would show up there.
    fs::current_path(cwd);
    int n = 0;
    for (const auto& c : cases) {
        // Each case starts from a fresh registry, so values from earlier cases cannot decide its
        // answer.
        UseRegistry("registry" + std::to_string(n++));
        c.setUp();
        fs::create_directories(registry_);
        std::set<std::string> filesBefore = Files(root_);
        std::set<std::string> expectedFiles = filesBefore;
        // Only the case's own settings file may appear; every other file and folder must stay the
        // same.
        if (!c.iniFolder.empty()) expectedFiles.insert((c.iniFolder / "TavMusic.ini").string());

        EXPECT_EQ(Ask(control), c.answer) << c.name;
        std::set<std::string> filesAfter = Files(root_);
        // Entries under the active registry folder are dropped from both sets before comparing.
        for (auto it = filesAfter.begin(); it != filesAfter.end();)  // the registry's own lock files
            it = it->rfind(registry_.string(), 0) == 0 ? filesAfter.erase(it) : std::next(it);
        for (auto it = expectedFiles.begin(); it != expectedFiles.end();)
            it = it->rfind(registry_.string(), 0) == 0 ? expectedFiles.erase(it) : std::next(it);
        EXPECT_EQ(filesAfter, expectedFiles) << c.name;
        if (!c.iniFolder.empty()) {
            const std::string ini = (c.iniFolder / "TavMusic.ini").string();
            EXPECT_EQ(tav::ProfileGetString("Client", "AutoUpdate", "", ini), "1") << c.name;
            // The settings file is removed so that the next case starts without it.
            fs::remove(ini);
        }
    }
    fs::current_path(oldCwd);
    // No case left a file in the current folder.
    EXPECT_TRUE(fs::is_empty(cwd));

    // The first write kept the settings file's other lines.
    SetString(RegistryHive::LocalMachine, kLm, "AppPath", noted.string());
    std::ofstream(noted / "TavMusic.ini") << "[Client]\nServer=old\n[Other]\nKey=Value\n";
    ASSERT_EQ(Ask(control), answer);
    const std::string ini = (noted / "TavMusic.ini").string();
    EXPECT_EQ(tav::ProfileGetString("Client", "Server", "", ini), "old");
    EXPECT_EQ(tav::ProfileGetString("Other", "Key", "", ini), "Value");
    EXPECT_EQ(tav::ProfileGetString("Client", "AutoUpdate", "", ini), "1");

    // The exact size is reported to a caller without a buffer, and a buffer of that size fits.
    uint32_t length = 0;
    // A size query with a null buffer and capacity 0 succeeds and reports the length including the
    // terminator.
    EXPECT_EQ(control->CheckLocalInstalledInfo(nullptr, 0, &length), tav::S_OK);
    EXPECT_EQ(length, answer.size() + 1);
    std::vector<char> exact(length, 'x');
    EXPECT_EQ(control->CheckLocalInstalledInfo(exact.data(), length, &length), tav::S_OK);
    EXPECT_EQ(std::string(exact.data()), answer);
    std::vector<char> shortBy1(length - 1, 'x');
    // A buffer one byte short still gives S_OK, but receives only a terminator.
    EXPECT_EQ(control->CheckLocalInstalledInfo(shortBy1.data(), length - 1, &length), tav::S_OK);
    EXPECT_EQ(shortBy1[0], '\0');

    // Pages match the text as it is; an XML parser rejects it.
    std::ofstream(root_ / "answer.xml") << answer;
    int rc = -1;
    std::string out = Shell("xmllint --noout '" + (root_ / "answer.xml").string() + "'", &rc);
    // xmllint rejects the answer, because element names with blanks are not well-formed XML.
    EXPECT_NE(rc, 0) << out;
    control->Release();
}
