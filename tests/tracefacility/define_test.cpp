// Defining and removing the system trace buffer: mode, owner and group, limits, twice, gone.
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/internal/layout.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

// fstat of the buffer's object, which must exist.
struct stat ObjectFacts()
{
    struct stat facts;
    // The checks below don't end the function, so after a failed open or fstat the caller compares
    // zeros, not indeterminate bytes.
    memset(&facts, 0, sizeof facts);
    int fd = shm_open(SYSTEM_TRACE_BUFFER_NAME, O_RDONLY, 0);
    EXPECT_GE(fd, 0) << "no object: " << strerror(errno);
    if (fd >= 0) {
        EXPECT_EQ(fstat(fd, &facts), 0);
        close(fd);
    }
    return facts;
}

// Reports whether the name can be opened for reading. A failure for any reason counts as absent,
// so this only answers for a process that has access to the object.
bool ObjectExists()
{
    int fd = shm_open(SYSTEM_TRACE_BUFFER_NAME, O_RDONLY, 0);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

using FacilityDefine = SystemTraceBufferTest;

// Defines the buffer under four umasks. With 0777 a plain create would lose every permission bit,
// so getting 0600 each time shows that the mode doesn't depend on the mask.
TEST_F(FacilityDefine, TheBufferIsTheCallersWithMode0600WhateverTheUmask)
{
    for (mode_t mask : {000, 077, 022, 0777}) {
        mode_t previous = umask(mask);
        Define();
        // The umask belongs to the whole process, so it is put back before any check can leave the
        // test.
        umask(previous);
        struct stat facts = ObjectFacts();
        // The mask drops the file type and keeps the permission, set-id and sticky bits, so a
        // stray special bit fails as well.
        EXPECT_EQ(facts.st_mode & 07777, 0600u) << "umask " << std::oct << mask;
        EXPECT_EQ(facts.st_uid, geteuid());
        EXPECT_EQ(facts.st_size,
                  static_cast<off_t>(ObjectSizeFor(STDA_MAX_SIZE, FACILITY_DEFAULT_BLOCK_COUNT)));
        // The next round defines the buffer again, which would be refused while this one exists.
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// A umask of 077 would cut 0660 down to 0600 on a plain create, so the group's bits have to
// survive it. The status must report the same group and mode as the object itself.
TEST_F(FacilityDefine, WithAGroupTheBufferIs0660AndBelongsToIt)
{
    std::string name;
    gid_t group = 0;
    if (!FindOtherGroup(&name, &group)) {
        GTEST_SKIP() << "no group to test with";
    }
    mode_t previous = umask(077);
    Define(FACILITY_DEFAULT_STDA_SIZE, name.c_str());
    umask(previous);
    struct stat facts = ObjectFacts();
    EXPECT_EQ(facts.st_mode & 07777, 0660u);
    EXPECT_EQ(facts.st_gid, group);
    EXPECT_EQ(facts.st_uid, geteuid());
    FacilityStatus status = Status();
    EXPECT_EQ(status.group, group);
    EXPECT_EQ(status.mode, 0660u);
}

TEST_F(FacilityDefine, AnUnknownGroupIsRefusedAndNothingIsDefined)
{
    EXPECT_EQ(DefineTraceBuffer(FACILITY_DEFAULT_STDA_SIZE, "no-such-group-for-kel", nullptr),
              FACILITY_BAD_ARGUMENT);
    EXPECT_EQ(DefineTraceBuffer(FACILITY_DEFAULT_STDA_SIZE, "", nullptr), FACILITY_BAD_ARGUMENT);
    EXPECT_FALSE(ObjectExists());
}

// Walks both edges of the accepted range: 16383 is refused and 16384 taken, 64548 taken and 64549
// refused. For an accepted size the area's last offset is the size less one, so 40000 gives an end
// of 39999, while start and next write stay the same for all sizes.
TEST_F(FacilityDefine, SizesOutsideTheLimitsAreRefusedAndTheEndFollowsTheSize)
{
    struct SizeCase {
        uint32_t stdaSize;
        FacilityResult expected;
    };
    const SizeCase cases[] = {{0, FACILITY_BAD_ARGUMENT},    {16383, FACILITY_BAD_ARGUMENT},
                              {16384, FACILITY_OK},          {40000, FACILITY_OK},
                              {64548, FACILITY_OK},          {64549, FACILITY_BAD_ARGUMENT},
                              {65536, FACILITY_BAD_ARGUMENT}};
    for (const SizeCase& c : cases) {
        EXPECT_EQ(DefineTraceBuffer(c.stdaSize, nullptr, nullptr), c.expected) << c.stdaSize;
        // A refused size must not leave an object behind, and there is no status to read for it.
        if (c.expected != FACILITY_OK) {
            EXPECT_FALSE(ObjectExists()) << c.stdaSize;
            continue;
        }
        FacilityStatus status = Status();
        EXPECT_EQ(status.stdaSize, c.stdaSize);
        EXPECT_EQ(status.start, 64u);
        EXPECT_EQ(status.end, c.stdaSize - 1);
        EXPECT_EQ(status.nextWrite, 69u);
        DetachTraceBuffer(trace);
        ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    }
}

// The second call asks with other arguments; the size of 16384 and the count of one record show
// that it changed neither the layout nor the contents.
TEST_F(FacilityDefine, DefiningTwiceSaysAlreadyDefinedAndKeepsTheFirst)
{
    Define(16384);
    WriteText("first");
    EXPECT_EQ(DefineTraceBuffer(FACILITY_DEFAULT_STDA_SIZE, nullptr, nullptr),
              FACILITY_ALREADY_DEFINED);
    FacilityStatus status = Status();
    EXPECT_EQ(status.stdaSize, 16384u);
    EXPECT_EQ(status.recordsWritten, 1u);
}

// Two attachments made before the removal each find out through their own next call. That call
// also drops the mapping, so a caller needs no separate detach after FACILITY_NOT_DEFINED.
TEST_F(FacilityDefine, AfterRemovalWritesAndCopiesSayNotDefined)
{
    Define();
    WriteText("before");
    FacilityAttachment reader{};
    ASSERT_EQ(AttachTraceBuffer(reader), FACILITY_OK);
    ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);

    EXPECT_EQ(WriteTraceRecord(trace, RECORD_KIND_USER, 0, 0, "after", 5), FACILITY_NOT_DEFINED);
    EXPECT_EQ(trace.mapping, nullptr);
    // The fill pattern makes any byte written by the failing copy visible.
    std::vector<uint8_t> copy(STDA_MAX_SIZE, 0xA5);
    EXPECT_EQ(CopyTraceArea(reader, copy.data(), copy.size()), FACILITY_NOT_DEFINED);
    EXPECT_EQ(reader.mapping, nullptr);
    EXPECT_EQ(copy, std::vector<uint8_t>(STDA_MAX_SIZE, 0xA5));
    FacilityStatus status;
    EXPECT_EQ(ReadTraceBufferStatus(trace, status), FACILITY_NOT_DEFINED);
    EXPECT_EQ(RemoveTraceBuffer(nullptr), FACILITY_NOT_DEFINED);
}

TEST_F(FacilityDefine, AttachedProcessesFollowARedefinitionIntoTheNewBuffer)
{
    Define();
    WriteText("old 0");
    WriteText("old 1");
    FacilityAttachment reader{};
    ASSERT_EQ(AttachTraceBuffer(reader), FACILITY_OK);
    ASSERT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    Define(16384);

    // A writer goes on in the new buffer, whose sequence numbers start again from 0.
    WriteText("new 0");
    // A reader hears once that its buffer went, then takes the new one.
    std::vector<uint8_t> copy(STDA_MAX_SIZE);
    EXPECT_EQ(CopyTraceArea(reader, copy.data(), copy.size()), FACILITY_NOT_DEFINED);
    // The call before dropped the old mapping, so this one attaches by name and reaches the new
    // buffer.
    ASSERT_EQ(CopyTraceArea(reader, copy.data(), copy.size()), FACILITY_OK);
    DetachTraceBuffer(reader);
    // The destination has room for the largest area, but the new one is 16384 bytes long, so only
    // that much is decoded.
    std::vector<DecodedRecord> records = DecodeStda(copy.data(), 16384);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, "new 0");
    EXPECT_EQ(records[0].header.sequence, 0u);
    EXPECT_EQ(HeaderOf(copy).end, 16383u);
}

TEST_F(FacilityDefine, AnObjectTheFacilityDidNotFinishIsRefusedButCanBeRemoved)
{
    // As left by a definition that died before it filled the object.
    int fd = shm_open(SYSTEM_TRACE_BUFFER_NAME, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Bytes added by ftruncate read as zero, so the object has a size but nothing a definition
    // would have filled in. Attaching rejects it, defining stops at the existing name, and removal
    // works in spite of the contents.
    ASSERT_EQ(ftruncate(fd, FACILITY_CONTROL_SIZE + STDA_MAX_SIZE), 0);
    close(fd);
    EXPECT_EQ(AttachTraceBuffer(trace), FACILITY_CORRUPT);
    EXPECT_EQ(trace.mapping, nullptr);
    EXPECT_EQ(DefineTraceBuffer(FACILITY_DEFAULT_STDA_SIZE, nullptr, nullptr),
              FACILITY_ALREADY_DEFINED);
    EXPECT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
    EXPECT_FALSE(ObjectExists());
}

// The buffer is properly defined and only its mode changes, from 0600 to 0666, so the permissions
// alone make attaching fail. Removal still has to work, as it is the way out of this state.
TEST_F(FacilityDefine, ABufferMadeWorldAccessibleIsNotTaken)
{
    Define();
    int fd = shm_open(SYSTEM_TRACE_BUFFER_NAME, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    EXPECT_EQ(AttachTraceBuffer(trace), FACILITY_CORRUPT);
    EXPECT_EQ(RemoveTraceBuffer(nullptr), FACILITY_OK);
}

using FacilityAccess = SystemTraceBufferTest;

// The child reports through its exit status, since a failed expectation there wouldn't reach the
// parent's results: 100 means the user switch failed, 101 to 103 name the call that wasn't denied,
// and 0 is a pass.
TEST_F(FacilityAccess, AnotherUserCannotAttachWriteOrRemoveA0600Buffer)
{
    Define();
    pid_t child = ForkChild([] {
        if (!BecomeUser(NOBODY, NOGROUP)) {
            return 100;
        }
        FacilityAttachment attachment{};
        if (AttachTraceBuffer(attachment) != FACILITY_ACCESS_DENIED) {
            return 101;
        }
        // The attachment has no mapping after the refusal above, so the write has to try attaching
        // by itself and must meet the same denial.
        if (WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, "x", 1) !=
            FACILITY_ACCESS_DENIED) {
            return 102;
        }
        return RemoveTraceBuffer(nullptr) == FACILITY_ACCESS_DENIED ? 0 : 103;
    });
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(Status().recordsWritten, 0u);
}

// The same user id is tried with two groups: as a member of the buffer's group it may write, with
// NOGROUP it can't even attach. Membership is thus the only difference between the two children.
TEST_F(FacilityAccess, AGroupMemberWritesButCannotRemoveAndOthersAreKeptOut)
{
    std::string name;
    gid_t group = 0;
    if (!FindOtherGroup(&name, &group)) {
        GTEST_SKIP() << "no group to test with";
    }
    Define(FACILITY_DEFAULT_STDA_SIZE, name.c_str());
    pid_t member = ForkChild([group] {
        if (!BecomeUser(NOBODY, group)) {
            return 100;
        }
        FacilityAttachment attachment{};
        if (WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, "member", 6) != FACILITY_OK) {
            return 101;
        }
        // Only the owner may remove it; the refusal must not leave it marked removed.
        if (RemoveTraceBuffer(nullptr) != FACILITY_ACCESS_DENIED) {
            return 102;
        }
        // Writing through the same attachment shows that the refused removal left the buffer in
        // use for those already attached.
        return WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, "again", 5) == FACILITY_OK
                   ? 0
                   : 103;
    });
    EXPECT_EQ(WaitChild(member), 0);
    pid_t stranger = ForkChild([] {
        if (!BecomeUser(NOBODY, NOGROUP)) {
            return 100;
        }
        FacilityAttachment attachment{};
        return AttachTraceBuffer(attachment) == FACILITY_ACCESS_DENIED ? 0 : 101;
    });
    EXPECT_EQ(WaitChild(stranger), 0);

    // Exactly the member's two records are there, in the order written.
    std::vector<DecodedRecord> records = DecodeStda(Copy());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].payload, "member");
    EXPECT_EQ(records[1].payload, "again");
}

} // namespace
