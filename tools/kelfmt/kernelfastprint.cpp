// The scheduler's events printed by kelfmt itself, as libtraceevent prints them (see
// kernelfastprint.h for when).
#include "tools/kelfmt/kernelfastprint.h"

#include "tools/kelfmt/escape.h"
#include "tools/kelfmt/outputsink.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The text of each known format from its "format:" line to the end of its print format,
// as the kernel writes it: the field lines fix every name, offset, size and signedness, and the
// print format is compared whole.
constexpr std::string_view COMMON_FIELDS =
    "format:\n"
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
    "\n";

constexpr std::string_view SWITCH_FIELDS =
    "\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\tfield:int prev_prio;\toffset:28;\tsize:4;\tsigned:1;\n"
    "\tfield:long prev_state;\toffset:32;\tsize:8;\tsigned:1;\n"
    "\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t next_pid;\toffset:56;\tsize:4;\tsigned:1;\n"
    "\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n"
    "\n"
    "print fmt: \"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s "
    "next_pid=%d next_prio=%d\", REC->prev_comm, REC->prev_pid, REC->prev_prio, "
    "(REC->prev_state & ((((0x00000000 | 0x00000001 | 0x00000002 | 0x00000004 | 0x00000008 | "
    "0x00000010 | 0x00000020 | 0x00000040) + 1) << 1) - 1)) ? __print_flags(REC->prev_state & "
    "((((0x00000000 | 0x00000001 | 0x00000002 | 0x00000004 | 0x00000008 | 0x00000010 | "
    "0x00000020 | 0x00000040) + 1) << 1) - 1), \"|\", { 0x00000001, \"S\" }, { 0x00000002, "
    "\"D\" }, { 0x00000004, \"T\" }, { 0x00000008, \"t\" }, { 0x00000010, \"X\" }, { "
    "0x00000020, \"Z\" }, { 0x00000040, \"P\" }, { 0x00000080, \"I\" }) : \"R\", "
    "REC->prev_state & (((0x00000000 | 0x00000001 | 0x00000002 | 0x00000004 | 0x00000008 | "
    "0x00000010 | 0x00000020 | 0x00000040) + 1) << 1) ? \"+\" : \"\", REC->next_comm, "
    "REC->next_pid, REC->next_prio";

constexpr std::string_view WAKEUP_FIELDS =
    "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\tfield:int prio;\toffset:28;\tsize:4;\tsigned:1;\n"
    "\tfield:int target_cpu;\toffset:32;\tsize:4;\tsigned:1;\n"
    "\n"
    "print fmt: \"comm=%s pid=%d prio=%d target_cpu=%03d\", REC->comm, REC->pid, REC->prio, "
    "REC->target_cpu";

constexpr std::string_view MIGRATE_FIELDS =
    "\tfield:__data_loc char[] comm;\toffset:8;\tsize:4;\tsigned:0;\n"
    "\tfield:pid_t pid;\toffset:12;\tsize:4;\tsigned:1;\n"
    "\tfield:int prio;\toffset:16;\tsize:4;\tsigned:1;\n"
    "\tfield:int orig_cpu;\toffset:20;\tsize:4;\tsigned:1;\n"
    "\tfield:int dest_cpu;\toffset:24;\tsize:4;\tsigned:1;\n"
    "\n"
    "print fmt: \"comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d\", __get_str(comm), REC->pid, "
    "REC->prio, REC->orig_cpu, REC->dest_cpu";

// Bytes of data each printer reads.
constexpr uint32_t SWITCH_SIZE = 64;
constexpr uint32_t WAKEUP_SIZE = 36;
constexpr uint32_t MIGRATE_SIZE = 28;
constexpr uint32_t COMM_SIZE = 16;

