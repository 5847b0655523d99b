// Layout of the system trace buffer's shared-memory object: a control page of the facility's
// own, then the STDA. Only the facility and its tests look inside; programs use facility.h.
//
// The control page is not a file format: it is read only on the machine that made it, by code
// of the same version (the version field refuses any other).
#pragma once

#include "kerneltrace/stda.h"
#include "tracefacility/facility.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

constexpr uint32_t FACILITY_MAGIC = 0x544C454B; // "KELT"
constexpr uint16_t FACILITY_VERSION = 1;
constexpr size_t FACILITY_CONTROL_SIZE = 4096; // the STDA starts on the second page

// Room for synchronous delivery, which a later version adds: a ring of trace blocks of at most
// 64 KB each placed behind the STDA in the same object, filled by the writers and handed to one
// registered reader, a block being complete when full or when the flush period has passed with
// records in it. The registration is a robust lock that the reader holds, so that it ends by
// itself when the reader's process ends. All zero while the object has no ring (ringOffset 0).
struct BlockRingControl {
    uint32_t ringOffset;          // offset of the first block in the object; 0 = no ring
    uint32_t blockSize;           // bytes per block, at most 65536
    uint32_t blockCount;          // blocks in the ring
    uint32_t flushPeriodMs;       // a block with records is complete after this long
    uint32_t fillingBlock;        // index of the block the writers fill
    uint32_t firstCompleteBlock;  // index of the oldest complete block not yet delivered
    uint32_t completeBlocks;      // complete blocks waiting for the reader
    uint32_t readerPid;           // process of the registered reader; 0 = none
    uint64_t blocksDelivered;     // handed to readers since the buffer was defined
    uint64_t recordsDropped;      // lost because the reader fell behind
    pthread_mutex_t readerLock;   // the reader's registration: robust and process-shared
    pthread_cond_t blockComplete; // process-shared; the reader waits on it for a block
    uint8_t reserved[256];
};

// The first page of the object.
struct FacilityControl {
    uint32_t magic;               // FACILITY_MAGIC; stored last when the buffer is defined
    uint16_t version;             // FACILITY_VERSION
    uint16_t controlSize;         // FACILITY_CONTROL_SIZE: offset of the STDA in the object
    uint32_t objectSize;          // bytes of the whole object
    uint32_t stdaSize;            // bytes of the STDA, header and area
    uint32_t removed;             // nonzero once RemoveTraceBuffer marked it; set under the lock
    uint32_t repairs;             // times the area was found broken and reset
    pthread_mutex_t lock;         // process-shared and robust: serialises writers and the copy
    uint64_t nextSequence;        // sequence number of the next record = records written
    uint64_t recordsOverwritten;  // lost to wrapping (and to repairs) since the definition
    uint64_t recordsCopied;       // handed over in copies since the definition
    uint32_t copies;              // copies handed over since the definition
    uint32_t areaRecords;         // whole records in the area now
    BlockRingControl blockRing;   // synchronous delivery; zero for now
};

static_assert(sizeof(FacilityControl) <= FACILITY_CONTROL_SIZE, "the control part fits a page");

constexpr size_t FACILITY_MIN_OBJECT_SIZE = FACILITY_CONTROL_SIZE + FACILITY_MIN_STDA_SIZE;
constexpr size_t FACILITY_MAX_OBJECT_SIZE = FACILITY_CONTROL_SIZE + STDA_MAX_SIZE;

inline FacilityControl* TraceBufferControl(const FacilityAttachment& attachment)
{
    return static_cast<FacilityControl*>(attachment.mapping);
}

// The STDA in the mapping; its size comes from this process's own record of the mapping, never
// from shared memory.
inline uint8_t* TraceBufferStda(const FacilityAttachment& attachment)
{
    return static_cast<uint8_t*>(attachment.mapping) + FACILITY_CONTROL_SIZE;
}

inline StdaHeader* TraceBufferStdaHeader(const FacilityAttachment& attachment)
{
    return reinterpret_cast<StdaHeader*>(TraceBufferStda(attachment));
}

inline uint32_t TraceBufferStdaSize(const FacilityAttachment& attachment)
{
    return static_cast<uint32_t>(attachment.mappingSize - FACILITY_CONTROL_SIZE);
}
