/*
 * Runs one table of option keys through kestOptionNameForPlane, once for the colour plane and once
 * for the alpha plane, and compares the returned name.
 */
#include <gtest/gtest.h>

#include "codec/option_keys.h"

TEST(OptionKeys, PrefixesChooseThePlane)
{
    struct Case {
        const char * key;
        const char * colour; // null: not for colour
        const char * alpha;
    };
    const Case cases[] = {
        { "tune", "tune", "tune" },
        { "c:tune", "tune", nullptr },
        { "color:tune", "tune", nullptr },
        { "a:crf", nullptr, "crf" },
        { "alpha:crf", nullptr, "crf" },
        { "colour:tune", "colour:tune", "colour:tune" }, // not a prefix: the whole key is the name
        { "c:", "", nullptr },
        { "a", "a", "a" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.key);
        for (bool alpha : { false, true }) {
            const char * expected = alpha ? c.alpha : c.colour;
            const char * name = kestOptionNameForPlane(c.key, alpha);
            // Null and the empty string are different results: "c:" gives the colour plane an
            // empty name but gives the alpha plane null.
            if (!expected) {
                EXPECT_EQ(name, nullptr);
            } else {
                EXPECT_STREQ(name, expected);
            }
        }
    }
}
