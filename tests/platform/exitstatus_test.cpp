// ExitStatusFromCode: no code from 255 up may read as success or as another code.
#include "platform/exitstatus.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatformExitStatusTest, CodesThatFitStayAndLargerOnesAre255)
{
    struct StatusCase {
        ULONG code;
        int status;
    };
    for (const StatusCase& statusCase :
         {StatusCase{0, 0}, StatusCase{4, 4}, StatusCase{8, 8}, StatusCase{254, 254},
          StatusCase{255, 255}, StatusCase{256, 255}, StatusCase{260, 255},
          StatusCase{285, 255}, StatusCase{65535, 255}, StatusCase{0xFFFFFFFF, 255}}) {
        EXPECT_EQ(ExitStatusFromCode(statusCase.code), statusCase.status) << statusCase.code;
    }
}

} // namespace
