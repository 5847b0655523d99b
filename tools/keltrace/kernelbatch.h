// keltrace kernel's records on their way into the system trace buffer: built into a batch and
// handed to the facility in one write, which is counted.
#pragma once

#include "tracefacility/facility.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Records are gathered and handed to the facility in batches of at most this many bytes (or
// half the STDA, when that is less).
constexpr size_t KERNEL_BATCH_BYTES = 65536;

// Records built but not yet handed to the facility, and what became of those handed.
struct KernelBatch {
    FacilityAttachment* attachment; // the system trace buffer they are written into
    std::vector<uint8_t> bytes;     // limit bytes
    size_t limit;                   // KERNEL_BATCH_BYTES or half the STDA
    size_t used;
    uint32_t count;                 // records in bytes[0 ... used - 1]
    uint64_t bytesBuilt;            // bytes of all records built so far
    uint64_t recordsWritten;        // records the system trace buffer took
    uint64_t recordsNotWritten;     // records it refused
    FacilityResult firstRefusal;    // why the first of them was refused
    int firstRefusalErrno;
};

// Makes the empty batch for the buffer `attachment` is attached to.
void OpenKernelBatch(KernelBatch& batch, FacilityAttachment& attachment);

// Releases the batch's bytes (records not yet written are dropped; the counts stay).
void CloseKernelBatch(KernelBatch& batch);

// Room for a record of `payloadSize` bytes at the end of the batch (written first when full);
// the caller fills in the payload. The header's size, kind and codes are set.
uint8_t* AddBatchRecord(KernelBatch& batch, uint8_t kind, uint16_t major, uint16_t minor,
                        size_t payloadSize);

// Hands the batch to the facility and counts the result.
void WriteKernelBatch(KernelBatch& batch);
