// keltrace kernel's records on their way into the system trace buffer: gathered in a batch,
// which is handed to the facility in one write (through the stream, kernelstream.h). Each page
// record keeps beside it which event types and processes it holds.
#pragma once

#include "tools/keltrace/kernelpage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Records are gathered and handed to the facility in batches of at most this many bytes (or
// half the STDA, when that is less).
constexpr size_t KERNEL_BATCH_BYTES = 65536;

// A page record of the batch and the keys of its events.
struct KernelBatchPage {
    uint32_t offset;    // where the record begins in the batch
    uint32_t size;      // bytes of the record
    uint32_t firstType; // its event types: keys.types[firstType ... firstType + typeCount - 1]
    uint32_t typeCount;
    uint32_t firstPid;  // its processes: keys.pids[firstPid ... firstPid + pidCount - 1]
    uint32_t pidCount;
};

// Records built but not yet handed to the facility.
struct KernelBatch {
    std::vector<uint8_t> bytes;         // limit bytes, and room behind them for a page's read
    size_t limit;                       // KERNEL_BATCH_BYTES or half the STDA
    size_t used;
    uint32_t count;                     // records in bytes[0 ... used - 1]
    std::vector<KernelBatchPage> pages; // the page records among them, in their order
    KernelPageKeys keys;                // the keys of those pages
};

// Makes the empty batch for an STDA of `stdaSize` bytes, with room behind its limit for the
// read of one page of `pageRoom` bytes.
void OpenKernelBatch(KernelBatch& batch, uint32_t stdaSize, size_t pageRoom);

// Releases the batch's bytes.
void CloseKernelBatch(KernelBatch& batch);

// Empties the batch once it was written.
void EmptyKernelBatch(KernelBatch& batch);

// Whether a record of `size` bytes still fits in the batch.
bool KernelBatchHasRoom(const KernelBatch& batch, size_t size);

// Puts a record header for `payloadSize` bytes at the end of the batch, which must have room
// for it; returns where the payload goes.
uint8_t* AddBatchRecord(KernelBatch& batch, uint8_t kind, uint16_t major, uint16_t minor,
                        size_t payloadSize);

// Appends a record header for `payloadSize` bytes to `records` and room for the payload;
// returns where the payload goes (valid until `records` grows again).
uint8_t* AppendKernelRecord(std::vector<uint8_t>& records, uint8_t kind, uint16_t major,
                            uint16_t minor, size_t payloadSize);
