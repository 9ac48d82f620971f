#pragma once
// Remote shared objects: named property maps that every connection using them may change.
// The store is changed by the clients' requests; per connection, notes record what changed
// (nothing turns them into messages: the server sends no shared-object message back).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/rtmp/Variant.h"

namespace vela_rtmp {

class CVelaRTMPProtocol;

struct SONote {
    std::string key;
    uint8_t kind = 0;  // 11 use success, 8 clear, 4 change, 5 success, 9 remove
};

class SO {
public:
    // Nothing reads the notes yet: each connection keeps only its newest ones.
    static constexpr size_t kMaxNotesPerUser = 1024;

    SO(std::string name, bool persistent);
    virtual ~SO() = default;

    void RegisterProtocol(uint32_t id);
    void UnregisterProtocol(uint32_t id);
    const Variant& Set(const std::string& key, const Variant& value, uint32_t setter);
    void Unset(const std::string& key);

    const std::string& Name() const { return name_; }
    uint32_t Version() const { return version_; }
    bool Persistent() const { return persistent_; }
    const Variant& Properties() const { return properties_; }
    const std::map<uint32_t, uint32_t>& Users() const { return users_; }
    const std::map<uint32_t, std::deque<SONote>>& Notes() const { return notes_; }
    bool Changed() const { return changed_; }

private:
    void Note(uint32_t id, const std::string& key, uint8_t kind);
    void MarkChanged();

    std::string name_;
    uint32_t version_ = 1;
    bool persistent_;
    Variant properties_;
    std::map<uint32_t, uint32_t> users_;
    std::map<uint32_t, std::deque<SONote>> notes_;
    bool changed_ = false;
};

class SOManager {
public:
    SOManager() = default;
    virtual ~SOManager() = default;
    SOManager(const SOManager&) = delete;
    SOManager& operator=(const SOManager&) = delete;

    // Applies every primitive of a decoded shared-object message in order; false at the
    // first primitive that fails (those before it stay applied). Only a use creates the
    // object; any other primitive for an object that does not exist fails.
    bool Process(const Variant& message, uint32_t protocolId);
    bool Process(const Variant& message, const CVelaRTMPProtocol* protocol);
    SO* GetSO(const std::string& name, bool persistent);
    SO* FindSO(const std::string& name) const;
    // Forgets the connection in every object it used; deletes objects left without users
    // unless persistent.
    void UnregisterProtocol(uint32_t protocolId);
    void UnregisterProtocol(const CVelaRTMPProtocol* protocol);

    size_t ObjectCount() const { return objects_.size(); }
    // The objects a connection uses, each once.
    std::vector<SO*> ObjectsOf(uint32_t protocolId) const;

private:
    std::map<std::string, std::unique_ptr<SO>> objects_;
    std::map<uint32_t, std::vector<SO*>> users_;
};

}  // namespace vela_rtmp
