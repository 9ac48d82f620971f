#pragma once
// The song list "Music2/musiclist.xml" as bytes: read into a document and written back.
// Free of Qt and of the download manager's worker.
#include <pugixml.hpp>

#include <string>

namespace tav {

// Parses the list's bytes (any encoding the parser detects) into doc. True when it holds a
// <musiclist> root with at least one <music>; otherwise error says why when the bytes do
// not parse.
bool ReadMusicList(const std::string& bytes, pugi::xml_document* doc, std::string* error);

// The bytes the list is saved as: a UTF-16 declaration and the root, little-endian with a
// byte-order mark, indented by tabs.
std::string MusicListText(pugi::xml_node root);

}  // namespace tav
