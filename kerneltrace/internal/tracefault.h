// Entry check of the segment entries: in the scripted build an armed failure is returned, in
// the real build nothing happens.
#pragma once

#include "platform/os2def.h"

#ifdef KEL_SCRIPTED_FACILITY
#include "kerneltrace/scriptedfacility.h"
bool TakeTraceFault(TraceEntry entry, APIRET16* code);
#define TRACE_FAULT_POINT(entry)                                                                   \
    do {                                                                                           \
        APIRET16 injectedCode;                                                                     \
        if (TakeTraceFault(entry, &injectedCode)) {                                                \
            return injectedCode;                                                                   \
        }                                                                                          \
    } while (0)
#else
#define TRACE_FAULT_POINT(entry)                                                                   \
    do {                                                                                           \
    } while (0)
#endif
