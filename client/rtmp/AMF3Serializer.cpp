/*
 * Reads AMF3 values into Variant trees, keeping the three AMF3 reference tables: strings, objects
 * and traits. ReadValue consumes the marker and dispatches. Arrays and objects reserve their
 * objects_ slot before reading members, so indexes follow the order the encoder counts, and they
 * fill the slot once the value is complete. Each copy taken from the objects or traits table goes
 * through CopyCharged, which measures it and deducts its nodes and bytes from the limits in use,
 * so repeated references cannot grow the tree without bound. limits_ points at a caller's limits
 * only during one Read call, and at ownLimits_ otherwise.
 */
#include "client/rtmp/AMF3Serializer.h"

#include <utility>

#include "client/rtmp/AMF0Serializer.h"
#include "client/rtmp/BufferIO.h"

namespace vela_rtmp {

namespace {

// The only externalizable class ReadExternal accepts.
constexpr char kArrayCollection[] = "flex.messaging.io.ArrayCollection";
// Keys of a traits description kept in traits_; kTraits is also the key under which a read object
// holds its sealed member values.
constexpr char kIsDynamic[] = "____isDynamic____";
constexpr char kClassName[] = "____class_name____";
constexpr char kTraits[] = "____traits____";
// Marks a traits description of an externalizable class, which a traits reference may name.
constexpr char kExternalizable[] = "____externalizable____";

// What CopyCharged needs to know of a subtree: its node count, the bytes of its keys and string
// text, and its levels below the root.
struct TreeSize {
    uint64_t nodes = 0;
    uint64_t bytes = 0;
    int height = 0;
};

// Size of a subtree, walked without recursion; stops counting once past nodeLimit.
TreeSize Measure(const Variant& root, uint64_t nodeLimit) {
    TreeSize size;
    std::vector<std::pair<const Variant*, int>> pending{{&root, 0}};
    // The loop ends once the count passes nodeLimit, so a huge tree costs at most nodeLimit + 1
    // visits, which is enough for the caller to see the limit exceeded.
    while (!pending.empty() && size.nodes <= nodeLimit) {
        auto [node, level] = pending.back();
        pending.pop_back();
        ++size.nodes;
        if (level > size.height) size.height = level;
        // Example: a map with keys a and bc, holding strings of 3 and 0 bytes, gives 3 nodes, 6
        // bytes and height 1.
        if (node->Type() == V_STRING) size.bytes += node->AsText().size();
        for (const auto& [key, child] : *node) {
            size.bytes += key.size();
            pending.emplace_back(&child, level + 1);
        }
    }
    return size;
}

}  // namespace

bool AMF3Serializer::Read(CIOCPBuffer& buffer, Variant& target) {
    limits_ = &ownLimits_;
    return ReadValue(buffer, target, 0);
}

bool AMF3Serializer::Read(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth) {
    limits_ = &limits;
    const bool ok = ReadValue(buffer, target, depth);
    // Pointing back at ownLimits_ keeps limits_ from holding on to the caller's object after the
    // call.
    limits_ = &ownLimits_;
    return ok;
}

bool AMF3Serializer::ReadU29(CIOCPBuffer& buffer, uint32_t& value) {
    const uint32_t start = buffer.ReadPos();
    value = 0;
    // Up to four bytes: the first three give 7 bits each while their high bit is set, and the
    // fourth gives all 8, for 29 bits. Example: 0x81 0x00 gives 1 << 7 | 0 = 128.
    for (int i = 0; i < 4; ++i) {
        uint8_t byte;
        if (!io::ReadU8(buffer, byte)) {
            // Short input rewinds to the first byte, so nothing is half consumed.
            buffer.SetReadPos(start);
            return false;
        }
        if (i == 3) {
            value = value << 8 | byte;
            return true;
        }
        value = value << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) return true;
    }
    return true;
}

bool AMF3Serializer::Charge(uint64_t bytes) {
    if (bytes > limits_->bytesLeft) return false;
    limits_->bytesLeft -= bytes;
    return true;
}

bool AMF3Serializer::CopyCharged(const Variant& source, Variant& target, int depth) {
    // Measure stops once past nodesLeft, so a large reference fails without being walked in full.
    const TreeSize size = Measure(source, limits_->nodesLeft);
    if (size.nodes > limits_->nodesLeft || size.bytes > limits_->bytesLeft) return false;
    // A subtree read at a shallow depth may be referred to from a deeper place, so its height is
    // checked against the depth where the copy lands.
    if (depth + size.height > kMaxAmfDepth) return false;
    limits_->nodesLeft -= static_cast<uint32_t>(size.nodes);
    limits_->bytesLeft -= size.bytes;
    target = source;
    return true;
}

