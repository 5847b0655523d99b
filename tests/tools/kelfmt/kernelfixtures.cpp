/*
 * Builds, as byte strings, the kernel formats and events the tests feed to kelfmt, and the text
 * expected back for them. A format goes from FormatText into KernelFormatRecord, and an event from
 * EventData into RawKernelRecord. KernelLine repeats the process 812, CPU 3 and the time that
 * RawKernelRecord writes, so these must change together, and both must be given the same sequence
 * and comm.
 */
#include "tests/tools/kelfmt/kernelfixtures.h"

#include "tests/tools/kelfmt/fixtures.h"
#include "tracefile/record.h"

#include <cstdio>
#include <cstring>

const char* const COMMON_FIELD_LINES =
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n";

std::string FormatText(const std::string& name, uint16_t id, const std::string& fieldLines,
                       const std::string& printFormat)
{
    return "name: " + name + "\nID: " + std::to_string(id) + "\nformat:\n" +
           COMMON_FIELD_LINES + "\n" + fieldLines + "\nprint fmt: " + printFormat + "\n";
}

// Only the system has a length before it; the text runs to the end of the payload. The id is
// passed in rather than read from the text, so a malformed or empty text can still be recorded
// under a valid id.
std::string KernelFormatRecord(uint64_t sequence, const std::string& text, uint16_t id,
                               uint8_t longSize, const std::string& system)
{
    std::string payload;
    payload += static_cast<char>(longSize);
    payload += '\0';
    payload += Bytes16(static_cast<uint16_t>(system.size()));
    payload += system + text;
    return MakeRecord(RecordFields{RECORD_KIND_KERNEL_FORMAT, 2, id, 0, 100, 101, sequence,
                                   BASE_TIME + sequence * MILLISECOND},
                      payload);
}

std::string RawKernelRecord(uint64_t sequence, const std::string& data, const std::string& name,
                            const std::string& comm)
{
    std::string payload = Bytes64(EVENT_TIME + sequence * 1000) + Bytes32(812) + Bytes16(3) +
                          Bytes16(KERNEL_FLAG_RAW_FIELDS);
    // The command comes before the event's name, each behind its 2-byte length. With "bash" and
    // "sample:blob" the data starts at 16 + 6 + 13 = 35.
    for (const std::string* text : {&comm, &name}) {
        payload += Bytes16(static_cast<uint16_t>(text->size())) + *text;
    }
    return KindRecord(sequence, RECORD_KIND_KERNEL, payload + data);
}

std::string EventData(uint16_t id, const std::string& fields)
{
    return Bytes16(id) + std::string(2, '\0') + Bytes32(812) + fields;
}

// The time is cut to microseconds, not rounded: sequence 1 ends in 453944123 nanoseconds and shows
// as .453944. The command is padded on the left to 16 characters, so "bash" gets 12 spaces.
std::string KernelLine(uint64_t sequence, const std::string& event, const std::string& fields,
                       const std::string& comm)
{
    uint64_t time = EVENT_TIME + sequence * 1000;
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%llu.%06llu",
             static_cast<unsigned long long>(time / 1000000000),
             static_cast<unsigned long long>(time % 1000000000 / 1000));
    std::string task = comm + "-812";
    std::string pad = comm.size() < 16 ? std::string(16 - comm.size(), ' ') : std::string();
    return pad + task + " [003] " + stamp + ": " + event + ": " + fields + "\n";
}

std::string HexShown(const std::string& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    size_t shown = data.size() < 64 ? data.size() : 64;
    for (size_t i = 0; i < shown; i++) {
        // Where char is signed, a byte such as 0xFF would otherwise give a negative index into the
        // digits.
        unsigned char byte = static_cast<unsigned char>(data[i]);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return shown < data.size() ? hex + "..." : hex;
}

std::string Bytes16(uint16_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string Bytes32(uint32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string Bytes64(uint64_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
