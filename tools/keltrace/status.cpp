// keltrace status: the buffer's state as "name: value" lines, or as one JSON object; the
// synchronous reader and the trace blocks follow the area.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/names.h"
#include "tools/keltrace/report.h"
#include "tracefacility/facility.h"
#include "tracefile/stda.h"

#include <cstdio>
#include <string>

namespace {

// A JSON string: quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& text)
{
    // Builds the quoted text byte by byte. The bytes are taken as unsigned char, so that those
    // from 0x80 up, as in UTF-8 names, do not turn negative and land in the control character
    // branch; they are copied unchanged.
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

// Expects a status filled by a successful read. The values are passed by position, so a new line
// needs its argument at the same place in the list as in the format.
void PrintStatusLines(const FacilityStatus& status)
{
    // The casts to unsigned long long match %llu whatever type the platform uses for 64-bit
    // counts. The strings behind the c_str() calls are temporaries that live until printf returns.
    printf("defined: yes\n"
           "size: %u\n"
           "start: %u\n"
           "end: %u\n"
           "next write: %u\n"
           "oldest record: %u\n"
           "wrap end: %u\n"
           "wrapped: %s\n"
           "records in area: %u\n"
           "overwritten since copy: %u\n"
           "records written: %llu\n"
           "records overwritten: %llu\n"
           "records copied: %llu\n"
           "copies: %u\n"
           "repairs: %u\n"
           "owner: %s\n"
           "group: %s\n"
           "mode: %04o\n",
           status.stdaSize, status.start, status.end, status.nextWrite, status.oldestRecord,
           status.wrapEnd, (status.flags & STDA_FLAG_WRAPPED) != 0 ? "yes" : "no",
           status.areaRecords, status.areaOverwritten,
           static_cast<unsigned long long>(status.recordsWritten),
           static_cast<unsigned long long>(status.recordsOverwritten),
           static_cast<unsigned long long>(status.recordsCopied), status.copies, status.repairs,
           NamedId(UserName(status.owner), static_cast<unsigned>(status.owner)).c_str(),
           NamedId(GroupName(status.group), static_cast<unsigned>(status.group)).c_str(),
           status.mode);
    // Process id 0 stands for no reader. A reader with id 4711 that is waiting prints as "4711
    // (waiting)"; the JSON form keeps the two facts in separate members.
    std::string reader = "none";
    if (status.readerPid != 0) {
        reader = std::to_string(status.readerPid) + (status.readerWaiting ? " (waiting)" : "");
    }
    printf("synchronous reader: %s\n"
           "blocks: %u\n"
           "block size: %u\n"
           "flush period ms: %u\n"
           "filling block: %u\n"
           "records in filling block: %u\n"
           "complete blocks: %u\n"
           "records in blocks: %llu\n"
           "blocks delivered: %llu\n"
           "records delivered: %llu\n"
           "blocks dropped: %llu\n"
           "records dropped: %llu\n"
           "ring repairs: %u\n",
           reader.c_str(), status.blockCount, status.blockSize, status.flushPeriodMs,
           status.fillingBlock, status.fillingRecords, status.completeBlocks,
           static_cast<unsigned long long>(status.recordsInBlocks),
           static_cast<unsigned long long>(status.blocksDelivered),
           static_cast<unsigned long long>(status.recordsDelivered),
           static_cast<unsigned long long>(status.blocksDropped),
           static_cast<unsigned long long>(status.recordsDropped), status.ringRepairs);
}

// Prints the object in two halves on one line: the first printf ends with a comma and leaves the
// object open, the second closes it and adds the newline. Nothing may be printed between them.
void PrintStatusJson(const FacilityStatus& status)
{
    // JSON numbers have no octal form and allow no leading zero, so the mode goes out as a string:
    // permission bits 0640 give "0640", where a plain number would read 416.
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", status.mode);
    // The names pass through JsonString, which adds the quotes itself; that is why their %s stands
    // bare in the format while the one for the mode is quoted.
    printf("{\"defined\":true,\"size\":%u,\"start\":%u,\"end\":%u,\"nextWrite\":%u,"
           "\"oldestRecord\":%u,\"wrapEnd\":%u,\"wrapped\":%s,\"recordsInArea\":%u,"
           "\"overwrittenSinceCopy\":%u,\"recordsWritten\":%llu,\"recordsOverwritten\":%llu,"
           "\"recordsCopied\":%llu,\"copies\":%u,\"repairs\":%u,\"owner\":%u,"
           "\"ownerName\":%s,\"group\":%u,\"groupName\":%s,\"mode\":\"%s\",",
           status.stdaSize, status.start, status.end, status.nextWrite, status.oldestRecord,
           status.wrapEnd, (status.flags & STDA_FLAG_WRAPPED) != 0 ? "true" : "false",
           status.areaRecords, status.areaOverwritten,
           static_cast<unsigned long long>(status.recordsWritten),
           static_cast<unsigned long long>(status.recordsOverwritten),
           static_cast<unsigned long long>(status.recordsCopied), status.copies, status.repairs,
           static_cast<unsigned>(status.owner), JsonString(UserName(status.owner)).c_str(),
           static_cast<unsigned>(status.group), JsonString(GroupName(status.group)).c_str(),
           mode);
    // Goes into the object without quotes, so that it reads as a number or as the JSON null.
    std::string reader = status.readerPid != 0 ? std::to_string(status.readerPid) : "null";
    printf("\"synchronousReader\":%s,\"readerWaiting\":%s,\"blocks\":%u,\"blockSize\":%u,"
           "\"flushPeriodMs\":%u,\"fillingBlock\":%u,\"recordsInFillingBlock\":%u,"
           "\"completeBlocks\":%u,\"recordsInBlocks\":%llu,\"blocksDelivered\":%llu,"
           "\"recordsDelivered\":%llu,\"blocksDropped\":%llu,\"recordsDropped\":%llu,"
           "\"ringRepairs\":%u}\n",
           reader.c_str(), status.readerWaiting ? "true" : "false", status.blockCount,
           status.blockSize, status.flushPeriodMs, status.fillingBlock, status.fillingRecords,
           status.completeBlocks, static_cast<unsigned long long>(status.recordsInBlocks),
           static_cast<unsigned long long>(status.blocksDelivered),
           static_cast<unsigned long long>(status.recordsDelivered),
           static_cast<unsigned long long>(status.blocksDropped),
           static_cast<unsigned long long>(status.recordsDropped), status.ringRepairs);
}

} // namespace

// Prints the state of the buffer and returns the exit status: 0 when a buffer is defined and was
// read, KELTRACE_FAILED when none is defined or the read failed.
int RunStatus(const KeltraceOptions& options)
{
    FacilityAttachment attachment{};
    // Not initialised here: its fields may be read only once the result is FACILITY_OK.
    FacilityStatus status;
    FacilityResult result = ReadTraceBufferStatus(attachment, status);
    // Detached on every path before anything is printed, since the printing needs only the local
    // copy in `status`. ReportBufferFailure still reads the owner, lock holder and errno fields of
    // `attachment` afterwards, so detaching has to leave those alone.
    DetachTraceBuffer(attachment);
    // Tested ahead of the general failure branch, so that this answer goes to standard output in
    // the chosen format and not to standard error.
    if (result == FACILITY_NOT_DEFINED) {
        // Not a failure to report but the answer, which scripts also get from the exit status.
        fputs(options.json ? "{\"defined\":false}\n" : "defined: no\n", stdout);
        FlushStandardOutput();
        return KELTRACE_FAILED;
    }
    if (result != FACILITY_OK) {
        return ReportBufferFailure("read the system trace buffer", result, attachment);
    }
    if (options.json) {
        PrintStatusJson(status);
    } else {
        PrintStatusLines(status);
    }
    // A flush that fails does not change the 0 returned below; its reason stays in outputError for
    // FinishStandardOutput.
    FlushStandardOutput();
    return 0;
}
