#pragma once
// A doubly linked list of streams, known by its first node; new nodes go in front.
namespace vela_rtmp {

class CVelaRTMPStream;

struct StreamLink {
    StreamLink* next = nullptr;
    StreamLink* previous = nullptr;
    CVelaRTMPStream* stream = nullptr;

    // Puts a new node for the stream in front of first; returns the new first node.
    static StreamLink* AddFront(StreamLink* first, CVelaRTMPStream* stream);
    // Takes the node out, frees it and returns the first node of what is left (null when empty).
    static StreamLink* Unlink(StreamLink* node);
    // The node of a stream, or null.
    static StreamLink* Find(StreamLink* first, const CVelaRTMPStream* stream);
    // Frees every node of the list.
    static void FreeAll(StreamLink* first);
};

}  // namespace vela_rtmp
