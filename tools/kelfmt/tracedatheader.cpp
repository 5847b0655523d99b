// The header of a trace-cmd data file, version 6, as bytes: the initial format (magic,
// version, byte order, long size, page size), the page and event header formats, the ftrace
// event formats, the other event formats by system, empty kallsyms and printk formats, the
// process names, the CPU count, the options (trace clock, offset to the wall clock, CPU count)
// and "flyrecord". Numbers are written in the file's byte order.
#include "tools/kelfmt/tracedat.h"

#include <cstring>

const char* const KERNEL_HEADER_EVENT_TEXT = "# compressed entry header\n"
                                             "\ttype_len    :    5 bits\n"
                                             "\ttime_delta  :   27 bits\n"
                                             "\tarray       :   32 bits\n"
                                             "\n"
                                             "\tpadding     : type == 29\n"
                                             "\ttime_extend : type == 30\n"
                                             "\ttime_stamp : type == 31\n"
                                             "\tdata max type_len  == 28\n";

namespace {

// Option ids of the file format.
constexpr uint16_t TRACE_DAT_OPTION_DONE = 0;
constexpr uint16_t TRACE_DAT_OPTION_TRACECLOCK = 4;
constexpr uint16_t TRACE_DAT_OPTION_OFFSET = 7;
constexpr uint16_t TRACE_DAT_OPTION_CPUCOUNT = 8;

constexpr char TRACE_DAT_MAGIC[] = {0x17, 0x08, 0x44, 't', 'r', 'a', 'c', 'i', 'n', 'g'};

void PutNumber(std::string& bytes, uint64_t value, int size, bool bigEndian)
{
    for (int i = 0; i < size; i++) {
        int shift = bigEndian ? (size - 1 - i) * 8 : i * 8;
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// A text with its text's length in front, in `lengthSize` bytes.
void PutSized(std::string& bytes, const std::string& text, int lengthSize, bool bigEndian)
{
    PutNumber(bytes, text.size(), lengthSize, bigEndian);
    bytes += text;
}

// A text with its terminating zero.
void PutString(std::string& bytes, const char* text)
{
    bytes.append(text, strlen(text) + 1);
}

// A clock's name goes into the file between brackets, and readers split at blanks: only a
// plain name can stand there.
bool IsPlainClockName(const std::string& name)
{
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

bool HasZero(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// The ftrace system's formats, then the others grouped by system in the order each system
// first comes.
void PutFormats(std::string& bytes, const TraceDatHeader& header)
{
    bool big = header.bigEndian;
    uint32_t ftraceCount = 0;
    std::vector<std::string> systems;
    for (const TraceDatFormat& format : header.formats) {
        if (format.system == "ftrace") {
            ftraceCount++;
            continue;
        }
        bool known = false;
        for (const std::string& system : systems) {
            known = known || system == format.system;
        }
        if (!known) {
            systems.push_back(format.system);
        }
    }
    PutNumber(bytes, ftraceCount, 4, big);
    for (const TraceDatFormat& format : header.formats) {
        if (format.system == "ftrace") {
            PutSized(bytes, format.text, 8, big);
        }
    }
    PutNumber(bytes, systems.size(), 4, big);
    for (const std::string& system : systems) {
        PutString(bytes, system.c_str());
        uint32_t count = 0;
        for (const TraceDatFormat& format : header.formats) {
            count += format.system == system ? 1 : 0;
        }
        PutNumber(bytes, count, 4, big);
        for (const TraceDatFormat& format : header.formats) {
            if (format.system == system) {
                PutSized(bytes, format.text, 8, big);
            }
        }
    }
}

void PutOptions(std::string& bytes, const TraceDatHeader& header, bool clockKnown)
{
    bool big = header.bigEndian;
    bytes.append("options  ", 10);
    if (clockKnown) {
        // As tracefs shows trace_clock: the clock in use between brackets.
        std::string clock = "[" + header.clockName + "]";
        PutNumber(bytes, TRACE_DAT_OPTION_TRACECLOCK, 2, big);
        PutNumber(bytes, clock.size() + 1, 4, big);
        PutString(bytes, clock.c_str());
    }
    if (header.wallOffsetKnown) {
        std::string offset = std::to_string(header.wallOffset);
        PutNumber(bytes, TRACE_DAT_OPTION_OFFSET, 2, big);
        PutNumber(bytes, offset.size() + 1, 4, big);
        PutString(bytes, offset.c_str());
    }
    PutNumber(bytes, TRACE_DAT_OPTION_CPUCOUNT, 2, big);
    PutNumber(bytes, 4, 4, big);
    PutNumber(bytes, header.cpuCount, 4, big);
    PutNumber(bytes, TRACE_DAT_OPTION_DONE, 2, big);
}

} // namespace

bool BuildTraceDatHeader(const TraceDatHeader& header, uint32_t pageSize, std::string& bytes,
                         std::string& trailer, const char** why)
{
    if (header.headerPage.empty()) {
        *why = "the trace holds no page format";
        return false;
    }
    if (header.longSize != 4 && header.longSize != 8) {
        *why = "the pages' long size is neither 4 nor 8";
        return false;
    }
    if (header.cpuCount == 0 || header.cpuCount > TRACE_DAT_CPUS_MAX) {
        *why = "the CPU count is out of range";
        return false;
    }
    // Systems are written as texts ending in a zero.
    for (const TraceDatFormat& format : header.formats) {
        if (format.system.empty() || HasZero(format.system)) {
            *why = "an event format has no plain system name";
            return false;
        }
    }
    bool big = header.bigEndian;
    bytes.clear();
    bytes.append(TRACE_DAT_MAGIC, sizeof TRACE_DAT_MAGIC);
    PutString(bytes, "6");
    bytes.push_back(big ? 1 : 0);
    bytes.push_back(static_cast<char>(header.longSize));
    PutNumber(bytes, pageSize, 4, big);

    PutString(bytes, "header_page");
    PutSized(bytes, header.headerPage, 8, big);
    PutString(bytes, "header_event");
    PutSized(bytes, header.headerEvent.empty() ? std::string(KERNEL_HEADER_EVENT_TEXT)
                                               : header.headerEvent,
             8, big);
    PutFormats(bytes, header);
    PutNumber(bytes, 0, 4, big); // kallsyms: the trace has none
    PutNumber(bytes, 0, 4, big); // printk formats: the trace has none
    PutSized(bytes, header.commands, 8, big);
    PutNumber(bytes, header.cpuCount, 4, big);
    bool clockKnown = IsPlainClockName(header.clockName);
    PutOptions(bytes, header, clockKnown);
    bytes.append("flyrecord", 10);
    // With the clock option, readers look for the clock again behind the table of CPU data.
    trailer.clear();
    if (clockKnown) {
        PutSized(trailer, "[" + header.clockName + "]", 8, big);
    }
    return true;
}
