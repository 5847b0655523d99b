// Whose buffer a process takes: its own user's or root's, a group member one that its owner
// shared with that group, root only its own; any other is refused and its owner named. The
// other users here are real other uids in child processes.
#include "tests/support/heldchild.h"
#include "tests/tracefacility/buffertest.h"

#include "tracefacility/synchronousreader.h"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

constexpr uid_t OTHER_USER = 65533; // a second ordinary user besides nobody

// Makes this process `user` with group `group` and the supplementary groups given.
bool BecomeUserInGroups(uid_t user, gid_t group, const std::vector<gid_t>& groups)
{
    return setgroups(groups.size(), groups.data()) == 0 &&
           setresgid(group, group, group) == 0 && setresuid(user, user, user) == 0;
}

// In a child as `user` (with `groups`): defines the buffer, shared with `groupName` when not
// null; 0 when it could.
int DefineAs(uid_t user, const std::vector<gid_t>& groups, const char* groupName)
{
    return WaitChild(ForkChild([user, groups, groupName] {
        if (!BecomeUserInGroups(user, NOGROUP, groups)) {
            return 100;
        }
        return DefineTraceBuffer(FACILITY_DEFAULT_STDA_SIZE, groupName, nullptr) == FACILITY_OK
                   ? 0
                   : 101;
    }));
}

// In a child as `user` (with `groups`): the status of the buffer as that user sees it, through
// a pipe; false when it cannot be read.
bool StatusAs(uid_t user, const std::vector<gid_t>& groups, FacilityStatus& status)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t child = ForkChild([user, groups, &pipeEnds] {
        close(pipeEnds[0]);
        FacilityAttachment attachment{};
        FacilityStatus seen;
        if (!BecomeUserInGroups(user, NOGROUP, groups) ||
            ReadTraceBufferStatus(attachment, seen) != FACILITY_OK) {
            return 100;
        }
        return write(pipeEnds[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen) ? 0
                                                                                          : 101;
    });
    close(pipeEnds[1]);
    ssize_t got = read(pipeEnds[0], &status, sizeof status);
    close(pipeEnds[0]);
    return WaitChild(child) == 0 && got == static_cast<ssize_t>(sizeof status);
}

// In a child as `user` (with `groups`): what attaching gives, as the exit status (the owner
// reported must be `owner` when the buffer is refused as foreign, else 120).
int AttachAs(uid_t user, const std::vector<gid_t>& groups, uid_t owner)
{
    return WaitChild(ForkChild([user, groups, owner] {
        if (!BecomeUserInGroups(user, NOGROUP, groups)) {
            return 100;
        }
        FacilityAttachment attachment{};
        FacilityResult result = AttachTraceBuffer(attachment);
        if (result == FACILITY_FOREIGN_BUFFER && attachment.owner != owner) {
            return 120;
        }
        return static_cast<int>(result);
    }));
}

using FacilityTrust = SynchronousReaderTest;

TEST_F(FacilityTrust, RootRefusesABufferOfAnOrdinaryUserAndNamesItsOwner)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    ASSERT_EQ(DefineAs(NOBODY, {}, nullptr), 0);

    EXPECT_EQ(AttachTraceBuffer(trace), FACILITY_FOREIGN_BUFFER);
    EXPECT_EQ(trace.mapping, nullptr);
    EXPECT_EQ(trace.owner, NOBODY);
    EXPECT_EQ(trace.mode, 0600u);
    EXPECT_EQ(WriteTraceRecord(trace, RECORD_KIND_USER, 0, 0, "root's", 6),
              FACILITY_FOREIGN_BUFFER);
    std::vector<uint8_t> destination(STDA_MAX_SIZE, 0xA5);
    EXPECT_EQ(CopyTraceArea(trace, destination.data(), destination.size()),
              FACILITY_FOREIGN_BUFFER);
    EXPECT_EQ(destination, std::vector<uint8_t>(STDA_MAX_SIZE, 0xA5));
    FacilityStatus status;
    EXPECT_EQ(ReadTraceBufferStatus(trace, status), FACILITY_FOREIGN_BUFFER);
    // A reader registers, but takes nothing from that buffer and is not recorded in it.
    ASSERT_EQ(RegisterSynchronousReader(reader), FACILITY_OK);
    std::vector<uint8_t> block(TRACE_BLOCK_MAX_SIZE);
    EXPECT_EQ(TakeTraceBlock(reader, block.data(), block.size(), -1, true),
              FACILITY_FOREIGN_BUFFER);

    // An ordinary user who cannot even open it is told whose it is as well.
    EXPECT_EQ(AttachAs(OTHER_USER, {}, NOBODY), FACILITY_FOREIGN_BUFFER);
    FacilityStatus seen;
    ASSERT_TRUE(StatusAs(NOBODY, {}, seen));
    EXPECT_EQ(seen.recordsWritten, 0u);
    EXPECT_EQ(seen.readerPid, 0u);
    EXPECT_EQ(seen.owner, NOBODY);
}

