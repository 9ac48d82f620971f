#pragma once
// Fixture skins for the tests: solid-colour PNGs and a Skin.xml naming them.
#include <QColor>
#include <QImage>
#include <QString>

#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace skintest {

inline void SolidPng(const std::string& path, int w, int h, QColor c) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(c);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    image.save(QString::fromStdString(path), "PNG");
}

// Colours of the fixture skin.
inline const QColor kBack(200, 0, 0), kLeft(0, 200, 0), kRight(0, 0, 200), kLogo(200, 200, 0), kTop(0, 200, 200),
    kBottom(200, 0, 200), kLeftStrip(90, 90, 90), kRightStrip(160, 160, 160);
inline QColor StateColour(int id, int state) { return QColor((id * 7) % 256, (id / 3) % 256, 40 + state * 50); }
inline const char* const kStates[] = {"normal", "over", "push", "active"};

// Writes <dir>/Skin.xml and its images; buttons is XML of <button> and <edit> elements
// whose state images are named b<id>_<state>.png and are made here for the ids given.
inline void WriteSkin(const std::string& dir, int height, const std::string& controls,
                      std::initializer_list<int> buttonIds, const char* window = "") {
    std::filesystem::create_directories(dir);
    SolidPng(dir + "/back.png", 10, 10, kBack);
    SolidPng(dir + "/left.png", 5, 10, kLeft);
    SolidPng(dir + "/right.png", 5, 10, kRight);
    SolidPng(dir + "/logo.png", 8, 8, kLogo);
    SolidPng(dir + "/top.png", 4, 3, kTop);
    SolidPng(dir + "/bottom.png", 4, 2, kBottom);
    SolidPng(dir + "/lstrip.png", 2, 4, kLeftStrip);
    SolidPng(dir + "/rstrip.png", 2, 4, kRightStrip);
    for (int id : buttonIds) {
        for (int s = 0; s < 4; ++s) {
            SolidPng(dir + "/b" + std::to_string(id) + "_" + kStates[s] + ".png", 4, 4, StateColour(id, s));
        }
    }
    std::ofstream(dir + "/Skin.xml") << "<?xml version=\"1.0\" encoding=\"utf-8\"?><skin>" << window
                                     << "<caption height=\"" << height
                                     << "\" image=\"back.png\" lefti=\"left.png\" righti=\"right.png\">"
                                     << "<logo x=\"100\" y=\"10\" width=\"40\" height=\"20\" image=\"logo.png\"/>"
                                     << "<space align=\"top\" image=\"top.png\"/>"
                                     << "<space align=\"bottom\" image=\"bottom.png\"/>"
                                     << "<space align=\"left\" image=\"lstrip.png\"/>"
                                     << "<space align=\"right\" image=\"rstrip.png\"/>" << controls
                                     << "</caption></skin>";
}

// A button element with the four state images of WriteSkin.
inline std::string ButtonXml(int id, const char* align, int ox, int oy, int w, int h) {
    std::string s = "<button id=\"" + std::to_string(id) + "\" align=\"" + align + "\" alignwidth=\"" +
                    std::to_string(ox) + "\" alignheight=\"" + std::to_string(oy) + "\" width=\"" + std::to_string(w) +
                    "\" height=\"" + std::to_string(h) + "\">";
    for (const char* state : kStates) {
        s += std::string("<") + state + " image=\"b" + std::to_string(id) + "_" + state + ".png\"/>";
    }
    return s + "</button>";
}

// Parses <dir>/Skin.xml as the frame does, with "dir" set on the root.
inline bool LoadSkinDocument(const std::string& dir, pugi::xml_document& doc) {
    if (!doc.load_file((dir + "/Skin.xml").c_str())) return false;
    doc.child("skin").append_attribute("dir") = dir.c_str();
    return true;
}

}  // namespace skintest
