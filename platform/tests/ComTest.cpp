/*
 * Checks ParseGuid and GuidText on the registry form of a GUID: braces are optional and hex may be
 * either case on input, and output is braced upper case.
 */
#include <gtest/gtest.h>

#include "platform/Com.h"

TEST(Guid, ParsesAndFormatsTheRegistryForm) {
    auto g = tav::ParseGuid("{00000001-0000-0000-c000-000000000046}");
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, tav::IID_IClassFactory);
    EXPECT_EQ(tav::GuidText(*g), "{00000001-0000-0000-C000-000000000046}");
    EXPECT_EQ(tav::ParseGuid("3F2A7C51-9B0E-4D6A-8E21-5C7D0B9A4F10").value(),
              tav::ParseGuid("{3f2a7c51-9b0e-4d6a-8e21-5c7d0b9a4f10}").value());
    // Refused: empty text, a last group one digit short or one long, a non-hex digit, and a wrong
    // separator.
    for (const char* bad : {"", "{00000001-0000-0000-C000-00000000004}", "{00000001-0000-0000-C000-0000000000467}",
                            "{0000000g-0000-0000-C000-000000000046}", "{00000001+0000-0000-C000-000000000046}"})
        EXPECT_FALSE(tav::ParseGuid(bad)) << bad;
}
