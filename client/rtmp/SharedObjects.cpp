/*
 * Keeps named shared property maps and records, per connection, what each change means for that
 * connection. SOManager turns decoded messages into calls on SO objects: a use creates or finds
 * the object and registers the connection, and change and remove requests go to Set and Unset,
 * each of which appends notes to the users' deques. SOManager also tracks which objects each
 * connection used, so UnregisterProtocol can drop the connection everywhere and delete
 * non-persistent objects that are left without users.
 */
#include "client/rtmp/SharedObjects.h"

#include <algorithm>

#include "client/rtmp/RTMPProtocol.h"
#include "client/rtmp/RTMPProtocolSerializer.h"

namespace vela_rtmp {

SO::SO(std::string name, bool persistent) : name_(std::move(name)), persistent_(persistent) {
    // An empty map, not null.
    properties_["_dummy_"];
    // Indexing a null variant turns it into a map; removing the key again leaves that map empty.
    properties_.RemoveKey("_dummy_");
}

// Creates the user's deque on first use; past kMaxNotesPerUser the oldest notes are dropped, so
// the 1025th note evicts the first.
void SO::Note(uint32_t id, const std::string& key, uint8_t kind) {
    std::deque<SONote>& notes = notes_[id];
    notes.push_back(SONote{key, kind});
    while (notes.size() > kMaxNotesPerUser) notes.pop_front();
}

// The version rises only on the first change made while changed_ is false; later changes share
// that version.
void SO::MarkChanged() {
    if (!changed_) {
        ++version_;
        changed_ = true;
    }
}

// A new or returning user gets the initial-data and clear notes, then one change note per property
// now stored; registering twice repeats all of them.
void SO::RegisterProtocol(uint32_t id) {
    users_[id] = id;
    Note(id, FormatText("SOT_CLIENT_INITIAL_DATA_%d", static_cast<int32_t>(id)), SO_USE_SUCCESS);
    Note(id, FormatText("SOT_CLIENT_CLEAR_DATA_%d", static_cast<int32_t>(id)), SO_CLEAR);
    for (const auto& [key, value] : properties_) Note(id, key, SO_CHANGE);
}

void SO::UnregisterProtocol(uint32_t id) {
    users_.erase(id);
    notes_.erase(id);
}

const Variant& SO::Set(const std::string& key, const Variant& value, uint32_t setter) {
    MarkChanged();
    Variant& stored = properties_[key];
    stored = value;
    // The setter's own note is SO_SUCCESS and every other user gets SO_CHANGE; a setter that is
    // not a user gets no note.
    for (const auto& [id, unused] : users_) Note(id, key, id == setter ? SO_SUCCESS : SO_CHANGE);
    return stored;
}

// Removing an absent key still marks a change and notes a removal to every user.
void SO::Unset(const std::string& key) {
    MarkChanged();
    properties_.RemoveKey(key);
    for (const auto& [id, unused] : users_) Note(id, key, SO_REMOVE);
}

SO* SOManager::GetSO(const std::string& name, bool persistent) {
    auto it = objects_.find(name);
    if (it == objects_.end()) it = objects_.emplace(name, std::make_unique<SO>(name, persistent)).first;
    return it->second.get();
}

SO* SOManager::FindSO(const std::string& name) const {
    auto it = objects_.find(name);
    return it == objects_.end() ? nullptr : it->second.get();
}

bool SOManager::Process(const Variant& message, const CVelaRTMPProtocol* protocol) {
    return protocol && Process(message, protocol->Id());
}

bool SOManager::Process(const Variant& message, uint32_t protocolId) {
    const Variant* shared = message.Find("sharedObject");
    if (!shared) return false;
    const Variant* nameValue = shared->Find("name");
    const Variant* persistence = shared->Find("persistence");
    // A missing name addresses the object named by the empty string.
    const std::string name = nameValue ? nameValue->AsText() : std::string();
    // Only a use makes an object: one made by any other message would have no user whose
    // leaving frees it.
    SO* so = FindSO(name);
    const Variant* primitives = shared->Find("primitives");
    if (!primitives || !primitives->IsMap()) return true;
    // Primitives are read by index keys 0, 1, and so on, and a gap fails the message at that
    // index. Example: primitive 0 is a use and primitive 1 a change {a: 1} for an unknown name;
    // FindSO finds nothing, the use creates the object, and the change then sets a.
    for (uint32_t i = 0; i < primitives->MapSize(); ++i) {
        const Variant* primitive = primitives->Find(Variant::IndexKey(i));
        if (!primitive) return false;
        const Variant* type = primitive->Find("type");
        const Variant* payload = primitive->Find("payload");
        const uint8_t kind = type ? type->AsUInt8() : 0;
        if (kind == SO_USE) {
            // The persistence flag counts only when this use creates the object; GetSO returns an
            // existing object unchanged.
            so = GetSO(name, persistence && persistence->AsBool());
        } else if (!so) {
            return false;
        }
        switch (kind) {
            case SO_USE: {
                so->RegisterProtocol(protocolId);
                // Each object once per connection, so that its release never meets a deleted one.
                std::vector<SO*>& used = users_[protocolId];
                if (std::find(used.begin(), used.end(), so) == used.end()) used.push_back(so);
                break;
            }
            case SO_REQUEST_CHANGE:
                if (payload && payload->IsMap())
                    for (const auto& [key, value] : *payload) so->Set(key, value, protocolId);
                break;
            case SO_REQUEST_REMOVE:
                if (payload && payload->IsMap())
                    for (uint32_t k = 0; k < payload->MapSize(); ++k) {
                        const Variant* item = payload->Find(Variant::IndexKey(k));
                        so->Unset(item ? item->AsText() : std::string());
                    }
                break;
            default: return false;
        }
    }
    return true;
}

void SOManager::UnregisterProtocol(const CVelaRTMPProtocol* protocol) {
    if (protocol) UnregisterProtocol(protocol->Id());
}

void SOManager::UnregisterProtocol(uint32_t protocolId) {
    auto it = users_.find(protocolId);
    if (it == users_.end()) return;
    // Each object appears once in the list, so an object erased here, and freed by its unique_ptr,
    // is never reached again.
    for (SO* so : it->second) {
        so->UnregisterProtocol(protocolId);
        if (so->Users().empty() && !so->Persistent()) objects_.erase(so->Name());
    }
    users_.erase(it);
}

std::vector<SO*> SOManager::ObjectsOf(uint32_t protocolId) const {
    auto it = users_.find(protocolId);
    return it == users_.end() ? std::vector<SO*>() : it->second;
}

}  // namespace vela_rtmp
