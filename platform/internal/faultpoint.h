// Entry check of every faultable Dos* call. In the test build it counts the call and returns
// an armed fault's code; in the real build it is empty.
#pragma once

#include "platform/os2def.h"

#ifdef KEL_TEST_PLATFORM
#include "platform/platformtest.h"
bool TakeInjectedFault(PlatformCall call, APIRET* code);
#define PLATFORM_FAULT_POINT(call)                                                                 \
    do {                                                                                           \
        APIRET injectedCode;                                                                       \
        if (TakeInjectedFault(call, &injectedCode)) {                                              \
            return injectedCode;                                                                   \
        }                                                                                          \
    } while (0)
#else
#define PLATFORM_FAULT_POINT(call)                                                                 \
    do {                                                                                           \
    } while (0)
#endif
