/*
 * Defines the stream constructor, the StreamLink list helpers and the registry's bookkeeping.
 * Register enters a stream into the all-streams map and, depending on its type, into the published
 * or played maps by name, by connection and slot, and by connection and name. Unregister removes
 * the stream from each map only where the entry is that very stream, so a stream that lost a name
 * clash never removes the one that won it. Per-connection and per-name inner maps are erased as
 * soon as they become empty.
 */
#include "client/rtmp/StreamRegistry.h"

#include <atomic>
#include <cstdio>

#include "client/rtmp/RTMPStream.h"
#include "client/rtmp/StreamLink.h"

namespace vela_rtmp {

CVelaRTMPStream::CVelaRTMPStream(uint32_t type, uint32_t slot, std::string name, CVelaRTMPProtocol* protocol,
                                 uint32_t protocolId, uint32_t chunkSize)
    : name_(std::move(name)), type_(type), slot_(slot), protocol_(protocol), protocolId_(protocolId),
      chunkSize_(chunkSize) {
    // A running number: an address may come back for the next stream, a number does not.
    static std::atomic<uint32_t> streamCount{0};
    char text[48];
    // Example: connection 7, slot 2, made as the fifth stream, gives 7_2_5.
    std::snprintf(text, sizeof text, "%d_%d_%d", static_cast<int32_t>(protocolId), static_cast<int32_t>(slot),
                  static_cast<int32_t>(++streamCount));
    uniqueName_ = text;
}

StreamLink* StreamLink::AddFront(StreamLink* first, CVelaRTMPStream* stream) {
    auto* node = new StreamLink{first, nullptr, stream};
    if (first) first->previous = node;
    return node;
}

// Returns the list's first node whichever node was removed, by stepping to a neighbour and walking
// back. Unlinking the first node of A-B-C gives B; unlinking C walks from B back to A.
StreamLink* StreamLink::Unlink(StreamLink* node) {
    if (!node) return nullptr;
    StreamLink* next = node->next;
    StreamLink* previous = node->previous;
    if (next) next->previous = previous;
    if (previous) previous->next = next;
    delete node;
    StreamLink* any = next ? next : previous;
    while (any && any->previous) any = any->previous;
    return any;
}

StreamLink* StreamLink::Find(StreamLink* first, const CVelaRTMPStream* stream) {
    for (StreamLink* node = first; node; node = node->next)
        if (node->stream == stream) return node;
    return nullptr;
}

void StreamLink::FreeAll(StreamLink* first) {
    while (first) {
        StreamLink* next = first->next;
        delete first;
        first = next;
    }
}

namespace {

// Erases only when the key maps to this stream, so a stream that was never entered under this key
// leaves the existing entry alone.
template <typename Map, typename Key>
void EraseIfSame(Map& map, const Key& key, const CVelaRTMPStream* stream) {
    auto it = map.find(key);
    if (it != map.end() && it->second == stream) map.erase(it);
}

template <typename Outer, typename Key>
void EraseInner(Outer& outer, uint32_t connectionId, const Key& key, const CVelaRTMPStream* stream) {
    auto it = outer.find(connectionId);
    if (it == outer.end()) return;
    EraseIfSame(it->second, key, stream);
    // Dropping the emptied inner map keeps a connection with no streams out of the outer map.
    if (it->second.empty()) outer.erase(it);
}

}  // namespace

void StreamRegistry::Register(CVelaRTMPStream* stream) {
    if (!stream) return;
    const uint32_t connection = stream->ProtocolId();
    const uint32_t id = stream->Slot();
    auto& own = all_[connection];
    // The listener hears only of slots new to the connection; a repeated Register still runs
    // through the type maps, where emplace keeps any existing entry.
    if (!own.count(id)) {
        if (application_) application_->OnStreamRegistered(stream);
        own.emplace(id, stream);
    }
    if (IsInStreamType(stream->Type())) {
        // One publisher per name across the application: a later stream with a taken name is not
        // entered under that name.
        publishedByName_.emplace(stream->Name(), stream);
        publishedById_[connection].emplace(id, stream);
        publishedByConnName_[connection].emplace(stream->Name(), stream);
    } else if (IsOutStreamType(stream->Type())) {
        playedById_[connection].emplace(id, stream);
        playedByConnName_[connection].emplace(stream->Name(), stream);
        // Players are grouped by name and then by connection, with one player per connection.
        playedByName_[stream->Name()].emplace(connection, stream);
    }
}

void StreamRegistry::Unregister(CVelaRTMPStream* stream) {
    if (!stream) return;
    // The listener is told before any map changes, while the stream can still be found.
    if (application_) application_->OnStreamUnregistered(stream);
    const uint32_t connection = stream->ProtocolId();
    const uint32_t id = stream->Slot();
    EraseInner(all_, connection, id, stream);
    EraseIfSame(publishedByName_, stream->Name(), stream);
    EraseInner(publishedById_, connection, id, stream);
    EraseInner(publishedByConnName_, connection, stream->Name(), stream);
    EraseInner(playedById_, connection, id, stream);
    EraseInner(playedByConnName_, connection, stream->Name(), stream);
    // playedByName_ nests by name rather than by connection, so it is handled separately from
    // EraseInner.
    auto it = playedByName_.find(stream->Name());
    if (it != playedByName_.end()) {
        EraseIfSame(it->second, connection, stream);
        if (it->second.empty()) playedByName_.erase(it);
    }
}

void StreamRegistry::UnregisterConnection(uint32_t connectionId) {
    auto it = all_.find(connectionId);
    if (it == all_.end()) return;
    // Pointers are copied first because Unregister erases from this very inner map and may erase
    // the outer entry that it holds.
    std::vector<CVelaRTMPStream*> streams;
    for (auto& [id, stream] : it->second) streams.push_back(stream);
    for (CVelaRTMPStream* stream : streams) Unregister(stream);
}

CVelaRTMPStream* StreamRegistry::FindPublishedByName(const std::string& name) const {
    auto it = publishedByName_.find(name);
    return it == publishedByName_.end() ? nullptr : it->second;
}

std::vector<CVelaRTMPStream*> StreamRegistry::FindPlayedByName(const std::string& name) const {
    std::vector<CVelaRTMPStream*> result;
    auto it = playedByName_.find(name);
    if (it != playedByName_.end())
        for (auto& [connection, stream] : it->second) result.push_back(stream);
    return result;
}

CVelaRTMPStream* StreamRegistry::Find(Table table, uint32_t connectionId, uint32_t streamId) const {
    // Example: Find(Table::Played, 7, 2) looks up playedById_[7][2] and gives null if either level
    // is missing.
    const ById& map = table == Table::All ? all_ : table == Table::Published ? publishedById_ : playedById_;
    auto outer = map.find(connectionId);
    if (outer == map.end()) return nullptr;
    auto inner = outer->second.find(streamId);
    return inner == outer->second.end() ? nullptr : inner->second;
}

}  // namespace vela_rtmp
