// The name rule of spool files.
#include "spooler/spoolfilename.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SpoolFileName, IsTracebufAndThreeDigits)
{
    struct Case {
        USHORT number;
        const char* name;
    };
    const Case cases[] = {{0, "TRACEBUF.000"}, {7, "TRACEBUF.007"}, {42, "TRACEBUF.042"},
                          {998, "TRACEBUF.998"}, {999, "TRACEBUF.999"}};
    for (const Case& c : cases) {
        char name[SPOOL_FILE_NAME_SIZE + 3];
        memset(name, 'x', sizeof name);
        SpoolFileName(c.number, name);
        EXPECT_STREQ(name, c.name);
        // Nothing is written past the 13 bytes of the name.
        EXPECT_EQ(name[SPOOL_FILE_NAME_SIZE], 'x');
    }
}

} // namespace
