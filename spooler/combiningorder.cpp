// The oldest of spool files that share the earliest date and time.
//
// Dates and times go to the hundredth of a second, which several files share when copies come
// faster than that (/T1 ... /T9, fast synchronous runs); the lowest file number is then not
// always the oldest, since the ring goes on from wherever it was. The payloads know better:
// an STDA copy carries its copy number, a run of trace blocks the number of its first block,
// both counted up by the facility as it hands them over. So when every file at the earliest
// time carries a number of the same kind, the lowest number is the oldest; otherwise the
// lowest file number is, as the dates alone say. Only tied files' payloads are read.
#include "spooler/combiningselection.h"

#include "tracefile/stda.h"
#include "tracefile/traceblock.h"
#include "platform/doscalls.h"
#include "spooler/report.h"

#include <cstring>

namespace {

// What a payload's first bytes say of its place among the copies.
enum PayloadKind {
    PAYLOAD_UNNUMBERED,   // neither an STDA copy nor a trace block, or too short to tell
    PAYLOAD_STDA_COPY,    // numbered by the STDA's copyNumber
    PAYLOAD_TRACE_BLOCKS, // numbered by the first block's blockNumber
};

struct PayloadOrder {
    PayloadKind kind;
    ULONG number; // copy or block number; 0 when unnumbered
};

// The bytes read of a file: its header and as much of the payload as the numbers need.
constexpr ULONG ORDER_BYTES = SPOOL_HEADER_SIZE + STDA_HEADER_SIZE;

ULONG WordAt(const UCHAR* bytes, size_t offset)
{
    uint32_t word;
    memcpy(&word, bytes + offset, sizeof word);
    return word;
}

// The order a file's first `got` bytes give; only bytes inside its payload count.
PayloadOrder OrderOfPayload(const UCHAR* bytes, ULONG got)
{
    PayloadOrder order = {PAYLOAD_UNNUMBERED, 0};
    if (got < SPOOL_HEADER_SIZE + sizeof(uint32_t)) {
        return order;
    }
    ULONG length = SpoolFileLength(bytes);
    ULONG available = got - SPOOL_HEADER_SIZE;
    if (length < available) {
        available = length;
    }
    const UCHAR* payload = bytes + SPOOL_HEADER_SIZE;
    ULONG magic = WordAt(payload, 0);
    if (magic == STDA_MAGIC && available >= offsetof(StdaHeader, copyNumber) + 4) {
        order = {PAYLOAD_STDA_COPY, WordAt(payload, offsetof(StdaHeader, copyNumber))};
    } else if (magic == TRACE_BLOCK_MAGIC &&
               available >= offsetof(TraceBlockHeader, blockNumber) + 4) {
        order = {PAYLOAD_TRACE_BLOCKS, WordAt(payload, offsetof(TraceBlockHeader, blockNumber))};
    }
    return order;
}

// Reads the order of spool file n.
ULONG ReadPayloadOrder(CombineInput& input, USHORT n, PayloadOrder* order)
{
    HFILE handle = 0;
    APIRET rc = TakeInputFile(input, n, &handle);
    if (rc != NO_ERROR) {
        return ReportNamedFailure("Unable to Open input file %s. rc=%u\n", input.bareName, rc);
    }
    // From the beginning: the scan has left the file pointer at the end.
    ULONG position = 0;
    rc = DosSetFilePtr(handle, 0, FILE_BEGIN, &position);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to reset file pointer. rc=%u\n");
    }
    UCHAR bytes[ORDER_BYTES] = {};
    ULONG got = 0;
    rc = DosRead(handle, bytes, sizeof bytes, &got);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to read input buffer. rc=%u\n");
    }
    rc = PutBackInputFile(input, n, handle);
    if (rc != NO_ERROR) {
        return ReportFailure(rc, "Unable to close input buffer. rc=%u\n");
    }
    *order = OrderOfPayload(bytes, got);
    return NO_ERROR;
}

} // namespace

ULONG ResolveTiedOldest(CombineInput& input, CombineSelection& selection)
{
    ULONG tiedCount = 0;
    for (ULONG n = 0; n <= selection.highestFile; n++) {
        tiedCount += selection.tied[n] ? 1 : 0;
    }
    if (tiedCount < 2) {
        return NO_ERROR;
    }
    // The scan has made the lowest tied number the oldest; the payloads may overrule it.
    USHORT oldest = selection.oldestFile;
    PayloadOrder oldestOrder = {PAYLOAD_UNNUMBERED, 0};
    PayloadKind commonKind = PAYLOAD_UNNUMBERED;
    bool first = true;
    for (ULONG number = 0; number <= selection.highestFile; number++) {
        if (!selection.tied[number]) {
            continue;
        }
        USHORT n = static_cast<USHORT>(number);
        PayloadOrder order = {PAYLOAD_UNNUMBERED, 0};
        ULONG rc = ReadPayloadOrder(input, n, &order);
        if (rc != NO_ERROR) {
            return rc;
        }
        if (order.kind == PAYLOAD_UNNUMBERED || (!first && order.kind != commonKind)) {
            // A file the payloads cannot place: the dates alone decide, as the scan found.
            return NO_ERROR;
        }
        if (first || order.number < oldestOrder.number) {
            oldest = n;
            oldestOrder = order;
        }
        commonKind = order.kind;
        first = false;
    }
    selection.oldestFile = oldest;
    return NO_ERROR;
}
