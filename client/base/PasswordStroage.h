#pragma once
// The remembered users of the login dialog, in "q507.pi" beside the program: one line of
// Base64 of UTF-16LE text "<auto login 0|1>\r<last user>\r" then "<user>\r<password>\r" per user.
#include <map>
#include <string>

class CPasswordStroage {
public:
    explicit CPasswordStroage(std::string programFolder);

    // Fills the store from the file; a missing or unreadable file leaves it empty.
    void Load();
    // Writes the whole store. False when the file cannot be written.
    bool Save() const;

    bool Lookup(const std::string& user, std::string* password) const;
    void SetAt(const std::string& user, const std::string& password) { users_[user] = password; }
    void RemoveKey(const std::string& user) { users_.erase(user); }
    const std::map<std::string, std::string>& Users() const { return users_; }

    bool autoLogin = false;
    std::string lastUser;

    std::string FilePath() const { return folder_ + "/q507.pi"; }

    // The file's decoded text, for an editor that changes one item and keeps every other
    // item verbatim and in order (Save rewrites the whole store, sorted).
    enum class RawText { Ok, Missing, Undecodable };
    RawText ReadRawText(std::u16string* text) const;
    // Encodes the text and replaces the file with it (a new file, then renamed over the
    // old one), readable by its owner only.
    bool WriteRawText(const std::u16string& text) const;

private:
    std::string folder_;
    std::map<std::string, std::string> users_;
};
