// The batch of kernel records: one write of many records takes the buffer's lock once.
#include "tools/keltrace/kernelbatch.h"

#include "tracefile/record.h"

#include <cstring>

void OpenKernelBatch(KernelBatch& batch, FacilityAttachment& attachment)
{
    // A batch takes at most half the area, so that one batch does not overwrite another
    // before the spooler's copy.
    size_t half = attachment.stdaSize / 2;
    size_t limit = half < KERNEL_BATCH_BYTES ? half : KERNEL_BATCH_BYTES;
    batch = KernelBatch{&attachment, std::vector<uint8_t>(limit, 0), limit, 0, 0, 0, 0, 0,
                        FACILITY_OK, 0};
}

void CloseKernelBatch(KernelBatch& batch)
{
    batch.bytes.clear();
    batch.bytes.shrink_to_fit();
    batch.used = 0;
    batch.count = 0;
}

uint8_t* AddBatchRecord(KernelBatch& batch, uint8_t kind, uint16_t major, uint16_t minor,
                        size_t payloadSize)
{
    size_t size = TRACE_RECORD_HEADER_SIZE + payloadSize;
    if (batch.used + size > batch.limit) {
        WriteKernelBatch(batch);
    }
    TraceRecordHeader header;
    memset(&header, 0, sizeof header);
    header.size = static_cast<uint16_t>(size);
    header.kind = kind;
    header.major = major;
    header.minor = minor;
    uint8_t* at = batch.bytes.data() + batch.used;
    memcpy(at, &header, sizeof header);
    batch.used += size;
    batch.count++;
    batch.bytesBuilt += size;
    return at + sizeof header;
}

void WriteKernelBatch(KernelBatch& batch)
{
    if (batch.count == 0) {
        return;
    }
    FacilityResult result = WriteTraceRecords(*batch.attachment, batch.bytes.data(), batch.used);
    if (result == FACILITY_OK) {
        batch.recordsWritten += batch.count;
    } else {
        if (batch.recordsNotWritten == 0) {
            batch.firstRefusal = result;
            batch.firstRefusalErrno = batch.attachment->lastErrno;
        }
        batch.recordsNotWritten += batch.count;
    }
    batch.used = 0;
    batch.count = 0;
}
