// OS/2 Control Program types, records and constants used by the project, with their OS/2
// names and values, written from the documented interface.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t UCHAR;
typedef char CHAR;
typedef uint8_t BYTE;
typedef uint32_t BOOL32;
typedef void* PVOID;
typedef void** PPVOID;
typedef char* PSZ;
typedef const char* PCSZ;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef USHORT* PUSHORT;

typedef ULONG APIRET;    // return code of a 32-bit Control Program call
typedef USHORT APIRET16; // return code of a 16-bit entry
typedef ULONG HFILE;
typedef HFILE* PHFILE;
typedef ULONG TID;
typedef TID* PTID;
typedef ULONG HEV;
typedef HEV* PHEV;
typedef USHORT SEL;
typedef SEL* PSEL;

// Date and time as DosGetDateTime returns it; 11 bytes, stored byte for byte in spool headers.
#pragma pack(push, 1)
struct DATETIME {
    UCHAR hours;      // 0 ... 23
    UCHAR minutes;    // 0 ... 59
    UCHAR seconds;    // 0 ... 59
    UCHAR hundredths; // 0 ... 99
    UCHAR day;        // day of the month, 1 ... 31
    UCHAR month;      // 1 ... 12
    USHORT year;      // for example 2026
    SHORT timezone;   // minutes west of UTC (positive west of Greenwich), -1 if unknown
    UCHAR weekday;    // 0 = Sunday ... 6 = Saturday
};
#pragma pack(pop)
typedef DATETIME* PDATETIME;
static_assert(sizeof(DATETIME) == 11, "DATETIME is 11 bytes");
static_assert(offsetof(DATETIME, year) == 6 && offsetof(DATETIME, timezone) == 8 &&
                  offsetof(DATETIME, weekday) == 10,
              "DATETIME field offsets");

// Extended-attribute buffer of DosOpen; the project always passes a null pointer.
struct EAOP2;
typedef EAOP2* PEAOP2;

// DosOpen open actions (fsOpenFlags).
constexpr ULONG OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;

// DosOpen open modes (fsOpenMode).
constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;
constexpr ULONG OPEN_SHARE_DENYREAD = 0x0030;
constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
constexpr ULONG OPEN_FLAGS_NOINHERIT = 0x0080;
constexpr ULONG OPEN_FLAGS_SEQUENTIAL = 0x0100;
constexpr ULONG OPEN_FLAGS_RANDOM = 0x0200;
constexpr ULONG OPEN_FLAGS_NO_CACHE = 0x1000;
constexpr ULONG OPEN_FLAGS_FAIL_ON_ERROR = 0x2000;
constexpr ULONG OPEN_FLAGS_WRITE_THROUGH = 0x4000;

// DosOpen action taken.
constexpr ULONG FILE_EXISTED = 1;
constexpr ULONG FILE_CREATED = 2;
constexpr ULONG FILE_TRUNCATED = 3;

// File attributes.
constexpr ULONG FILE_NORMAL = 0x0000;

// DosSetFilePtr methods.
constexpr ULONG FILE_BEGIN = 0;
constexpr ULONG FILE_CURRENT = 1;
constexpr ULONG FILE_END = 2;

// DosSetFileCache flags.
constexpr ULONG FILE_CACHE_START_WRITE = 0x0001;
constexpr ULONG FILE_CACHE_FORGET = 0x0002;

// DosCopy options.
constexpr ULONG DCPY_EXISTING = 0x0001;

// DosAllocMem flags.
constexpr ULONG PAG_READ = 0x0001;
constexpr ULONG PAG_WRITE = 0x0002;
constexpr ULONG PAG_EXECUTE = 0x0004;
constexpr ULONG PAG_GUARD = 0x0008;
constexpr ULONG PAG_COMMIT = 0x0010;
constexpr ULONG OBJ_TILE = 0x0040;

