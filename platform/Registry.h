#pragma once
// The registry: three hives (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT) of
// keys with string and DWORD values. Each hive is one text file in the ".reg" export format,
// "<hive name>.reg", in RegistryFolder(). Key paths use backslashes ("SOFTWARE\TA.V\Q507");
// key and value names compare without regard to ASCII case; the empty value name is the
// key's default value ("@" in the file).
//
// A change is made only to a file that reads fully, and only when the rewritten file reads
// back with every value as it was (a text the format cannot hold is refused with EINVAL).
// Every change rewrites its hive file atomically (temporary file, then rename) under an
// exclusive flock of "<hive name>.lock", so processes writing at once never lose each
// other's values and a reader always sees a whole file. A hive whose folder cannot be
// written, or whose file has no write permission bits, refuses every change with an error
// and stays as it is.
//
// Results are 0 or an errno value (EACCES, ENOENT, EINVAL, ...), like the system's own
// registry calls return 0 or an error code.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

enum class RegistryHive { LocalMachine, CurrentUser, ClassesRoot };

// $TAV_REGISTRY_DIR, else $XDG_CONFIG_HOME/tav/registry, else ~/.config/tav/registry.
std::string RegistryFolder();
// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT".
const char* RegistryHiveName(RegistryHive hive);
// Full name of the hive's file.
std::string RegistryHiveFile(RegistryHive hive);

// One value of a hive as its file holds it, for checks over whole hives.
struct RegistryValueEntry {
    std::string key;   // path below the hive root, as first written
    std::string name;  // "" = the default value
    std::string kind;  // "string", "dword", or "hex(N)" for the other types
    std::string data;  // the text, the number in decimal, or the bytes
    bool operator==(const RegistryValueEntry&) const = default;
};
// Reads hive file text as the layer does. False when some line is not understood: the
// layer never rewrites such a file. *values gets every value that could be read.
bool RegistryReadHiveText(std::string_view text, RegistryHive hive, std::vector<RegistryValueEntry>* values);

// Deletes a key with all its sub-keys and values. ENOENT when there is no such key.
int RegistryDeleteKey(RegistryHive hive, std::string_view path);

// An open key. Opening checks that the key exists (Create makes it); each value call then
// reads or changes the hive file.
class RegistryKey {
public:
    RegistryKey() = default;

    // Creates the key and its missing parents, or opens it when it exists.
    int Create(RegistryHive hive, std::string_view path);
    // Opens an existing key: ENOENT when it does not exist.
    int Open(RegistryHive hive, std::string_view path);
    void Close() { open_ = false; }
    bool IsOpen() const { return open_; }
    const std::string& Path() const { return path_; }

    // Setting a value of a key that was deleted meanwhile creates the key again.
    int SetString(std::string_view name, std::string_view value);
    int SetDword(std::string_view name, uint32_t value);
    // ENOENT when the value is absent, EINVAL when it has the other type.
    int GetString(std::string_view name, std::string* value) const;
    int GetDword(std::string_view name, uint32_t* value) const;
    // ENOENT when the value is absent.
    int DeleteValue(std::string_view name);

private:
    RegistryHive hive_ = RegistryHive::CurrentUser;
    std::string path_;
    bool open_ = false;
};

}  // namespace tav
