#include "client/room/MusicList.h"

#include <sstream>

namespace tav {

bool ReadMusicList(const std::string& bytes, pugi::xml_document* doc, std::string* error) {
    doc->reset();
    pugi::xml_parse_result parsed = doc->load_buffer(bytes.data(), bytes.size());
    if (!parsed) {
        if (error) *error = parsed.description();
        return false;
    }
    pugi::xml_node root = doc->child("musiclist");
    return root && root.child("music");
}

std::string MusicListText(pugi::xml_node root) {
    pugi::xml_document out;
    pugi::xml_node declaration = out.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-16";
    out.append_copy(root);
    std::ostringstream text;
    out.save(text, "\t", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf16_le);
    return text.str();
}

}  // namespace tav
