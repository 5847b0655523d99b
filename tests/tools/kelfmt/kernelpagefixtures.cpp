/*
 * Builds kernel pages and their records as byte strings, from the inside out. The entry functions
 * each return one entry; a caller joins them in page order and hands them to KernelPageBytes,
 * which adds the header, and KernelPageRecord wraps the page in a payload. Few arguments are
 * checked, so tests can also build pages that contradict themselves.
 */
#include "tests/tools/kelfmt/kernelpagefixtures.h"

#include "tests/tools/kelfmt/fixtures.h"
#include "tests/tools/kelfmt/kernelfixtures.h"
#include "tracefile/record.h"

#include <cstring>

namespace {

std::string Word(uint32_t value)
{
    return Bytes32(value);
}

// Zeros up to the next multiple of four: 13 bytes become 16, and empty data stays empty.
std::string Padded(const std::string& data)
{
    std::string padded = data;
    padded.resize((data.size() + 3) / 4 * 4, '\0');
    return padded;
}

RecordFields PageFields(uint8_t kind, uint64_t sequence, uint16_t minor)
{
    return RecordFields{kind, 1, 0, minor, 300, 301, sequence, BASE_TIME + sequence * MILLISECOND};
}

} // namespace

std::string HeaderPageText(uint32_t pageSize, uint8_t longSize)
{
    // The data begins behind the time stamp and the long: at 16 with 4080 bytes left of 4096, or
    // at 12 with 4084 when longs have 4 bytes.
    uint32_t dataOffset = 8u + longSize;
    return "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
           "\tfield: local_t commit;\toffset:8;\tsize:" + std::to_string(longSize) +
           ";\tsigned:1;\n"
           "\tfield: char overwrite;\toffset:8;\tsize:1;\tsigned:0;\n"
           "\tfield: char data;\toffset:" + std::to_string(dataOffset) + ";\tsize:" +
           std::to_string(pageSize - dataOffset) + ";\tsigned:0;\n";
}

std::string PageEvent(uint32_t delta, const std::string& data)
{
    std::string padded = Padded(data);
    // The low five bits hold the length in words, 1 to 28, as 29 to 31 mark the other entries: 12
    // bytes after a delta of 1000 give 1000 << 5 | 3.
    if (padded.size() >= 4 && padded.size() <= 112) {
        uint32_t typeLength = static_cast<uint32_t>(padded.size() / 4);
        return Word(delta << 5 | typeLength) + padded;
    }
    // Type 0 has a length word that counts itself but not the zeros added: 132 bytes give 136.
    // Empty data comes here too.
    return Word(delta << 5) + Word(static_cast<uint32_t>(data.size() + 4)) + padded;
}

std::string PageTimeExtend(uint64_t delta)
{
    // The low 27 bits go above the type, the rest into the second word: 3000000000 splits into
    // 47209984 and 22.
    return Word(static_cast<uint32_t>(delta & ((1u << 27) - 1)) << 5 | 30) +
           Word(static_cast<uint32_t>(delta >> 27));
}

std::string PageTimeStamp(uint64_t time)
{
    return Word(static_cast<uint32_t>(time & ((1u << 27) - 1)) << 5 | 31) +
           Word(static_cast<uint32_t>(time >> 27));
}

std::string PagePadding(uint32_t bytes)
{
    // The entry takes `bytes` + 4 in all; below 4 the subtraction would wrap around.
    return Word(29) + Word(bytes) + std::string(bytes >= 4 ? bytes - 4 : 0, '\0');
}

std::string KernelPageBytes(uint64_t timestamp, const std::string& entries, uint64_t commitFlags,
                            int64_t missedCount, bool whole)
{
    // The missed count added below is not part of the committed length.
    std::string page = Bytes64(timestamp) + Bytes64(entries.size() | commitFlags) + entries;
    if (missedCount >= 0) {
        page += Bytes64(static_cast<uint64_t>(missedCount));
    }
    if (whole && page.size() < TEST_PAGE_SIZE) {
        page.resize(TEST_PAGE_SIZE, '\0');
    }
    return page;
}

std::string KernelPageRecord(uint64_t sequence, uint16_t cpu, const std::string& page,
                             uint32_t pageSize, uint16_t flags, uint16_t minor)
{
    std::string payload = Bytes16(cpu) + Bytes16(flags) + Bytes32(pageSize) + page;
    // 0xFFFF stands for the page's own CPU; another value makes record and payload disagree.
    return MakeRecord(PageFields(RECORD_KIND_KERNEL_PAGE, sequence, minor == 0xFFFF ? cpu : minor),
                      payload);
}

std::string PageFormatRecord(uint64_t sequence, const std::string& text, uint8_t longSize)
{
    std::string payload;
    payload += static_cast<char>(longSize);
    payload += '\0';
    payload += Bytes16(0);
    return MakeRecord(PageFields(RECORD_KIND_KERNEL_PAGE_FORMAT, sequence, 0), payload + text);
}

std::string ClockRecord(uint64_t sequence, uint64_t traceTime, uint64_t wallTime,
                        const char* clockName)
{
    char name[16] = {};
    // Copies at most 15 characters, so the field stays 16 bytes and ends in a zero.
    strncpy(name, clockName, sizeof name - 1);
    return MakeRecord(PageFields(RECORD_KIND_KERNEL_CLOCK, sequence, 0),
                      Bytes64(traceTime) + Bytes64(wallTime) + std::string(name, sizeof name));
}

std::string NamesRecord(uint64_t sequence, uint16_t table, const std::string& lines)
{
    return MakeRecord(PageFields(RECORD_KIND_KERNEL_NAMES, sequence, 0),
                      Bytes16(table) + Bytes16(0) + lines);
}

std::string ReadMarkRecord(uint64_t sequence, uint64_t traceTime)
{
    return MakeRecord(PageFields(RECORD_KIND_KERNEL_READ_MARK, sequence, 0), Bytes64(traceTime));
}
