// libFuzzer target: any bytes as what other processes may have left in the shared buffer. Each
// input defines a small buffer, writes a few records, lays its patches over the object (the
// control page, the STDA and the start of the ring), and then writes, copies, reads the status
// and, when asked, registers as the reader and takes a block, then writes a batch and copies
// again. Nothing may read or write outside its buffers, hang, or hand over a copy or block
// that breaks its bounds.
//
// It runs in namespaces of its own (a tmpfs on /dev/shm, its own IPC and network), so that it
// never meets the machine's buffer or reader name; where it cannot have them it does nothing.
//
// Input: byte 0 bit 0 registers the reader; then patches of [u16 offset][u8 length][bytes].
#include "kerneltrace/kerneltrace.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/synchronousreader.h"
#include "tracefacility/writer.h"

#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <vector>

namespace {

bool isolated = false;

constexpr uint32_t FUZZ_STDA_SIZE = FACILITY_MIN_STDA_SIZE;
constexpr uint32_t FUZZ_BLOCKS = FACILITY_MIN_BLOCK_COUNT;

// A lock word left naming a holder names one that no thread can be, so that an input costs a
// slice of waiting and not the whole bound (a live holder is the lock wait tests' case).
void KeepLockHolderGone(FacilityAttachment& buffer)
{
    uint32_t* word = &TraceBufferControl(buffer)->lockWord;
    if ((*word & LOCK_HOLDER_MASK) != 0) {
        *word |= LOCK_HOLDER_MASK;
    }
}

// The same for the writers named by reservation slots, a live one being the reservation tests'
// case; and while a slot is taken, the buffer stays one of this PID namespace, since one of
// another (where no thread can be looked at) has every slot waited out for the whole bound.
void KeepReservationWritersGone(FacilityAttachment& buffer, uint64_t pidNamespace)
{
    FacilityControl* control = TraceBufferControl(buffer);
    for (uint32_t k = 0; k < RESERVATION_SLOTS; k++) {
        if (control->reservations.blocks[k] != 0) {
            control->reservations.slots[k].tid = LOCK_HOLDER_MASK;
            control->pidNamespace = pidNamespace;
        }
    }
}

void ApplyPatches(FacilityAttachment& buffer, const uint8_t* data, size_t size)
{
    uint8_t* object = static_cast<uint8_t*>(buffer.mapping);
    uint64_t pidNamespace = TraceBufferControl(buffer)->pidNamespace;
    for (size_t at = 0; at + 3 <= size;) {
        size_t offset = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
        size_t length = data[at + 2];
        at += 3;
        length = length < size - at ? length : size - at;
        offset %= buffer.mappingSize;
        length = length < buffer.mappingSize - offset ? length : buffer.mappingSize - offset;
        memcpy(object + offset, data + at, length);
        at += length;
    }
    KeepLockHolderGone(buffer);
    KeepReservationWritersGone(buffer, pidNamespace);
}

void Exercise(FacilityAttachment& writer, bool registerReader)
{
    static SynchronousReader reader;
    static const char text[] = "after the patches";
    (void)WriteTraceRecord(writer, RECORD_KIND_USER, 1, 2, text, sizeof text - 1);
    if (registerReader && RegisterSynchronousReader(reader) == FACILITY_OK) {
        (void)WriteTraceRecord(writer, RECORD_KIND_USER, 1, 3, text, sizeof text - 1);
        // Room for a whole block and a guard behind it that must stay as it is.
        static std::vector<uint8_t> block(LOCAL_TRACE_BUFFER_SIZE + 64);
        memset(block.data(), 0xA5, block.size());
        if (TakeTraceBlock(reader, block.data(), LOCAL_TRACE_BUFFER_SIZE, -1, true) ==
            FACILITY_OK) {
            if (!IsTraceBlockSound(block.data(), LOCAL_TRACE_BUFFER_SIZE) ||
                block[LOCAL_TRACE_BUFFER_SIZE] != 0xA5) {
                __builtin_trap();
            }
        }
        (void)EndSynchronousReader(reader);
    }
    static std::vector<uint8_t> copy(STDA_COPY_LENGTH + 64);
    memset(copy.data(), 0xA5, copy.size());
    if (CopyTraceArea(writer, copy.data(), STDA_COPY_LENGTH) == FACILITY_OK) {
        if (!IsStdaSound(copy.data(), STDA_COPY_LENGTH) || copy[STDA_COPY_LENGTH] != 0xA5) {
            __builtin_trap();
        }
    }
    // A batch, which goes into the area as one run copied outside the lock.
    static uint8_t batch[2 * (TRACE_RECORD_HEADER_SIZE + 8)];
    for (size_t at = 0; at < sizeof batch; at += TRACE_RECORD_HEADER_SIZE + 8) {
        TraceRecordHeader header{};
        header.size = TRACE_RECORD_HEADER_SIZE + 8;
        header.kind = RECORD_KIND_USER;
        memcpy(batch + at, &header, sizeof header);
    }
    (void)WriteTraceRecords(writer, batch, sizeof batch);
    if (CopyTraceArea(writer, copy.data(), STDA_COPY_LENGTH) == FACILITY_OK &&
        (!IsStdaSound(copy.data(), STDA_COPY_LENGTH) || copy[STDA_COPY_LENGTH] != 0xA5)) {
        __builtin_trap();
    }
    FacilityStatus status;
    (void)ReadTraceBufferStatus(writer, status);
    (void)WriteTraceRecord(writer, RECORD_KIND_USER, 1, 4, text, sizeof text - 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
        fprintf(stderr, "fuzz_sharedstate: no private namespace (needs root); nothing is run\n");
        return 0;
    }
    isolated = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!isolated || size == 0) {
        return 0;
    }
    if (DefineTraceBufferWithBlocks(FUZZ_STDA_SIZE, FUZZ_BLOCKS, 1, nullptr, nullptr) !=
        FACILITY_OK) {
        __builtin_trap(); // a private /dev/shm has room for it
    }
    FacilityAttachment writer{};
    for (int i = 0; i < 3; i++) {
        (void)WriteUserEvent(writer, 0, static_cast<uint16_t>(i), "before", 6);
    }
    if (writer.mapping != nullptr) {
        ApplyPatches(writer, data + 1, size - 1);
        Exercise(writer, (data[0] & 1) != 0);
    }
    DetachTraceBuffer(writer);
    if (RemoveTraceBuffer(nullptr) != FACILITY_OK) {
        __builtin_trap(); // whatever its state, the buffer can be removed
    }
    return 0;
}