bool AMF3Serializer::FillSlot(size_t slot, const Variant& value) {
    Variant copy;
    // Depth 0: the table copy has no place in the tree, so only its size counts.
    if (!CopyCharged(value, copy, 0)) return false;
    objects_[slot] = std::move(copy);
    return true;
}

bool AMF3Serializer::ReadStringBody(CIOCPBuffer& buffer, std::string& text) {
    uint32_t header;
    if (!ReadU29(buffer, header)) return false;
    // Low bit 0: a reference into strings_ at index header >> 1, charged by the text's size
    // because each use copies it.
    if (!(header & 1)) {
        const uint32_t index = header >> 1;
        if (index >= strings_.size() || !Charge(strings_[index].size())) return false;
        text = strings_[index];
        return true;
    }
    const uint32_t length = header >> 1;
    // The empty string returns before the table, so it never takes an index in strings_.
    if (length == 0) {
        text.clear();
        return true;
    }
    if (!io::ReadBytes(buffer, length, text)) return false;
    // Inline strings enter the table in the order read, and later references index that order.
    strings_.push_back(text);
    return true;
}

bool AMF3Serializer::ReadString(CIOCPBuffer& buffer, Variant& target, bool readMarker) {
    // ReadValue has already consumed the marker and passes false.
    if (readMarker) {
        uint8_t marker;
        if (!io::ReadU8(buffer, marker) || marker != AMF3_STRING) return false;
    }
    std::string text;
    if (!ReadStringBody(buffer, text)) return false;
    target = text;
    return true;
}

bool AMF3Serializer::ReadValue(CIOCPBuffer& buffer, Variant& target, int depth) {
    if (depth > kMaxAmfDepth) return false;
    uint8_t marker;
    if (!io::ReadU8(buffer, marker)) return false;
    switch (marker) {
        case AMF3_UNDEFINED:
        case AMF3_NULL:
            target.Reset();
            return true;
        case AMF3_FALSE: target = false; return true;
        case AMF3_TRUE: target = true; return true;
        case AMF3_INTEGER: {
            uint32_t value;
            if (!ReadU29(buffer, value)) return false;
            // Stored as ReadU29 builds it, an unsigned number below 2^29.
            target = value;
            return true;
        }
        case AMF3_DOUBLE: {
            double value;
            if (!io::ReadDouble(buffer, value)) return false;
            target = value;
            return true;
        }
        case AMF3_STRING: return ReadString(buffer, target, false);
        case AMF3_ARRAY: return ReadArray(buffer, target, depth);
        case AMF3_OBJECT: return ReadObject(buffer, target, depth);
        case AMF3_XML_DOC:
        case AMF3_DATE:
        case AMF3_XML:
        // These four share one layout: either a reference, or a header followed by an inline body.
        case AMF3_BYTE_ARRAY: return ReadSimpleObject(buffer, target, marker, depth);
        default: return false;
    }
}

bool AMF3Serializer::ReadSimpleObject(CIOCPBuffer& buffer, Variant& target, uint8_t marker, int depth) {
    uint32_t header;
    if (!ReadU29(buffer, header)) return false;
    if (!(header & 1)) {
        const uint32_t index = header >> 1;
        // Reference: a charged copy of the earlier value at index header >> 1.
        return index < objects_.size() && CopyCharged(objects_[index], target, depth);
    }
    Variant value;
    if (marker == AMF3_DATE) {
        double milliseconds;
        VariantDateTime dateTime;
        // A date ignores the rest of the header and reads an eight-byte millisecond double;
        // out-of-range dates fail as they do in AMF0.
        if (!io::ReadDouble(buffer, milliseconds) || !DateTimeFromMilliseconds(milliseconds, dateTime)) return false;
        value = dateTime;
    } else {
        std::string bytes;
        // XML and byte arrays: header >> 1 bytes, kept as a string.
        if (!io::ReadBytes(buffer, header >> 1, bytes)) return false;
        value = bytes;
    }
    // No slot is reserved beforehand, since these values hold no members that could refer back.
    objects_.push_back(value);
    target = std::move(value);
    return true;
}