// The longest dynamic string printed here; a longer one (no kernel's process name is) is left to
// the checked path.
constexpr uint32_t MAX_FAST_STRING = 256;
// The longest line of fields: sched_switch's literals (about 110 bytes), two comms of 16 and five
// numbers of 11 at most, or sched_migrate_task's string and four numbers.
static_assert(110 + 2 * 16 + 5 * 11 <= FAST_PRINT_TEXT_SIZE &&
                  FAST_FIELDS_TEXT_MAX + 16 <= FAST_PRINT_PLAIN_ROOM &&
                  MAX_FAST_STRING + 40 + 4 * 11 <= FAST_PRINT_TEXT_SIZE,
              "the fields of one event fit in the text");

// prev_state: the states a task reports, in the order the print format names them, and the
// bit that marks a task preempted while running.
constexpr char STATE_LETTERS[] = "SDTtXZPI";
constexpr uint64_t STATE_MASK = 0xFF;
constexpr uint64_t STATE_PREEMPTED = 0x100;

// The text of each value of the reported states: their letters joined by '|', "R" for none.
struct StateText {
    uint8_t length;
    char text[15]; // "S|D|T|t|X|Z|P|I" at most
};
struct StateTexts {
    StateText states[STATE_MASK + 1];
};
constexpr StateTexts MakeStateTexts()
{
    StateTexts texts{};
    for (uint32_t value = 0; value <= STATE_MASK; value++) {
        StateText& state = texts.states[value];
        if (value == 0) {
            state.text[state.length++] = 'R';
        }
        for (int bit = 0; bit < 8; bit++) {
            if ((value & (1u << bit)) == 0) {
                continue;
            }
            if (state.length != 0) {
                state.text[state.length++] = '|';
            }
            state.text[state.length++] = STATE_LETTERS[bit];
        }
    }
    return texts;
}
constexpr StateTexts STATE_TEXTS = MakeStateTexts();

// Whether the format text, past its name and id lines, is `fields` behind the common fields.
bool IsFormatTextOf(const std::string& text, std::string_view fields)
{
    size_t start = text.find("\nformat:\n");
    if (start == std::string::npos) {
        return false;
    }
    std::string_view rest(text);
    rest.remove_prefix(start + 1);
    while (!rest.empty() && rest.back() == '\n') {
        rest.remove_suffix(1);
    }
    return rest.size() == COMMON_FIELDS.size() + fields.size() &&
           rest.substr(0, COMMON_FIELDS.size()) == COMMON_FIELDS &&
           rest.substr(COMMON_FIELDS.size()) == fields;
}

// The text being printed: `at` bytes of `text` used. With `fields`, the strings from the data
// are marked there; without, the text goes out as it is and `plain` says whether it may: every
// string in it is plain kernel text.
struct FastText {
    char* text;
    size_t at;
    FastFieldsText* fields;
    bool plain;
    FastNumberTexts* numbers; // null: every number is written
};

// Marks the string from the data that begins at `start` and ends where the text is now; it was
// copied from `source`, of which 16 bytes are readable when `blockReadable`.
void MarkString(FastText& out, size_t start, const uint8_t* source, bool blockReadable)
{
    size_t length = out.at - start;
    if (out.fields == nullptr) {
        out.plain = out.plain && blockReadable && length <= 16 &&
                    IsPlainKernelTextBlock(source, length);
        return;
    }
    FastFieldsText& fields = *out.fields;
    fields.stringStart[fields.strings] = static_cast<uint16_t>(start);
    fields.stringLength[fields.strings] = static_cast<uint16_t>(length);
    fields.strings++;
}

void PutLiteral(FastText& out, std::string_view literal)
{
    memcpy(out.text + out.at, literal.data(), literal.size());
    out.at += literal.size();
}

// Two digits a division.
constexpr char DIGIT_PAIRS[] =
    "0001020304050607080910111213141516171819202122232425262728293031"
    "3233343536373839404142434445464748495051525354555657585960616263"
    "6465666768697071727374757677787980818283848586878889909192939495"
    "96979899";

// Decimal digits of the number.
inline int DigitCount(uint32_t value)
{
    return 1 + (value >= 10) + (value >= 100) + (value >= 1000) + (value >= 10000) +
           (value >= 100000) + (value >= 1000000) + (value >= 10000000) +
           (value >= 100000000) + (value >= 1000000000);
}