// Tiled memory: objects allocated with OBJ_TILE lie below this address, so that every
// 64 KB tile of them has a 16-bit selector, and on 64 KB boundaries from TILED_MEMORY_START
// on (below it lie the program's own low mappings and the kernel's forbidden first pages).
constexpr uintptr_t TILED_MEMORY_LIMIT = 0x20000000;
constexpr uintptr_t TILED_MEMORY_START = 16 * 1024 * 1024;
constexpr uintptr_t TILE_SIZE = 64 * 1024;

// Threads.
typedef void FNTHREAD(ULONG);
typedef FNTHREAD* PFNTHREAD;
constexpr ULONG CREATE_READY = 0x0000;
constexpr ULONG CREATE_SUSPENDED = 0x0001;
constexpr ULONG STACK_SPARSE = 0x0000;
constexpr ULONG STACK_COMMITTED = 0x0002;

// DosSetPriority scopes, classes and deltas.
constexpr ULONG PRTYS_PROCESS = 0;
constexpr ULONG PRTYS_PROCESSTREE = 1;
constexpr ULONG PRTYS_THREAD = 2;
constexpr ULONG PRTYC_NOCHANGE = 0;
constexpr ULONG PRTYC_IDLETIME = 1;
constexpr ULONG PRTYC_REGULAR = 2;
constexpr ULONG PRTYC_TIMECRITICAL = 3;
constexpr ULONG PRTYC_FOREGROUNDSERVER = 4;
constexpr LONG PRTYD_MINIMUM = -31;
constexpr LONG PRTYD_MAXIMUM = 31;

// Event semaphores.
constexpr ULONG DC_SEM_SHARED = 0x0001;
constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFF;
constexpr ULONG SEM_IMMEDIATE_RETURN = 0;

// Exceptions.
constexpr ULONG EXCEPTION_MAXIMUM_PARAMETERS = 4;
constexpr ULONG XCPT_CONTINUE_SEARCH = 0x00000000;
constexpr ULONG XCPT_CONTINUE_EXECUTION = 0xFFFFFFFF;
constexpr ULONG XCPT_SIGNAL = 0xC0010003;
constexpr ULONG XCPT_ACCESS_VIOLATION = 0xC0000005;
constexpr ULONG XCPT_SIGNAL_INTR = 1;     // Ctrl+C
constexpr ULONG XCPT_SIGNAL_KILLPROC = 3; // a kill request
constexpr ULONG XCPT_SIGNAL_BREAK = 4;    // Ctrl+Break
constexpr ULONG EH_NONCONTINUABLE = 0x0001;

// What a handler is told of one exception.
struct EXCEPTIONREPORTRECORD {
    ULONG ExceptionNum;                                // exception number, XCPT_*
    ULONG fHandlerFlags;                               // EH_* flags
    EXCEPTIONREPORTRECORD* NestedExceptionReportRecord; // exception in progress, if any
    PVOID ExceptionAddress;                            // where it happened, if known
    ULONG cParameters;                                 // ExceptionInfo entries in use
    ULONG ExceptionInfo[EXCEPTION_MAXIMUM_PARAMETERS]; // XCPT_SIGNAL: [0] the signal number
};
typedef EXCEPTIONREPORTRECORD* PEXCEPTIONREPORTRECORD;

// Machine state at the exception; this layer passes a null pointer.
struct CONTEXTRECORD;
typedef CONTEXTRECORD* PCONTEXTRECORD;

struct EXCEPTIONREGISTRATIONRECORD;
typedef EXCEPTIONREGISTRATIONRECORD* PEXCEPTIONREGISTRATIONRECORD;
typedef ULONG ERR(PEXCEPTIONREPORTRECORD, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD, PVOID);
typedef ERR* PERR;

// One handler on a thread's chain; the caller's storage, valid while it is registered.
struct EXCEPTIONREGISTRATIONRECORD {
    EXCEPTIONREGISTRATIONRECORD* prev_structure; // filled in by DosSetExceptionHandler
    PERR ExceptionHandler;                       // the handler
};