bool AMF3Serializer::ReadArray(CIOCPBuffer& buffer, Variant& target, int depth) {
    uint32_t header;
    if (!ReadU29(buffer, header)) return false;
    if (!(header & 1)) {
        const uint32_t index = header >> 1;
        return index < objects_.size() && CopyCharged(objects_[index], target, depth);
    }
    // The slot is reserved before members are read, so this array keeps the index the encoder gave
    // it although its members add entries after it. A member that refers back to the slot
    // meanwhile gets an empty value.
    const size_t slot = objects_.size();
    objects_.emplace_back();
    for (;;) {
        std::string key;
        if (!ReadStringBody(buffer, key)) return false;
        // The associative part ends at an empty key; named members come before the dense ones.
        if (key.empty()) break;
        if (!ReadValue(buffer, target[key], depth + 1)) return false;
    }
    // Each value takes at least one byte, so a count beyond the data fails at its end.
    const uint32_t count = header >> 1;
    // Dense members go to index keys 0 to count - 1.
    for (uint32_t i = 0; i < count; ++i)
        if (!ReadValue(buffer, target[i], depth + 1)) return false;
    target.MarkArray();
    // The finished array is copied into its slot and charged once more.
    return FillSlot(slot, target);
}

bool AMF3Serializer::ReadExternal(CIOCPBuffer& buffer, Variant& target, const std::string& className, size_t slot,
                                  int depth) {
    // Any other externalizable class fails the read, because its body has no known layout.
    if (className != kArrayCollection) return false;
    target.SetTypeName(className);
    // The collection's source takes the collection's place in the tree; it still counts as a
    // level, or collections of collections would nest without limit.
    if (!ReadValue(buffer, target, depth + 1)) return false;
    return FillSlot(slot, target);
}

bool AMF3Serializer::ReadObject(CIOCPBuffer& buffer, Variant& target, int depth) {
    uint32_t flags;
    if (!ReadU29(buffer, flags)) return false;
    // Low bit 0: a reference to a whole object at index flags >> 1.
    if (!(flags & 1)) {
        const uint32_t index = flags >> 1;
        return index < objects_.size() && CopyCharged(objects_[index], target, depth);
    }
    const size_t slot = objects_.size();
    objects_.emplace_back();

    Variant traits;
    bool dynamic;
    // Bit 1 clear: the traits come by reference at index flags >> 2 and are copied and charged
    // like any table entry.
    if (!(flags & 2)) {
        const uint32_t index = flags >> 2;
        if (index >= traits_.size() || !CopyCharged(traits_[index], traits, 0)) return false;
        // A referenced externalizable class goes straight to its body; no member names follow.
        if (traits[kExternalizable].AsBool())
            return ReadExternal(buffer, target, traits[kClassName].AsText(), slot, depth);
        dynamic = traits[kIsDynamic].AsBool();
    } else if ((flags & 7) == 7) {
        std::string className;
        if (!ReadStringBody(buffer, className)) return false;
        // The traits of an externalizable class take a slot too; later objects of the class
        // refer to them.
        traits[kClassName] = className;
        traits[kIsDynamic] = false;
        traits[kExternalizable] = true;
        traits_.push_back(traits);
        return ReadExternal(buffer, target, className, slot, depth);
    } else {
        // Inline traits: bit 3 marks a dynamic object, and flags >> 4 counts the sealed names.
        // Example: 0x0B (binary 1011) is an inline object with inline traits, dynamic, with no
        // sealed names.
        dynamic = (flags & 8) != 0;
        traits[kIsDynamic] = dynamic;
        std::string className;
        if (!ReadStringBody(buffer, className)) return false;
        traits[kClassName] = className;
        const uint32_t sealed = flags >> 4;
        // Every name takes at least one byte, so a count beyond the data fails at its end.
        for (uint32_t i = 0; i < sealed; ++i) {
            std::string name;
            if (!ReadStringBody(buffer, name)) return false;
            // Names are stored under index keys 0, 1 and so on, so they can be looked up in order
            // below.
            traits[kTraits][i] = name;
        }
        if (sealed > 0) traits[kTraits].MarkArray();
        traits_.push_back(traits);
    }

    const std::string className = traits[kClassName].AsText();
    // An empty class name marks an anonymous object, which gets no type name.
    if (!className.empty()) target.SetTypeName(className);

    // Sealed values follow in the order of the names. Each is stored under kTraits and its name,
    // two levels below the object, hence depth + 2.
    if (const Variant* names = traits.Find(kTraits); names && names->IsMap()) {
        const uint32_t count = names->MapSize();
        for (uint32_t i = 0; i < count; ++i) {
            const Variant* name = names->Find(Variant::IndexKey(i));
            const std::string text = name ? name->AsText() : std::string();
            if (!ReadValue(buffer, target[kTraits][text], depth + 2)) return false;
        }
    }
    // Dynamic members follow the sealed ones as name and value pairs, up to an empty name.
    if (dynamic) {
        for (;;) {
            std::string key;
            if (!ReadStringBody(buffer, key)) return false;
            if (key.empty()) break;
            if (!ReadValue(buffer, target[key], depth + 1)) return false;
        }
    }
    // As with arrays, the finished object replaces the reserved empty slot.
    return FillSlot(slot, target);
}

}  // namespace vela_rtmp
