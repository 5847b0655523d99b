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
// 64 KB tile of them has a 16-bit selector.
constexpr uintptr_t TILED_MEMORY_LIMIT = 0x20000000;
