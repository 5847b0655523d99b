// kelfmt's own printer for the scheduler's events that make up nearly all of a scheduler trace
// (sched_switch; sched_wakeup, sched_waking and sched_wakeup_new; sched_migrate_task). It writes
// the bytes libtraceevent writes for them, without the library's parse of the print format at
// each event. It is used only for a format whose text, from its field list to the end of its
// print format, is the kernel's text the printer was written for, byte for byte: a format that
// differs in any field or in its print format is printed by the library's checked path. Every
// read is bounded by the event's data: an event too short for its fields, or whose string does
// not lie within it, is left to the checked path too.
#pragma once

#include "tools/kelfmt/kernelformat.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Which printer a format takes (KernelFormat::fastPrint).
enum FastPrintKind : uint8_t {
    FAST_PRINT_NONE,    // the library's checked path
    FAST_PRINT_SWITCH,  // sched_switch
    FAST_PRINT_WAKEUP,  // sched_wakeup, sched_waking, sched_wakeup_new
    FAST_PRINT_MIGRATE, // sched_migrate_task
};

// The most text one event's fields take in the fast printer; a longer string is left to the
// checked path.
constexpr size_t FAST_PRINT_TEXT_SIZE = 512;

// The printer the parsed format matches, or FAST_PRINT_NONE.
FastPrintKind RecognizeFastPrintFormat(const KernelFormat& format);

// The fields of one event as the printer wrote them, and where in them the strings taken from
// the event's data lie: all else is printable ASCII without a backslash, which the text output
// writes as it is.
struct FastFieldsText {
    char text[FAST_PRINT_TEXT_SIZE];
    size_t length;
    uint16_t stringStart[2]; // the process names the event holds, in text
    uint16_t stringLength[2];
    uint8_t strings;
};

// The fields of an event of a recognized format into `out`, as libtraceevent prints them;
// false, with nothing printed, when the data does not hold them whole.
bool PrintFastKernelFields(const KernelFormat& format, const uint8_t* data, uint32_t size,
                           FastFieldsText& out);

// The text of recent numbers printed without a width (pids and priorities), by their low bits.
constexpr size_t FAST_NUMBER_TEXTS = 256;
struct FastNumberText {
    int32_t value;
    uint8_t length; // 0: the entry is free
    char text[11];  // "-2147483648" at most
};

// The plain fields text of recent events of sched_switch and the wake-ups, by the bytes the
// printer reads of them: the event's id (its first two bytes) and its fields from offset 8 to
// the end of the last (the flags, preempt count and pid between are not printed, and are kept
// zero in the key). A scheduler trace repeats a few hundred of them.
constexpr size_t FAST_FIELDS_KEY_WORDS = 8;
constexpr size_t FAST_FIELDS_TEXT_MAX = 232;
constexpr size_t FAST_FIELDS_TEXTS = 1024;
struct FastFieldsEntry {
    uint64_t key[FAST_FIELDS_KEY_WORDS]; // the id, then the fields' bytes in words from offset 8;
                                         // zero beyond the key's length
    uint16_t keyLength;                  // bytes of the event the key is of; 0: the entry is free
    uint16_t textLength;
    char text[FAST_FIELDS_TEXT_MAX];
};

// What the printer keeps of the texts it wrote straight to the output.
struct FastNumberTexts {
    FastNumberText entries[FAST_NUMBER_TEXTS];
    std::vector<FastFieldsEntry> fields; // FAST_FIELDS_TEXTS once the first is kept
};

// Room the text of PrintPlainFastKernelFields needs: its longest text and the 16 bytes a name's
// copy may write beyond it.
constexpr size_t FAST_PRINT_PLAIN_ROOM = FAST_PRINT_TEXT_SIZE + 16;

// The same written straight to `text` (FAST_PRINT_PLAIN_ROOM bytes of room), for the text output:
// true, with `*length` bytes that PutEscapedKernelText would write as they are, when every string
// of the data in them is plain kernel text; false (the bytes at `text` to be ignored) when a
// string needs escaping, or where PrintFastKernelFields prints nothing.
bool PrintPlainFastKernelFields(const KernelFormat& format, const uint8_t* data, uint32_t size,
                                FastNumberTexts& numbers, char* text, size_t* length);

struct OutputSink;

// The fields text for the text output, escaped as PutEscapedKernelText escapes it: when `text`
// is `fast`'s own, only its strings from the data are looked at.
void PutEscapedFieldsText(OutputSink& sink, const FastFieldsText& fast, const char* text,
                          size_t length);