// "%d" of the number (as the library passes it, cast to int), at least `width` characters
// with leading zeros after the sign ("%03d"); written in place from its last digit back.
void WriteInt(FastText& out, int32_t value, int width)
{
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char* to = out.text + out.at;
    if (value < 0) {
        *to++ = '-';
        width--;
    }
    int count = DigitCount(magnitude);
    for (int pad = count; pad < width; pad++) {
        *to++ = '0';
    }
    char* end = to + count;
    char* at = end;
    while (magnitude >= 100) {
        uint32_t pair = magnitude % 100;
        magnitude /= 100;
        at -= 2;
        memcpy(at, DIGIT_PAIRS + pair * 2, 2);
    }
    if (magnitude >= 10) {
        at -= 2;
        memcpy(at, DIGIT_PAIRS + magnitude * 2, 2);
    } else {
        *--at = static_cast<char>('0' + magnitude);
    }
    out.at = static_cast<size_t>(end - out.text);
}

// The same; a number without a width is copied from the texts written of recent numbers, when
// the printer has them.
void PutInt(FastText& out, int32_t value, int width = 0)
{
    if (out.numbers == nullptr || width != 0) {
        WriteInt(out, value, width);
        return;
    }
    FastNumberText& entry =
        out.numbers->entries[static_cast<uint32_t>(value) % FAST_NUMBER_TEXTS];
    if (entry.length != 0 && entry.value == value) {
        memcpy(out.text + out.at, entry.text, sizeof entry.text);
        out.at += entry.length;
        return;
    }
    size_t start = out.at;
    WriteInt(out, value, 0);
    entry.value = value;
    entry.length = static_cast<uint8_t>(out.at - start);
    memcpy(entry.text, out.text + start, entry.length);
}

// "%s" of a char array field: its bytes up to the first zero, all of them when none.
void PutCommField(FastText& out, const uint8_t* field)
{
    size_t start = out.at;
    if (out.fields == nullptr) {
        // Written straight to the output, which has room for the whole field; its end found
        // and its bytes checked in one block.
#if defined(__SSE2__)
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.text + out.at), block);
        unsigned zeros = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128())));
        size_t length = zeros != 0 ? static_cast<size_t>(__builtin_ctz(zeros)) : COMM_SIZE;
#else
        memcpy(out.text + out.at, field, COMM_SIZE);
        const void* zero = memchr(field, 0, COMM_SIZE);
        size_t length = zero != nullptr
                            ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field)
                            : COMM_SIZE;
#endif
        out.at += length;
        MarkString(out, start, field, true);
        return;
    }
    const void* zero = memchr(field, 0, COMM_SIZE);
    size_t length = zero != nullptr
                        ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field)
                        : COMM_SIZE;
    memcpy(out.text + out.at, field, length);
    out.at += length;
    MarkString(out, start, field, true);
}

int32_t ReadInt(const uint8_t* data, uint32_t offset)
{
    int32_t value;
    memcpy(&value, data + offset, sizeof value);
    return value;
}

void PutSwitch(FastText& out, const uint8_t* data)
{
    uint64_t state;
    memcpy(&state, data + 32, sizeof state);
    PutLiteral(out, "prev_comm=");
    PutCommField(out, data + 8);
    PutLiteral(out, " prev_pid=");
    PutInt(out, ReadInt(data, 24));
    PutLiteral(out, " prev_prio=");
    PutInt(out, ReadInt(data, 28));
    PutLiteral(out, " prev_state=");
    const StateText& reported = STATE_TEXTS.states[state & STATE_MASK];
    memcpy(out.text + out.at, reported.text, sizeof reported.text);
    out.at += reported.length;
    if ((state & STATE_PREEMPTED) != 0) {
        out.text[out.at++] = '+';
    }
    PutLiteral(out, " ==> next_comm=");
    PutCommField(out, data + 40);
    PutLiteral(out, " next_pid=");
    PutInt(out, ReadInt(data, 56));
    PutLiteral(out, " next_prio=");
    PutInt(out, ReadInt(data, 60));
}

