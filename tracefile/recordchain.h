// The chain of records that lie back to back in a part of an STDA or a trace block: each
// record 36 ... 8192 bytes, beginning where the one before it ended, the last ending exactly at
// the end of the part. Every reader and writer that steps from record to record over bytes it
// does not trust (shared memory, a file) steps by these checks, so that no size leads it out
// of the part.
#pragma once

#include <cstddef>
#include <cstdint>

// What the bytes at a record's place hold.
enum RecordFit {
    RECORD_FITS,       // a record of 36 ... 8192 bytes that ends within the part
    RECORD_HEADER_CUT, // fewer bytes are left than a record header takes
    RECORD_SIZE_BAD,   // its size is below 36 or above 8192
    RECORD_RUNS_PAST,  // its size is larger than what is left of the part
};

// Judges the record that begins at `record`, with `left` bytes from there to the end of its
// part. *size gets its size field (0 when the header is cut).
RecordFit FitRecord(const uint8_t* record, size_t left, uint16_t* size);

// What a walk over one or more parts found, part after part.
struct RecordChain {
    uint32_t records;       // whole records found
    uint64_t firstSequence; // sequence number of the first, when records > 0
    uint64_t lastSequence;  // sequence number of the last, when records > 0
    bool sequenceGap;       // a sequence number was not one above the one before
    bool sequenceFall;      // a sequence number was not above the one before
    uint32_t brokenAt;      // where the chain broke: the offset of the record that did not fit
    RecordFit fault;        // how (RECORD_FITS while it holds)
    uint16_t faultSize;     // that record's size field (0 when its header was cut)
};

// Adds the records that lie back to back in `bytes` from `from` to `to` to `chain` (a
// zero-initialised one starts a walk). False, with brokenAt, fault and faultSize set, at the
// first record that does not fit; the records before it are counted.
bool WalkRecordChain(const uint8_t* bytes, uint32_t from, uint32_t to, RecordChain& chain);