TEST_F(FacilityTrust, AGroupSharedBufferServesTheGroupsMembersButNeitherOthersNorRoot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    std::string name;
    gid_t group = 0;
    if (!FindOtherGroup(&name, &group)) {
        GTEST_SKIP() << "no group to test with";
    }
    ASSERT_EQ(DefineAs(NOBODY, {group}, name.c_str()), 0);

    pid_t member = ForkChild([group] {
        if (!BecomeUserInGroups(OTHER_USER, NOGROUP, {group})) {
            return 100;
        }
        FacilityAttachment attachment{};
        return WriteTraceRecord(attachment, RECORD_KIND_USER, 0, 0, "member", 6) == FACILITY_OK
                   ? 0
                   : 101;
    });
    EXPECT_EQ(WaitChild(member), 0);
    EXPECT_EQ(AttachAs(OTHER_USER, {}, NOBODY), FACILITY_FOREIGN_BUFFER);
    EXPECT_EQ(AttachTraceBuffer(trace), FACILITY_FOREIGN_BUFFER);
    EXPECT_EQ(trace.owner, NOBODY);
    EXPECT_EQ(trace.group, group);
    FacilityStatus seen;
    ASSERT_TRUE(StatusAs(NOBODY, {group}, seen));
    EXPECT_EQ(seen.recordsWritten, 1u);
}

TEST_F(FacilityTrust, OrdinaryUsersTakeRootsBufferWhenTheyMayOpenIt)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    std::string name;
    gid_t group = 0;
    if (!FindOtherGroup(&name, &group)) {
        GTEST_SKIP() << "no group to test with";
    }
    Define(FACILITY_DEFAULT_STDA_SIZE, name.c_str());
    EXPECT_EQ(AttachAs(NOBODY, {group}, 0), FACILITY_OK);
    // Without the group the system refuses it; it is root's, so that is all that is said.
    EXPECT_EQ(AttachAs(NOBODY, {}, 0), FACILITY_ACCESS_DENIED);
}

// Starts `squatter`, a child as nobody that binds the synchronous reader's name and holds; its
// pid once it holds the name, or -1.
pid_t StartNameSquatter(HeldChild& squatter)
{
    bool bound = StartHeldChild(squatter, [](const HeldChildLink& link) {
        if (!BecomeUser(NOBODY, NOGROUP)) {
            return 100;
        }
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, SYNCHRONOUS_READER_NAME, SYNCHRONOUS_READER_NAME_LENGTH);
        socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                                  SYNCHRONOUS_READER_NAME_LENGTH);
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
            return 101;
        }
        return HoldOnceReady(link);
    });
    return bound ? squatter.pid : -1;
}

TEST_F(FacilityTrust, ANameTakenByAnotherUserDoesNotKeepTheReaderOutOfItsBuffer)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    HeldChild squatters;
    pid_t squatter = StartNameSquatter(squatters);
    ASSERT_GT(squatter, 0) << "the other user could not bind the name";
    // Without a buffer the name is all there is to go by.
    EXPECT_EQ(RegisterSynchronousReader(reader), FACILITY_READER_BUSY);

    DefineRing(4, 60000);
    ASSERT_EQ(RegisterSynchronousReader(reader), FACILITY_OK);
    EXPECT_FALSE(reader.holdsName);
    EXPECT_EQ(Status().readerPid, static_cast<uint32_t>(getpid()));
    WriteText("for the reader");
    std::vector<DecodedRecord> records = DecodeBlock(TakeBlock(true));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, "for the reader");

    // The record still keeps a second reader out.
    SynchronousReader second{};
    pid_t child = ForkChild([&second] {
        return RegisterSynchronousReader(second) == FACILITY_READER_BUSY ? 0 : 100;
    });
    EXPECT_EQ(WaitChild(child), 0);
}

} // namespace
