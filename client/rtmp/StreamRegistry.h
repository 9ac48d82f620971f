#pragma once
// The application-wide index of published and played streams, by connection, slot and name.
// It takes no lock: its owner serialises the calls.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vela_rtmp {

class CVelaRTMPStream;

// Told when a stream enters or leaves the registry.
class StreamRegistryListener {
public:
    virtual void OnStreamRegistered(CVelaRTMPStream* stream) = 0;
    virtual void OnStreamUnregistered(CVelaRTMPStream* stream) = 0;

protected:
    ~StreamRegistryListener() = default;
};

class StreamRegistry {
public:
    // The maps keyed by connection and stream id that Find can search.
    enum class Table { All, Published, Played };

    explicit StreamRegistry(StreamRegistryListener* application) : application_(application) {}
    StreamRegistry(const StreamRegistry&) = delete;
    StreamRegistry& operator=(const StreamRegistry&) = delete;

    // Enters the stream; an existing entry of any map is never replaced.
    void Register(CVelaRTMPStream* stream);
    // Removes the stream from every map that holds it.
    void Unregister(CVelaRTMPStream* stream);
    // Unregisters every stream of one connection.
    void UnregisterConnection(uint32_t connectionId);

    CVelaRTMPStream* FindPublishedByName(const std::string& name) const;
    // One play stream per connection, in connection order.
    std::vector<CVelaRTMPStream*> FindPlayedByName(const std::string& name) const;
    CVelaRTMPStream* Find(Table table, uint32_t connectionId, uint32_t streamId) const;

private:
    using ById = std::map<uint32_t, std::map<uint32_t, CVelaRTMPStream*>>;
    using ByName = std::map<uint32_t, std::map<std::string, CVelaRTMPStream*>>;

    std::map<uint32_t, std::map<uint32_t, CVelaRTMPStream*>> all_;
    std::map<std::string, CVelaRTMPStream*> publishedByName_;
    ById publishedById_;
    ByName publishedByConnName_;
    ById playedById_;
    ByName playedByConnName_;
    std::map<std::string, std::map<uint32_t, CVelaRTMPStream*>> playedByName_;
    StreamRegistryListener* application_;
};

}  // namespace vela_rtmp
