#include <gtest/gtest.h>

#include "client/web/UrlParam.h"

TEST(GetUrlParam, Table) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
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
        int start = 0, end = 0;
        EXPECT_EQ(GetUrlParam(c.text, c.key, &start, &end), c.value) << c.text;
        EXPECT_EQ(start, c.start) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
    }
}
