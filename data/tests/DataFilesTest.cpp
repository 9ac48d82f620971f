// The installation folder holds what the client needs to start.
#include <QImage>
#include <QImageReader>
#include <QMovie>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <pugixml.hpp>

#include "client/base/ClientSettings.h"
#include "common/Profile.h"

TEST(DataFiles, SettingsCarryEveryClientKey) {
    std::string ini = ClientSettingsPath(INSTALL_DIR);
    for (const char* key : {"VodURL", "VodWndWidth", "VodWndHeight", "ChorusIP", "ChorusPort", "ServerURL", "ReturnURL",
                            "RegisterUrl", "ForgetUrl", "AutoUpdate", "AutoDetect", "HessionObject", "LoginObject",
                            "QueryObject", "MoviePlayer"}) {
        // A sentinel default tells a missing key from one set to an empty value, which still
        // passes.
        EXPECT_NE(tav::ProfileGetString("Client", key, "<absent>", ini), "<absent>") << key;
    }
}

TEST(DataFiles, WaitPicturesAreAnimated) {
    for (const char* name : {"/BMP/wait.gif", "/BMP/wait1.gif"}) {
        QMovie movie(QString(INSTALL_DIR) + name);
        ASSERT_TRUE(movie.isValid()) << name;
        // More than one frame shows that the picture animates and is not a still GIF.
        EXPECT_GT(movie.frameCount(), 1) << name;
        ASSERT_TRUE(movie.jumpToFrame(0));
        // Only the first frame is decoded, and it must have this fixed size.
        EXPECT_EQ(movie.currentImage().size(), QSize(474, 173));
    }
}

TEST(DataFiles, RoomFolderAndSkinExist) {
    EXPECT_TRUE(std::filesystem::is_directory(INSTALL_DIR "/RoomShow"));
    EXPECT_TRUE(std::filesystem::is_regular_file(INSTALL_DIR "/Skin/Default/Skin.xml"));
}

TEST(DataFiles, SkinNamesOnlyPicturesThatLoad) {
    const std::string dir = INSTALL_DIR "/Skin/Default";
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(INSTALL_DIR "/Skin/Default/Skin.xml"));
    pugi::xml_node caption = doc.child("skin").child("caption");
    EXPECT_GT(caption.attribute("height").as_int(), 0);
    int images = 0;
    // The XPath union finds image, lefti and righti attributes on any element, and each must name
    // a PNG that loads from the skin folder.
    for (pugi::xpath_node n : doc.select_nodes("//@image | //@lefti | //@righti")) {
        QImage image(QString::fromStdString(dir + "/" + n.attribute().value()), "PNG");
        EXPECT_FALSE(image.isNull()) << n.attribute().value();
        ++images;
    }
    // More than 40 references guards against the query quietly matching nothing.
    EXPECT_GT(images, 40);
    std::set<int> ids;
    // A set ignores repeated ids, so this checks which buttons the caption has, not how many.
    for (pugi::xml_node b : caption.children("button")) ids.insert(b.attribute("id").as_int());
    EXPECT_EQ(ids, (std::set<int>{1200, 1201, 1202, 1203, 1204, 1205, 1206, 1300, 61472, 61488, 61536}));
    EXPECT_EQ(caption.child("edit").attribute("id").as_int(), 1302);
}

TEST(DataFiles, DialogBitmapsHaveTheirControlsSizes) {
    // Buttons hold two images side by side.
    struct Bitmap {
        const char* name;
        int w, h;
    } bitmaps[] = {{"minbtn.bmp", 54, 17},     {"closebtn.bmp", 86, 17},     {"loginbtn.bmp", 136, 20},
                   {"guestbtn.bmp", 226, 19},  {"registerbtn.bmp", 112, 18}, {"passwordbtn.bmp", 114, 19},
                   {"queryOK.bmp", 136, 22},   {"queryCancel.bmp", 136, 22}, {"progress1.bmp", 338, 15},
                   {"progress2.bmp", 338, 15}, {"dlgback.bmp", 351, 263},     {"optionOK.bmp", 114, 27},
                   {"optionCancel.bmp", 114, 27}, {"setclosebtn.bmp", 36, 17}, {"setingbtn.bmp", 230, 30}};
    for (auto& b : bitmaps) {
        QImageReader reader(QString(INSTALL_DIR) + "/BMP/" + b.name);
        // Both the format and the size come from the reader, so each file must really be a BMP of
        // the listed size, not merely be named .bmp.
        EXPECT_EQ(reader.format(), "bmp") << b.name;
        EXPECT_EQ(reader.size(), QSize(b.w, b.h)) << b.name;
    }
}
