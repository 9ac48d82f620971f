/*
 * Checks GetUrlParam's returned value and its start and end offsets against a table of cases, then
 * checks which RoomLinkInfo fields ParseRoomLink fills, which defaults it applies and which links
 * it rejects.
 */
#include <gtest/gtest.h>

#include "client/web/UrlParam.h"

TEST(GetUrlParam, Table) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
        // These are offsets of the value within text, with end exclusive, or -1 for both when the
        // key is absent. In the first case, "Function=NewWin&" has 16 characters and "RoomID=" has
        // 7, so the value spans 23 to 24.
        int start, end;
    } cases[] = {
        {"Function=NewWin&RoomID=5&UserID=7&", "RoomID", "5", 23, 24},
        {"Function=NewWin&RoomID=5&UserID=7", "UserID", "7", 32, 33},
        {"RoomID=5&RoomName=abc/", "RoomName", "abc", 18, 21},           // final '/' dropped
        {"RoomID=5&RoomName=abc\"", "RoomName", "abc\"", 18, 22},        // closing quote of a link is kept
        {"RoomName=\"a&b\"&RoomID=1", "RoomName", "a&b", 10, 13},         // quoted form first
        {"RoomName=\"unterminated", "RoomName", "unterminated", 10, 22}, // rest of the text
        {"MyRoomID=9&x=1", "RoomID", "9", 9, 10},                         // matches the end of a longer key
        {"roomid=9", "RoomID", "", -1, -1},                               // case-sensitive
        {"RoomID=", "RoomID", "", 7, 7},
        {"RoomID=/", "RoomID", "", 7, 7},
        {"", "RoomID", "", -1, -1},
    };
    for (const auto& c : cases) {
        // The expected -1 results can only match if GetUrlParam writes the outputs itself, because
        // both start at 0.
        int start = 0, end = 0;
        EXPECT_EQ(GetUrlParam(c.text, c.key, &start, &end), c.value) << c.text;
        EXPECT_EQ(start, c.start) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
    }
}

#include "client/base/RoomLinkInfo.h"

TEST(ParseRoomLink, FieldsDefaultsAndOtherFunctions) {
    RoomLinkInfo info;
    // The IP argument fills SeedIP and PeerIP when the link omits them. The ports and RoomName
    // fall back to fixed values.
    ASSERT_TRUE(ParseRoomLink("tavmc://Function=NewWin&UserID=7&AuthID=K-1&RoomID=77/", info, "10.1.2.3"));
    EXPECT_EQ(info.RoomID, "77");
    EXPECT_EQ(info.UserID, "7");
    EXPECT_EQ(info.AuthID, "K-1");
    EXPECT_EQ(info.SeedIP, "10.1.2.3");
    EXPECT_EQ(info.PeerIP, "10.1.2.3");
    EXPECT_EQ(info.SeedPort, "26893");
    EXPECT_EQ(info.PeerPort, "26880");
    EXPECT_EQ(info.RoomName, "房间");
    EXPECT_EQ(info.AGIP, "");

    ASSERT_TRUE(ParseRoomLink("Function=NewWin&RoomName=\"A&B\"&RoomID=9&SeedIP=1.1.1.1&SeedPort=5&PeerIP=2.2.2.2"
                              "&PeerPort=6&AGIP=3.3.3.3&AGPort=7&RoomType=2",
                              info, "x"));
    EXPECT_EQ(info.RoomName, "A&B");
    EXPECT_EQ(info.RoomID, "9");
    EXPECT_EQ(info.SeedIP, "1.1.1.1");
    EXPECT_EQ(info.SeedPort, "5");
    EXPECT_EQ(info.PeerIP, "2.2.2.2");
    EXPECT_EQ(info.PeerPort, "6");
    EXPECT_EQ(info.AGIP, "3.3.3.3");
    EXPECT_EQ(info.AGPort, "7");
    EXPECT_EQ(info.RoomType, "2");
    // The "7" from the previous parse is not kept, so a successful parse rewrites every checked
    // field.
    EXPECT_EQ(info.UserID, "");  // read as empty, no default

    RoomLinkInfo kept = info;
    // With a Function other than NewWin the parse fails, and RoomID and RoomName keep their
    // earlier values.
    EXPECT_FALSE(ParseRoomLink("tavmc://Function=Other&RoomID=5", info, "x"));
    EXPECT_EQ(info.RoomID, kept.RoomID);
    EXPECT_EQ(info.RoomName, kept.RoomName);
}
