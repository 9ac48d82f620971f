// The installation folder holds what the client needs to start.
#include <QImageReader>
#include <QMovie>

#include <gtest/gtest.h>

#include <filesystem>

#include "client/ClientSettings.h"
#include "common/Profile.h"

TEST(DataFiles, SettingsCarryEveryClientKey) {
    std::string ini = ClientSettingsPath(INSTALL_DIR);
    for (const char* key : {"VodURL", "VodWndWidth", "VodWndHeight", "ChorusIP", "ChorusPort", "ServerURL", "ReturnURL",
                            "RegisterUrl", "ForgetUrl", "AutoUpdate", "AutoDetect", "HessionObject", "LoginObject",
                            "QueryObject", "MoviePlayer"}) {
        EXPECT_NE(tav::ProfileGetString("Client", key, "<absent>", ini), "<absent>") << key;
    }
}

TEST(DataFiles, WaitPicturesAreAnimated) {
    for (const char* name : {"/BMP/wait.gif", "/BMP/wait1.gif"}) {
        QMovie movie(QString(INSTALL_DIR) + name);
        ASSERT_TRUE(movie.isValid()) << name;
        EXPECT_GT(movie.frameCount(), 1) << name;
        ASSERT_TRUE(movie.jumpToFrame(0));
        EXPECT_EQ(movie.currentImage().size(), QSize(474, 173));
    }
}

TEST(DataFiles, RoomFolderAndSkinExist) {
    EXPECT_TRUE(std::filesystem::is_directory(std::string(INSTALL_DIR) + "/RoomShow"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(INSTALL_DIR) + "/Skin/Default/Skin.xml"));
}