void PutWakeup(FastText& out, const uint8_t* data)
{
    PutLiteral(out, "comm=");
    PutCommField(out, data + 8);
    PutLiteral(out, " pid=");
    PutInt(out, ReadInt(data, 24));
    PutLiteral(out, " prio=");
    PutInt(out, ReadInt(data, 28));
    PutLiteral(out, " target_cpu=");
    PutInt(out, ReadInt(data, 32), 3);
}

// sched_migrate_task; false when its comm, a string of the data, does not lie within the data
// ended by a zero.
bool PutMigrate(FastText& out, const uint8_t* data, uint32_t size)
{
    uint32_t location;
    memcpy(&location, data + 8, sizeof location);
    uint32_t offset = location & 0xFFFF;
    uint32_t length = location >> 16;
    if (length == 0 || length > MAX_FAST_STRING || offset > size || length > size - offset) {
        return false;
    }
    const void* end = memchr(data + offset, 0, length);
    if (end == nullptr) {
        return false;
    }
    size_t shown = static_cast<size_t>(static_cast<const uint8_t*>(end) - (data + offset));
    PutLiteral(out, "comm=");
    size_t start = out.at;
    memcpy(out.text + out.at, data + offset, shown);
    out.at += shown;
    MarkString(out, start, data + offset, offset + 16 <= size);
    PutLiteral(out, " pid=");
    PutInt(out, ReadInt(data, 12));
    PutLiteral(out, " prio=");
    PutInt(out, ReadInt(data, 16));
    PutLiteral(out, " orig_cpu=");
    PutInt(out, ReadInt(data, 20));
    PutLiteral(out, " dest_cpu=");
    PutInt(out, ReadInt(data, 24));
    return true;
}

} // namespace

FastPrintKind RecognizeFastPrintFormat(const KernelFormat& format)
{
    // The printer reads the fields in the machine's byte order, which is little-endian here.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "the fast printer reads little-endian fields");
    if (format.event == nullptr || format.bigEndian || format.longSize != 8 ||
        format.printsFieldsRaw ||
        format.event->system == nullptr || format.event->name == nullptr ||
        std::string_view(format.event->system) != "sched") {
        return FAST_PRINT_NONE;
    }
    std::string_view name(format.event->name);
    if (name == "sched_switch") {
        return IsFormatTextOf(format.text, SWITCH_FIELDS) ? FAST_PRINT_SWITCH : FAST_PRINT_NONE;
    }
    if (name == "sched_wakeup" || name == "sched_waking" || name == "sched_wakeup_new") {
        return IsFormatTextOf(format.text, WAKEUP_FIELDS) ? FAST_PRINT_WAKEUP : FAST_PRINT_NONE;
    }
    if (name == "sched_migrate_task") {
        return IsFormatTextOf(format.text, MIGRATE_FIELDS) ? FAST_PRINT_MIGRATE
                                                           : FAST_PRINT_NONE;
    }
    return FAST_PRINT_NONE;
}

namespace {

// The fields into `out`; false when the data does not hold them whole.
bool PrintFields(const KernelFormat& format, const uint8_t* data, uint32_t size, FastText& out)
{
    switch (format.fastPrint) {
    case FAST_PRINT_SWITCH:
        if (size < SWITCH_SIZE) {
            return false;
        }
        PutSwitch(out, data);
        break;
    case FAST_PRINT_WAKEUP:
        if (size < WAKEUP_SIZE) {
            return false;
        }
        PutWakeup(out, data);
        break;
    case FAST_PRINT_MIGRATE:
        if (size < MIGRATE_SIZE || !PutMigrate(out, data, size)) {
            return false;
        }
        break;
    default:
        return false;
    }
    return true;
}

} // namespace

bool PrintFastKernelFields(const KernelFormat& format, const uint8_t* data, uint32_t size,
                           FastFieldsText& fields)
{
    fields.strings = 0;
    FastText out{fields.text, 0, &fields, true, nullptr};
    if (!PrintFields(format, data, size, out)) {
        return false;
    }
    fields.length = out.at;
    return true;
}

