// Reservations let writers copy their records in parallel: under the lock a write only takes a
// slot, the room and the numbers, and moves the filling block's counts on as if its records
// were there; the bytes follow without the lock. Whoever hands over or reuses a block looks at
// the slots first (deliver.cpp, blockring.cpp), so that no record is read before it is whole.
#include "tracefacility/internal/reservation.h"

#include "tracefacility/internal/futex.h"
#include "tracefacility/internal/layout.h"
#include "tracefacility/internal/readerwake.h"
#include "tracefacility/internal/spinpause.h"
#include "tracefacility/internal/threadlook.h"

#include <atomic>
#include <climits>

namespace {

// A slice of the wait for a writer's copy, and how often it is looked at before.
constexpr uint64_t RESERVATION_SLICE_NS = 10000000;
constexpr int RESERVATION_SPIN_ROUNDS = 2000;

ReservationTable& TableOf(const FacilityAttachment& attachment)
{
    return TraceBufferControl(attachment)->reservations;
}

} // namespace

// The caller holds the buffer's lock. False means that nothing was changed, and the caller then
// appends its records under the lock instead. On true the counts already include the records, so
// the caller must copy them to `destination` after unlocking and then call EndReservation.
bool ReserveInFillingBlock(FacilityAttachment& attachment, uint32_t length, uint32_t count,
                           const WriteTimes& now, BlockReservation& reservation,
                           BlockWriteNeeds& needs)
{
    FacilityControl* control = TraceBufferControl(attachment);
    BlockRingControl* ring = TraceBufferRing(attachment);
    ReservationTable& table = TableOf(attachment);
    RingState state;
    // Widened before multiplying, as 5000 ms is 5,000,000,000 ns and would not fit 32 bits.
    uint64_t flushPeriod = static_cast<uint64_t>(attachment.flushPeriodMs) * 1000000u;
    uint32_t slot;
    // ReadRingState comes first because the later tests use the state it fills. Room is tested by
    // subtraction so that a large `length` cannot wrap a sum: with 536 bytes left, 600 are
    // refused. A begun block whose flush period has passed takes no reservation either.
    if (!ReadRingState(attachment, state) || count == 0 ||
        length > attachment.blockSize - state.fillingBytes ||
        state.fillingRecords + count > MaxRecordsIn(state.fillingBytes + length) ||
        (state.fillingRecords > 0 && now.monotonic - state.fillingSince >= flushPeriod) ||
        !FindFreeReservationSlot(attachment, &slot)) {
        return false;
    }
    uint64_t first = control->nextSequence;
    Reservation& entry = table.slots[slot];
    entry.tid = CurrentThreadId();
    entry.offset = state.fillingBytes;
    entry.bytes = length;
    entry.records = count;
    entry.firstSequence = first;
    entry.startTime = CurrentThreadStartTime();
    // The word holds the block index plus one, since 0 marks a free slot: block 0 is stored as 1.
    // The release store comes after the entry's fields, so whoever acquires the word sees them
    // filled in. It also comes before the counts move: if the writer dies in between, the region
    // lies at or beyond fillingBytes and WalkFillingBlock frees it.
    __atomic_store_n(&table.blocks[slot], state.fillingBlock + 1, __ATOMIC_RELEASE);

    // Then the block's counts, in the order a record placed under the lock publishes them.
    bool begun = state.fillingRecords == 0;
    if (begun) {
        ring->fillingSince = now.monotonic;
        ring->fillingFirstSequence = first;
    }
    // These fences keep the compiler from reordering the stores around them, so a writer killed
    // part-way leaves only a leading part of this sequence done.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ring->fillingRecords = state.fillingRecords + count;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ring->fillingBytes = state.fillingBytes + length;
    ring->recordsInBlocks += count;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    uint64_t next = first + count;
    StdaHeader* area = TraceBufferStdaHeader(attachment);
    // While the area has no records and has overwritten none, its numbers move along with those
    // given out here.
    if (control->areaRecords == 0 && area->overwritten == 0) {
        area->firstSequence = next;
        area->nextSequence = next;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    control->nextSequence = next;

    // The reader's ids are copied under the lock; AfterLockedWrite uses them to check on this very
    // reader once the lock is let go.
    if (begun) {
        needs.lookAtReader = true;
        needs.readerTid = ring->readerTid;
        needs.readerStartTime = ring->readerStartTime;
    }
    needs.wakeReader = needs.wakeReader ||
                       TakeReaderWake(attachment, begun ? BLOCK_WRITE_BEGUN : 0,
                                       state.completeBlocks);
    reservation.slot = slot;
    reservation.block = state.fillingBlock;
    reservation.destination = TraceBufferBlock(attachment, state.fillingBlock) + state.fillingBytes;
    reservation.firstSequence = first;
    return true;
}

// Only finds a slot and does not claim it. The lock must be held until the word is stored, or two
// writers could pick the same one.
bool FindFreeReservationSlot(const FacilityAttachment& attachment, uint32_t* slot)
{
    const ReservationTable& table = TableOf(attachment);
    for (uint32_t k = 0; k < RESERVATION_SLOTS; k++) {
        if (__atomic_load_n(&table.blocks[k], __ATOMIC_ACQUIRE) == 0) {
            *slot = k;
            return true;
        }
    }
    return false;
}

// Runs without the lock, after the copy; the release makes the copied bytes visible before the
// slot reads as free. A word that no longer names the block is left alone.
void EndReservation(FacilityAttachment& attachment, const BlockReservation& reservation)
{
    uint32_t* word = &TableOf(attachment).blocks[reservation.slot];
    uint32_t before = __atomic_load_n(word, __ATOMIC_RELAXED);
    // The exchange fails when a waiter adds its flag after the load. For block 3 the word goes
    // from 4 to 4 with RESERVATION_WAITED; `before` is refreshed, the mask still gives 4, and the
    // second try clears the word and wakes the waiter.
    while ((before & RESERVATION_BLOCK_MASK) == reservation.block + 1) {
        if (__atomic_compare_exchange_n(word, &before, 0, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            if ((before & RESERVATION_WAITED) != 0) {
                WakeWord(word, INT_MAX);
            }
            return;
        }
    }
}

bool FindReservation(const FacilityAttachment& attachment, uint32_t index, uint32_t* slot)
{
    const ReservationTable& table = TableOf(attachment);
    for (uint32_t k = 0; k < RESERVATION_SLOTS; k++) {
        uint32_t block = __atomic_load_n(&table.blocks[k], __ATOMIC_ACQUIRE);
        if ((block & RESERVATION_BLOCK_MASK) == index + 1) {
            *slot = k;
            return true;
        }
    }
    return false;
}

// Goes on after finding a live reservation, so that the slots of all writers found gone are freed
// in the same pass.
bool HasLiveReservation(FacilityAttachment& attachment, uint32_t index)
{
    const ReservationTable& table = TableOf(attachment);
    bool live = false;
    for (uint32_t k = 0; k < RESERVATION_SLOTS; k++) {
        uint32_t block = __atomic_load_n(&table.blocks[k], __ATOMIC_ACQUIRE);
        if ((block & RESERVATION_BLOCK_MASK) != index + 1) {
            continue;
        }
        const Reservation& entry = table.slots[k];
        // Thread ids can be looked up only when they are shared; otherwise every reservation
        // counts as live. The start time tells the writer from a later thread that got the same
        // id.
        if (attachment.threadIdsShared && LookAtThread(entry.tid, entry.startTime).gone) {
            FreeReservation(attachment, k, index);
        } else {
            live = true;
        }
    }
    return live;
}

// Tries once: if the word changes between load and exchange, it stays as it is. Unlike
// EndReservation it wakes without looking at the waited flag.
void FreeReservation(FacilityAttachment& attachment, uint32_t slot, uint32_t index)
{
    uint32_t* word = &TableOf(attachment).blocks[slot % RESERVATION_SLOTS];
    uint32_t block = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if ((block & RESERVATION_BLOCK_MASK) == index + 1 &&
        __atomic_compare_exchange_n(word, &block, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        WakeWord(word, INT_MAX);
    }
}

// Spins first, then sleeps for one slice of at most 10 ms. RESERVATION_HELD means the block is
// still reserved, and waiting longer is up to the caller.
ReservationWait WaitForReservation(FacilityAttachment& attachment, uint32_t slot, uint32_t index,
                                   bool* stopped)
{
    ReservationTable& table = TableOf(attachment);
    uint32_t* word = &table.blocks[slot % RESERVATION_SLOTS];
    *stopped = false;
    for (int round = 0; round < RESERVATION_SPIN_ROUNDS; round++) {
        if ((__atomic_load_n(word, __ATOMIC_ACQUIRE) & RESERVATION_BLOCK_MASK) != index + 1) {
            return RESERVATION_ENDED;
        }
        PauseInSpin();
    }
    uint32_t value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if ((value & RESERVATION_BLOCK_MASK) != index + 1) {
        return RESERVATION_ENDED;
    }
    // The flag must be in the word before the sleep, because EndReservation wakes nobody without
    // it. A flag left by an earlier waiter is reused.
    if ((value & RESERVATION_WAITED) == 0 &&
        !__atomic_compare_exchange_n(word, &value, value | RESERVATION_WAITED, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return RESERVATION_ENDED; // it changed: looked at again by the caller
    }
    // Whether a wake, a timeout or a signal ends the wait does not matter: the word read
    // afterwards decides.
    int error = 0;
    (void)WaitOnWord(word, value | RESERVATION_WAITED, RESERVATION_SLICE_NS, &error);
    if ((__atomic_load_n(word, __ATOMIC_ACQUIRE) & RESERVATION_BLOCK_MASK) != index + 1) {
        return RESERVATION_ENDED;
    }
    if (!attachment.threadIdsShared) {
        return RESERVATION_HELD;
    }
    const Reservation& entry = table.slots[slot % RESERVATION_SLOTS];
    ThreadLook look = LookAtThread(entry.tid, entry.startTime);
    *stopped = look.stopped;
    return look.gone ? RESERVATION_WRITER_GONE : RESERVATION_HELD;
}

// Covers the block in turns: a reserved region is counted from its entry, as its bytes may not be
// written yet, and the stretch up to the next region is walked as records. With fillingBytes 1000
// and 100 bytes reserved at 300, it walks up to 300, skips to 400 and walks on to 1000.
bool WalkFillingBlock(FacilityAttachment& attachment, const RingState& state, RecordChain& walk)
{
    ReservationTable& table = TableOf(attachment);
    const uint8_t* block = TraceBufferBlock(attachment, state.fillingBlock);
    walk = RecordChain{};
    uint32_t at = TRACE_BLOCK_HEADER_SIZE;
    for (;;) {
        // The region reserved at `at`, if any; regions of the filling block lie between records.
        uint32_t found = RESERVATION_SLOTS;
        uint32_t next = state.fillingBytes; // where the next region begins
        for (uint32_t k = 0; k < RESERVATION_SLOTS; k++) {
            uint32_t value = __atomic_load_n(&table.blocks[k], __ATOMIC_ACQUIRE);
            if ((value & RESERVATION_BLOCK_MASK) != state.fillingBlock + 1) {
                continue;
            }
            const Reservation& entry = table.slots[k];
            // Such a region lies outside the counted bytes, as when its writer died before moving
            // the counts, so the slot is freed.
            if (entry.offset >= state.fillingBytes ||
                entry.bytes > state.fillingBytes - entry.offset) {
                FreeReservation(attachment, k, state.fillingBlock);
            } else if (entry.offset == at) {
                found = k;
            } else if (entry.offset > at && entry.offset < next) {
                next = entry.offset;
            }
        }
        if (found != RESERVATION_SLOTS) {
            const Reservation& entry = table.slots[found];
            // Zero records would make `last` fall below the first number.
            if (entry.records == 0 || entry.records > MaxRecordsIn(TRACE_BLOCK_HEADER_SIZE +
                                                                   entry.bytes)) {
                return false;
            }
            // Three records from number 40 end at 42. A following region starting at 42 or lower
            // is a fall, while a gap is not.
            uint64_t last = entry.firstSequence + entry.records - 1;
            if (walk.records > 0 && entry.firstSequence <= walk.lastSequence) {
                walk.sequenceFall = true;
            }
            if (walk.records == 0) {
                walk.firstSequence = entry.firstSequence;
            }
            walk.lastSequence = last;
            walk.records += entry.records;
            at += entry.bytes;
            // The slots are scanned afresh for each region. One that EndReservation cleared
            // meanwhile is walked as ordinary records, its bytes being whole by then.
            continue;
        }
        // `at` can pass fillingBytes only when that is smaller than the block header, which makes
        // the block invalid.
        if (at >= state.fillingBytes) {
            return at == state.fillingBytes;
        }
        if (!WalkRecordChain(block, at, next, walk)) {
            return false;
        }
        at = next;
    }
}
