// The batch of kernel records: one write of many records takes the buffer's lock once.
#include "tools/keltrace/kernelbatch.h"

#include "tracefile/record.h"

#include <cstring>

void OpenKernelBatch(KernelBatch& batch, uint32_t stdaSize, size_t pageRoom)
{
    // A batch takes at most half the area, so that one batch does not overwrite another
    // before the spooler's copy.
    size_t half = stdaSize / 2;
    batch.limit = half < KERNEL_BATCH_BYTES ? half : KERNEL_BATCH_BYTES;
    batch.bytes.assign(batch.limit + pageRoom, 0);
    batch.pages.clear();
    batch.keys.page = 0;
    memset(batch.keys.pidSlotPage, 0, sizeof batch.keys.pidSlotPage);
    memset(batch.keys.pidSlots, 0, sizeof batch.keys.pidSlots);
    EmptyKernelBatch(batch);
}

void CloseKernelBatch(KernelBatch& batch)
{
    batch.bytes.clear();
    batch.bytes.shrink_to_fit();
    EmptyKernelBatch(batch);
}

void EmptyKernelBatch(KernelBatch& batch)
{
    batch.used = 0;
    batch.count = 0;
    batch.pages.clear();
    ClearKernelPageKeys(batch.keys);
}

bool KernelBatchHasRoom(const KernelBatch& batch, size_t size)
{
    return batch.used + size <= batch.limit;
}

// A record's header with its size, kind and codes; the facility fills in the rest.
static TraceRecordHeader RecordHeader(uint8_t kind, uint16_t major, uint16_t minor,
                                      size_t payloadSize)
{
    TraceRecordHeader header;
    memset(&header, 0, sizeof header);
    header.size = static_cast<uint16_t>(TRACE_RECORD_HEADER_SIZE + payloadSize);
    header.kind = kind;
    header.major = major;
    header.minor = minor;
    return header;
}

uint8_t* AppendKernelRecord(std::vector<uint8_t>& records, uint8_t kind, uint16_t major,
                            uint16_t minor, size_t payloadSize)
{
    TraceRecordHeader header = RecordHeader(kind, major, minor, payloadSize);
    size_t at = records.size();
    records.resize(at + header.size);
    memcpy(records.data() + at, &header, sizeof header);
    return records.data() + at + sizeof header;
}

uint8_t* AddBatchRecord(KernelBatch& batch, uint8_t kind, uint16_t major, uint16_t minor,
                        size_t payloadSize)
{
    TraceRecordHeader header = RecordHeader(kind, major, minor, payloadSize);
    uint8_t* at = batch.bytes.data() + batch.used;
    memcpy(at, &header, sizeof header);
    batch.used += header.size;
    batch.count++;
    return at + sizeof header;
}