bool PrintPlainFastKernelFields(const KernelFormat& format, const uint8_t* data, uint32_t size,
                                FastNumberTexts& numbers, char* text, size_t* length)
{
    uint32_t keyLength = format.fastPrint == FAST_PRINT_SWITCH   ? SWITCH_SIZE
                         : format.fastPrint == FAST_PRINT_WAKEUP ? WAKEUP_SIZE
                                                                 : 0;
    FastFieldsEntry* entry = nullptr;
    // The key read from the data in words, so that it is hashed and compared in registers.
    uint64_t key[FAST_FIELDS_KEY_WORDS] = {};
    static_assert(SWITCH_SIZE == 8 * FAST_FIELDS_KEY_WORDS && WAKEUP_SIZE == 36,
                  "the fields read are the key");
    if (keyLength != 0 && size >= keyLength) {
        uint16_t id;
        memcpy(&id, data, sizeof id);
        key[0] = id;
        size_t words = keyLength / 8;
        for (size_t i = 1; i < FAST_FIELDS_KEY_WORDS; i++) {
            if (i < words) {
                memcpy(&key[i], data + 8 * i, sizeof key[i]);
            }
        }
        if (keyLength % 8 != 0) {
            uint32_t last;
            memcpy(&last, data + 8 * words, sizeof last);
            key[words] = last;
        }
        // Two halves folded and multiplied apart, so that the multiplications overlap.
        uint64_t even = keyLength ^ key[0] ^ key[2] ^ key[4] ^ key[6];
        uint64_t odd = key[1] ^ key[3] ^ key[5] ^ key[7];
        uint64_t hash = (even * 0x9E3779B97F4A7C15ull) ^ (odd * 0xC2B2AE3D27D4EB4Full);
        hash ^= hash >> 29;
        if (numbers.fields.empty()) {
            numbers.fields.assign(FAST_FIELDS_TEXTS, FastFieldsEntry{});
        }
        entry = &numbers.fields[(hash >> 20) % FAST_FIELDS_TEXTS];
        uint64_t differ = entry->keyLength ^ keyLength;
        for (size_t i = 0; i < FAST_FIELDS_KEY_WORDS; i++) {
            differ |= entry->key[i] ^ key[i];
        }
        if (differ == 0) {
            memcpy(text, entry->text, sizeof entry->text);
            *length = entry->textLength;
            return true;
        }
    }
    FastText out{text, 0, nullptr, true, &numbers};
    if (!PrintFields(format, data, size, out) || !out.plain) {
        return false;
    }
    *length = out.at;
    if (entry != nullptr && out.at <= sizeof entry->text) {
        memcpy(entry->key, key, sizeof key);
        entry->keyLength = static_cast<uint16_t>(keyLength);
        entry->textLength = static_cast<uint16_t>(out.at);
        memcpy(entry->text, text, out.at);
    }
    return true;
}

void PutEscapedFieldsText(OutputSink& sink, const FastFieldsText& fast, const char* text,
                          size_t length)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    if (text != fast.text || length != fast.length) {
        PutEscapedKernelText(sink, bytes, length);
        return;
    }
    // Names of plain text, as nearly all are: the fields go out in one piece.
    bool plain = true;
    for (uint8_t i = 0; i < fast.strings && plain; i++) {
        plain = fast.stringLength[i] <= 16 && fast.stringStart[i] + 16u <= sizeof fast.text &&
                IsPlainKernelTextBlock(bytes + fast.stringStart[i], fast.stringLength[i]);
    }
    if (plain) {
        PutBytes(sink, bytes, length);
        return;
    }
    size_t at = 0;
    for (uint8_t i = 0; i < fast.strings; i++) {
        PutBytes(sink, bytes + at, fast.stringStart[i] - at);
        PutEscapedKernelText(sink, bytes + fast.stringStart[i], fast.stringLength[i]);
        at = static_cast<size_t>(fast.stringStart[i]) + fast.stringLength[i];
    }
    PutBytes(sink, bytes + at, length - at);
}
