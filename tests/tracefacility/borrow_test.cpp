// Attachments that borrow another's mapping: they write into the same buffer through one
// mapping, a borrower's detach leaves the owner's mapping in place, and a borrower that finds
// the buffer removed and defined again attaches to the new one with a mapping of its own.
#include "tests/tracefacility/buffertest.h"

#include <sys/mman.h>

namespace {

using FacilityBorrow = SystemTraceBufferTest;

// True when `address` lies in a mapping of this process.
bool IsMapped(const void* address)
{
    unsigned char resident = 0;
    uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(4095);
    return mincore(reinterpret_cast<void*>(page), 1, &resident) == 0;
}

TEST_F(FacilityBorrow, BorrowersWriteThroughTheOwnersMappingAndLeaveItWhenTheyDetach)
{
    Define();
    FacilityAttachment owner{};
    ASSERT_EQ(AttachTraceBuffer(owner), FACILITY_OK);
    FacilityAttachment borrowers[2] = {};
    for (FacilityAttachment& borrower : borrowers) {
        BorrowTraceBufferAttachment(owner, borrower);
        ASSERT_EQ(borrower.mapping, owner.mapping);
        EXPECT_EQ(borrower.stdaSize, owner.stdaSize);
        EXPECT_EQ(borrower.blockCount, owner.blockCount);
    }
    ASSERT_EQ(WriteTraceRecord(borrowers[0], RECORD_KIND_USER, 1, 0, "first", 5), FACILITY_OK);
    ASSERT_EQ(WriteTraceRecord(borrowers[1], RECORD_KIND_USER, 2, 0, "second", 6), FACILITY_OK);
    void* mapping = owner.mapping;
    DetachTraceBuffer(borrowers[0]);
    DetachTraceBuffer(borrowers[1]);
    EXPECT_EQ(borrowers[0].mapping, nullptr);
    ASSERT_TRUE(IsMapped(mapping)) << "a borrower's detach unmapped the owner's mapping";
    ASSERT_EQ(WriteTraceRecord(owner, RECORD_KIND_USER, 3, 0, "third", 5), FACILITY_OK);

    std::vector<DecodedRecord> records = DecodeStda(Copy());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].payload, "first");
    EXPECT_EQ(records[1].payload, "second");
    EXPECT_EQ(records[2].payload, "third");
    EXPECT_TRUE(AreSequencesConsecutive(records));

    // Borrowing from an attachment that is not attached leaves the borrower detached.
    FacilityAttachment none{};
    BorrowTraceBufferAttachment(none, borrowers[0]);
    EXPECT_EQ(borrowers[0].mapping, nullptr);
    DetachTraceBuffer(owner);
    EXPECT_FALSE(IsMapped(mapping)) << "the owner's detach left its mapping";
}

TEST_F(FacilityBorrow, ABorrowerFollowsARedefinitionWithAMappingOfItsOwn)
{
    Define();
    FacilityAttachment owner{};
    ASSERT_EQ(AttachTraceBuffer(owner), FACILITY_OK);
    FacilityAttachment borrower{};
    BorrowTraceBufferAttachment(owner, borrower);
    ASSERT_EQ(WriteTraceRecord(borrower, RECORD_KIND_USER, 1, 0, "old", 3), FACILITY_OK);
    ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    Define();

    ASSERT_EQ(WriteTraceRecord(borrower, RECORD_KIND_USER, 2, 0, "new", 3), FACILITY_OK);
    EXPECT_NE(borrower.mapping, owner.mapping) << "the write went into the removed buffer";
    EXPECT_TRUE(IsMapped(owner.mapping)) << "the borrower unmapped the owner's mapping";
    std::vector<DecodedRecord> records = DecodeStda(Copy());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, "new");
    // Its own mapping now: its detach unmaps it, the owner's stays.
    void* own = borrower.mapping;
    DetachTraceBuffer(borrower);
    EXPECT_FALSE(IsMapped(own));
    EXPECT_TRUE(IsMapped(owner.mapping));
    DetachTraceBuffer(owner);
}

} // namespace
