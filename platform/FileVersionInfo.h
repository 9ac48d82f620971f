#pragma once
// The version record of a program or library: the fixed file information and the
// translation table of the ELF note ".note.tav.version" (owner "TAV", type 1) that every
// deliverable carries in place of a version resource.
#include <cstdint>
#include <string>
#include <vector>

// The 52-byte fixed file information, 13 little-endian 32-bit numbers.
struct TavFixedFileInfo {
    uint32_t dwSignature;  // 0xFEEF04BD
    uint32_t dwStrucVersion;
    uint32_t dwFileVersionMS;
    uint32_t dwFileVersionLS;
    uint32_t dwProductVersionMS;
    uint32_t dwProductVersionLS;
    uint32_t dwFileFlagsMask;
    uint32_t dwFileFlags;
    uint32_t dwFileOS;
    uint32_t dwFileType;  // 1 program, 2 library
    uint32_t dwFileSubtype;
    uint32_t dwFileDateMS;
    uint32_t dwFileDateLS;
};
static_assert(sizeof(TavFixedFileInfo) == 52);

class CFileVersionInfo {
public:
    static constexpr uint32_t kSignature = 0xFEEF04BD;

    CFileVersionInfo() { Reset(); }
    virtual ~CFileVersionInfo() { Reset(); }

    // The record of the module holding this address (the program itself included); false
    // for null or when the module's file cannot be named.
    bool Create(const void* addressInModule);
    // The record of the file; false and every field zero when the file has no valid
    // record (no note, a wrong signature, an empty translation table, not ELF64).
    bool Create(const std::string& path);
    void Reset();

    bool IsValid() const { return valid_; }
    const TavFixedFileInfo& FixedFileInfo() const { return fixed_; }
    // Parts 0..3 of the file and product version, most significant first.
    uint16_t FileVersion(int part) const;
    uint16_t ProductVersion(int part) const;
    // Entries of the translation table: the language in the low half, the code page in the high.
    const std::vector<uint32_t>& Translations() const { return translations_; }

private:
    TavFixedFileInfo fixed_;
    std::vector<uint32_t> translations_;
    bool valid_ = false;
};
