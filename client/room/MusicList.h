#pragma once
// The song list "Music2/musiclist.xml" as bytes: read into a document and written back; and
// the music-list texts of requests. Free of Qt and of the download manager's worker.
#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace tav {

// Parses a music-list text into doc (empty when false): a request in UTF-8, the list in any
// encoding the parser detects. Line ends and whitespace-only texts are kept as they are, as
// the writer puts them back. False, with error saying why, for markup that does not parse, a
// NUL, or a character reference to no character.
bool ParseMusicXml(std::string_view text, pugi::xml_document* doc, std::string* error,
                   pugi::xml_encoding encoding = pugi::encoding_auto);

// ParseMusicXml of the list's bytes, and true only when they hold a <musiclist> root.
bool ReadMusicList(const std::string& bytes, pugi::xml_document* doc, std::string* error);

// The bytes the list is saved as: a UTF-16 declaration and the root, little-endian with a
// byte-order mark, indented by tabs.
std::string MusicListText(pugi::xml_node root);

// Whether the node, everything in it included, reads back the same from the list's bytes:
// every name and text is made of characters that UTF-16 and XML can carry.
bool StoresExactly(pugi::xml_node node);

}  // namespace tav
