// Event semaphores: created, opened, posted and waited on across processes; names that go with
// their creator; posts that report an earlier post and reach only the creator opened; openers of
// another user refused; requests that are no request, and askers that send none. The names are
// the test's own (\SEM32\KELTEST\<pid>\<n>); a semaphore of this process goes when the test
// process ends, and a child that holds one is killed by its holder's destructor.
#include "platform/internal/semname.h"
#include "platform/semholder.h"
#include "tests/platform/platformsupport.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t SECOND_UNPRIVILEGED_ID = 65533; // a user other than UNPRIVILEGED_ID

// A name no other test and no other run uses.
std::string TestName(int n)
{
    return "\\SEM32\\KELTEST\\" + std::to_string(getpid()) + "\\" + std::to_string(n);
}

std::string LowerCased(std::string name)
{
    for (char& c : name) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// A child process that creates a named semaphore, as root or as another user, and reports the
// code; when asked, it then reports a wait that returns at once and a wait without a time
// limit. It holds the semaphore until released or killed; the destructor kills it.
struct SemaphoreHolder {
    pid_t pid = -1;
    int reportFd = -1;  // the child's codes, one APIRET each
    int releaseFd = -1; // closing it ends the child
    SemaphoreHolder() = default;
    SemaphoreHolder(const SemaphoreHolder&) = delete;
    SemaphoreHolder& operator=(const SemaphoreHolder&) = delete;
    ~SemaphoreHolder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            WaitForChildStatus(pid);
        }
        if (reportFd >= 0) {
            close(reportFd);
        }
        if (releaseFd >= 0) {
            close(releaseFd);
        }
    }
};

// Starts the holder and returns the code of its DosCreateEventSem; 9999 when it did not report.
APIRET StartHolder(SemaphoreHolder& holder, const std::string& name, uid_t user, bool wait)
{
    int report[2];
    int release[2];
    if (pipe(report) != 0 || pipe(release) != 0) {
        return 9999;
    }
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(release[1]);
        if (user != 0 && !BecomeUser(user)) {
            _exit(2);
        }
        HEV hev = 0;
        APIRET rc = DosCreateEventSem(name.c_str(), &hev, DC_SEM_SHARED, 0);
        if (write(report[1], &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc)) {
            _exit(3);
        }
        if (wait) {
            APIRET atOnce = DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN);
            if (write(report[1], &atOnce, sizeof atOnce) != static_cast<ssize_t>(sizeof atOnce)) {
                _exit(4);
            }
            APIRET posted = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
            if (write(report[1], &posted, sizeof posted) != static_cast<ssize_t>(sizeof posted)) {
                _exit(4);
            }
        }
        char ignored;
        while (read(release[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    holder.pid = child;
    holder.reportFd = report[0];
    holder.releaseFd = release[1];
    APIRET rc = 9999;
    if (child < 0 || !ReadWithin(holder.reportFd, &rc, sizeof rc)) {
        return 9999;
    }
    return rc;
}

// Kills the holder with SIGKILL and reaps it.
void KillHolder(SemaphoreHolder& holder)
{
    kill(holder.pid, SIGKILL);
    WaitForChildStatus(holder.pid);
    holder.pid = -1;
}

// Connects to a semaphore's socket without DosOpenEventSem; -1 on failure.
int ConnectRaw(const std::string& name)
{
    struct sockaddr_un address = {};
    socklen_t length = 0;
    if (SemaphoreAddressOf(name.c_str(), &address, &length) != NO_ERROR) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens the semaphore `holder` created, checks that the holder's wait has not ended before the
// post and ends with it, and that a second post is refused: 0, or the number of the step that
// went wrong.
int OpenAndPost(const std::string& name, SemaphoreHolder& holder)
{
    HEV opened = 0;
    if (DosOpenEventSem(name.c_str(), &opened) != NO_ERROR) {
        return 1;
    }
    struct pollfd waitResult = {holder.reportFd, POLLIN, 0};
    if (poll(&waitResult, 1, 100) != 0) {
        return 2; // the creator's wait returned before the post
    }
    if (DosPostEventSem(opened) != NO_ERROR) {
        return 3;
    }
    APIRET posted = 9999;
    if (!ReadWithin(holder.reportFd, &posted, sizeof posted) || posted != NO_ERROR) {
        return 4;
    }
    if (DosPostEventSem(opened) != ERROR_ALREADY_POSTED) {
        return 5;
    }
    if (DosWaitEventSem(opened, 0) != ERROR_NOT_SUPPORTED) {
        return 6;
    }
    return DosCloseEventSem(opened) == NO_ERROR ? 0 : 7;
}

// A semaphore created in another process: opened, posted, and its creator's wait ends with the
// post (not before: a wait that returns at once finds it reset), and a second post is refused.
// For a creator of this user (root), opened here, and of another user, opened by a process of
// that user: root opens no semaphore of another user, whose name anybody could have bound.
TEST(PlatformSemaphoreTest, PostFromAnotherProcessEndsTheCreatorsWait)
{
    int n = 0;
    for (uid_t creator : {uid_t{0}, UNPRIVILEGED_ID}) {
        std::string name = TestName(++n);
        SemaphoreHolder holder;
        ASSERT_EQ(StartHolder(holder, name, creator, true), NO_ERROR) << creator;
        APIRET atOnce = 0;
        ASSERT_TRUE(ReadWithin(holder.reportFd, &atOnce, sizeof atOnce)) << creator;
        EXPECT_EQ(atOnce, ERROR_TIMEOUT) << creator;
        if (creator == 0) {
            EXPECT_EQ(OpenAndPost(name, holder), 0);
            continue;
        }
        HEV opened = 0;
        EXPECT_EQ(DosOpenEventSem(name.c_str(), &opened), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RunInChild([&name, &holder, creator]() {
                      return BecomeUser(creator) ? OpenAndPost(name, holder) : 10;
                  }),
                  0);
    }
}

// The name is taken while the semaphore exists, in this process and in another, whatever the
// case of the letters.
TEST(PlatformSemaphoreTest, SecondCreateOfANameIsADuplicate)
{
    std::string name = TestName(1);
    HEV first = 0;
    HEV second = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &first, DC_SEM_SHARED, 0), NO_ERROR);
    EXPECT_EQ(DosCreateEventSem(LowerCased(name).c_str(), &second, DC_SEM_SHARED, 0),
              ERROR_DUPLICATE_NAME);
    SemaphoreHolder holder;
    EXPECT_EQ(StartHolder(holder, name, 0, false), ERROR_DUPLICATE_NAME);
    EXPECT_EQ(DosCloseEventSem(first), NO_ERROR);

    SemaphoreHolder otherProcess;
    std::string heldName = TestName(2);
    ASSERT_EQ(StartHolder(otherProcess, heldName, 0, false), NO_ERROR);
    EXPECT_EQ(DosCreateEventSem(heldName.c_str(), &second, DC_SEM_SHARED, 0),
              ERROR_DUPLICATE_NAME);
    HEV opened = 0;
    EXPECT_EQ(DosOpenEventSem(LowerCased(heldName).c_str(), &opened), NO_ERROR);
}

// Closing the semaphore frees its name at once: openers find nothing and a create succeeds.
TEST(PlatformSemaphoreTest, NameGoesWithDosCloseEventSem)
{
    std::string name = TestName(1);
    HEV created = 0;
    HEV opened = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &created, DC_SEM_SHARED, 0), NO_ERROR);
    // Opened from the creating process itself, through its own service.
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &opened), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(opened), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(created, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(created), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(opened), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(DosCloseEventSem(opened), NO_ERROR);
    HEV again = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &again), ERROR_SEM_NOT_FOUND);
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &again, DC_SEM_SHARED, 0), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(again), NO_ERROR);
}

// A creator ended by SIGKILL takes its name along; a handle opened before no longer posts.
TEST(PlatformSemaphoreTest, NameGoesWhenTheCreatorIsKilled)
{
    std::string name = TestName(1);
    SemaphoreHolder holder;
    ASSERT_EQ(StartHolder(holder, name, 0, false), NO_ERROR);
    HEV opened = 0;
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &opened), NO_ERROR);
    KillHolder(holder);
    HEV again = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &again), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(DosPostEventSem(opened), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(DosCloseEventSem(opened), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &again, DC_SEM_SHARED, 0), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(again), NO_ERROR);
}

// A handle opened on one creator posts no other: once the creator is gone and another process
// took the name, the post finds the semaphore gone and leaves the new one as it was.
TEST(PlatformSemaphoreTest, PostReachesOnlyTheCreatorThatWasOpened)
{
    std::string name = TestName(1);
    SemaphoreHolder first;
    ASSERT_EQ(StartHolder(first, name, 0, false), NO_ERROR);
    HEV opened = 0;
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &opened), NO_ERROR);
    KillHolder(first);
    SemaphoreHolder second;
    ASSERT_EQ(StartHolder(second, name, 0, true), NO_ERROR);
    APIRET atOnce = 0;
    ASSERT_TRUE(ReadWithin(second.reportFd, &atOnce, sizeof atOnce));
    EXPECT_EQ(atOnce, ERROR_TIMEOUT);

    EXPECT_EQ(DosPostEventSem(opened), ERROR_SEM_NOT_FOUND);
    HEV again = 0;
    ASSERT_EQ(DosOpenEventSem(name.c_str(), &again), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(again), NO_ERROR) << "the old handle posted the new creator";
    APIRET posted = 9999;
    EXPECT_TRUE(ReadWithin(second.reportFd, &posted, sizeof posted));
    EXPECT_EQ(posted, NO_ERROR);
}

// What reaches the name and is no request (nothing, a part of a word, a longer message, a word
// that names no request) gets no answer and posts nothing, and the creator answers the next
// asker as ever.
TEST(PlatformSemaphoreTest, WhatIsNoRequestIsNotAnswered)
{
    std::string name = TestName(1);
    HEV created = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &created, DC_SEM_SHARED, 0), NO_ERROR);
    const uint32_t post = SEMAPHORE_REQUEST_POST;
    const uint32_t longerPost[2] = {SEMAPHORE_REQUEST_POST, 0};
    const uint32_t unknown[] = {0, 3, 0xFFFFFFFF};
    struct Message {
        const void* bytes;
        size_t size;
    };
    const Message messages[] = {
        {nullptr, 0},     {&post, 3},       {longerPost, 8},
        {&unknown[0], 4}, {&unknown[1], 4}, {&unknown[2], 4},
    };
    for (const Message& message : messages) {
        int raw = ConnectRaw(name);
        ASSERT_GE(raw, 0);
        if (message.size > 0) {
            ASSERT_EQ(send(raw, message.bytes, message.size, MSG_NOSIGNAL),
                      static_cast<ssize_t>(message.size));
        } else {
            shutdown(raw, SHUT_WR);
        }
        uint32_t reply[2] = {};
        struct pollfd answer = {raw, POLLIN, 0};
        EXPECT_EQ(poll(&answer, 1, 20000), 1) << message.size;
        EXPECT_EQ(recv(raw, reply, sizeof reply, 0), 0) << message.size << " answered " << reply[0];
        close(raw);
        EXPECT_EQ(DosWaitEventSem(created, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT) << message.size;
    }
    HEV opened = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &opened), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(opened), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(created, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(opened), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(created), NO_ERROR);
}

// An asker of the creator's own user that connects and sends nothing holds the creator's
// service a short while only: it is dropped, and an open made meanwhile is answered within the
// opener's time limit.
TEST(PlatformSemaphoreTest, AnAskerThatSendsNothingIsDropped)
{
    std::string name = TestName(1);
    HEV created = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &created, DC_SEM_SHARED, 0), NO_ERROR);
    int silent = ConnectRaw(name);
    ASSERT_GE(silent, 0);
    HEV opened = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &opened), NO_ERROR);
    struct pollfd dropped = {silent, POLLIN, 0};
    EXPECT_EQ(poll(&dropped, 1, 20000), 1);
    char ignored = 0;
    EXPECT_EQ(recv(silent, &ignored, 1, MSG_DONTWAIT), 0) << "the silent asker is still held";
    close(silent);
    EXPECT_EQ(DosCloseEventSem(opened), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(created), NO_ERROR);
}

// A child started by fork does not keep its parent's name alive.
TEST(PlatformSemaphoreTest, ForkedChildHoldsNoNameOfItsParent)
{
    std::string name = TestName(1);
    HEV created = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &created, DC_SEM_SHARED, 0), NO_ERROR);
    SemaphoreHolder child; // holds a semaphore of its own, and whatever fork gave it
    ASSERT_EQ(StartHolder(child, TestName(2), 0, false), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(created), NO_ERROR);
    HEV again = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &again), ERROR_SEM_NOT_FOUND);
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &again, DC_SEM_SHARED, 0), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(again), NO_ERROR);
}

// A posted semaphore stays posted: every wait returns at once, and another post is refused.
// A wait on one never posted ends by its time-out.
TEST(PlatformSemaphoreTest, PostedStaysPostedAndWaitsTimeOut)
{
    std::string name = TestName(1);
    for (bool named : {false, true}) {
        HEV hev = 0;
        ASSERT_EQ(DosCreateEventSem(named ? name.c_str() : nullptr, &hev,
                                    named ? DC_SEM_SHARED : 0, 0),
                  NO_ERROR);
        EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT) << named;
        EXPECT_EQ(DosWaitEventSem(hev, 20), ERROR_TIMEOUT) << named;
        EXPECT_EQ(DosPostEventSem(hev), NO_ERROR) << named;
        EXPECT_EQ(DosPostEventSem(hev), ERROR_ALREADY_POSTED) << named;
        EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR) << named;
        EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), NO_ERROR) << named;
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR) << named;
    }
    HEV initiallyPosted = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &initiallyPosted, 0, 1), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(initiallyPosted, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(initiallyPosted), ERROR_ALREADY_POSTED);
    EXPECT_EQ(DosCloseEventSem(initiallyPosted), NO_ERROR);
}

int postFd = -1; // PostWhenReleased posts once this pipe has a byte

void PostWhenReleased(ULONG hev)
{
    char ignored;
    if (read(postFd, &ignored, 1) == 1) {
        DosPostEventSem(hev);
    }
}

// A private semaphore posted by another thread ends the wait of this one.
TEST(PlatformSemaphoreTest, PostFromAnotherThreadEndsTheWait)
{
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    postFd = release[0];
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, 0), NO_ERROR);
    TID poster = 0;
    ASSERT_EQ(DosCreateThread(&poster, PostWhenReleased, hev, 0, 0), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    ASSERT_EQ(write(release[1], "p", 1), 1);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    close(release[1]);
    close(release[0]);
}

// Whether system call `number` is poll or ppoll (an architecture may have only the latter).
bool IsPollCall(long number)
{
#ifdef SYS_poll
    if (number == SYS_poll) {
        return true;
    }
#endif
    return number == SYS_ppoll;
}

// True once thread `tid` of this process is blocked in poll, as /proc shows it, within 20
// seconds.
bool AwaitBlockedInPoll(pid_t tid)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int attempt = 0; attempt < 20000; attempt++) {
        std::ifstream syscallFile(path);
        long number = -1;
        if (syscallFile >> number && IsPollCall(number)) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// A semaphore that another thread waits on is not closed under the wait: the close says it is
// busy, and once the post has ended the wait it closes. The wait is bounded, so that a close
// under it fails the test instead of hanging it.
TEST(PlatformSemaphoreTest, SemaphoreWaitedOnIsBusyUntilTheWaitEnds)
{
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, 0), NO_ERROR);
    std::atomic<pid_t> waiterId{0};
    std::atomic<APIRET> waited{9999};
    std::thread waiter([hev, &waiterId, &waited]() {
        waiterId.store(gettid());
        waited.store(DosWaitEventSem(hev, 20000));
    });
    while (waiterId.load() == 0) {
        std::this_thread::yield();
    }
    bool blocked = AwaitBlockedInPoll(waiterId.load());
    EXPECT_TRUE(blocked) << "the waiter never waited";
    if (blocked) {
        EXPECT_EQ(DosCloseEventSem(hev), ERROR_SEM_BUSY);
    }
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
    waiter.join();
    EXPECT_EQ(waited.load(), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

// A process of another user can neither open the semaphore nor post it over its socket
// directly: the creator closes such a connection at once.
TEST(PlatformSemaphoreTest, AnotherUserCannotOpenOrPost)
{
    std::string name = TestName(1);
    HEV created = 0;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), &created, DC_SEM_SHARED, 0), NO_ERROR);
    int status = RunInChild([&name]() {
        if (!BecomeUnprivileged()) {
            return 10;
        }
        HEV opened = 0;
        if (DosOpenEventSem(name.c_str(), &opened) != ERROR_ACCESS_DENIED) {
            return 11;
        }
        int raw = ConnectRaw(name);
        if (raw < 0) {
            return 12;
        }
        uint32_t request = SEMAPHORE_REQUEST_POST;
        uint32_t reply = 0;
        if (send(raw, &request, sizeof request, MSG_NOSIGNAL) < 0) {
            return 0; // refused before the request could even go
        }
        struct pollfd answer = {raw, POLLIN, 0};
        if (poll(&answer, 1, 20000) != 1) {
            return 13;
        }
        ssize_t got = recv(raw, &reply, sizeof reply, 0);
        return got <= 0 ? 0 : 14;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(DosWaitEventSem(created, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT) << "it was posted";
    EXPECT_EQ(DosCloseEventSem(created), NO_ERROR);
}

// A socket that another user bound on the name, answering every request, is not taken for the
// semaphore, by root nor by a third user: the opener checks who listens, and the query of the
// holder names the squatter. The squatter also keeps the name from being created.
TEST(PlatformSemaphoreTest, SquatterOfAnotherUserIsNotTheSemaphore)
{
    std::string name = TestName(1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        close(ready[0]);
        struct sockaddr_un address = {};
        socklen_t length = 0;
        int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (!BecomeUnprivileged() || SemaphoreAddressOf(name.c_str(), &address, &length) != 0 ||
            listener < 0 || bind(listener, reinterpret_cast<struct sockaddr*>(&address), length) != 0 ||
            listen(listener, 4) != 0 || write(ready[1], "r", 1) != 1) {
            _exit(10);
        }
        for (;;) {
            int connection = accept(listener, nullptr, nullptr);
            uint32_t request = 0;
            while (connection >= 0 && recv(connection, &request, sizeof request, 0) > 0) {
                uint32_t yes = NO_ERROR;
                if (send(connection, &yes, sizeof yes, MSG_NOSIGNAL) < 0) {
                    break;
                }
            }
            close(connection);
        }
    }
    close(ready[1]);
    char signalled = 0;
    bool squatting = ReadWithin(ready[0], &signalled, 1);
    close(ready[0]);
    EXPECT_TRUE(squatting);
    if (squatting) {
        // Not even root takes it for the semaphore, and the query names the squatter.
        HEV refused = 0;
        EXPECT_EQ(DosOpenEventSem(name.c_str(), &refused), ERROR_ACCESS_DENIED);
        EventSemHolder holder = {};
        EXPECT_EQ(QueryEventSemHolder(name.c_str(), &holder), NO_ERROR);
        EXPECT_EQ(holder.uid, UNPRIVILEGED_ID);
        EXPECT_EQ(holder.pid, squatter);
        int status = RunInChild([&name]() {
            if (!BecomeUser(SECOND_UNPRIVILEGED_ID)) {
                return 10;
            }
            HEV opened = 0;
            return DosOpenEventSem(name.c_str(), &opened) == ERROR_ACCESS_DENIED ? 0 : 11;
        });
        EXPECT_EQ(status, 0);
        HEV created = 0;
        EXPECT_EQ(DosCreateEventSem(name.c_str(), &created, DC_SEM_SHARED, 0),
                  ERROR_DUPLICATE_NAME);
    }
    kill(squatter, SIGKILL);
    WaitForChildStatus(squatter);
}

// The query names the process that created a semaphore and asks it nothing: the creator's
// semaphore is not posted by it, and a name nobody holds, a holder that takes no more
// connections and a bad name each give their code.
TEST(PlatformSemaphoreTest, QueryNamesTheHolderOrSaysWhyNot)
{
    std::string name = TestName(1);
    SemaphoreHolder holder;
    ASSERT_EQ(StartHolder(holder, name, UNPRIVILEGED_ID, true), NO_ERROR);
    APIRET atOnce = 0;
    ASSERT_TRUE(ReadWithin(holder.reportFd, &atOnce, sizeof atOnce));
    EventSemHolder found = {};
    EXPECT_EQ(QueryEventSemHolder(name.c_str(), &found), NO_ERROR);
    EXPECT_EQ(found.uid, UNPRIVILEGED_ID);
    EXPECT_EQ(found.pid, holder.pid);
    struct pollfd waitResult = {holder.reportFd, POLLIN, 0};
    EXPECT_EQ(poll(&waitResult, 1, 100), 0) << "the query posted the semaphore";
    KillHolder(holder);
    EXPECT_EQ(QueryEventSemHolder(name.c_str(), &found), ERROR_SEM_NOT_FOUND);

    // A listener that accepts nothing, with a backlog of one taken: no connection can be made.
    struct sockaddr_un address = {};
    socklen_t length = 0;
    ASSERT_EQ(SemaphoreAddressOf(name.c_str(), &address, &length), NO_ERROR);
    int full = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(full, 0);
    ASSERT_EQ(bind(full, reinterpret_cast<struct sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(full, 0), 0);
    int waiting = ConnectRaw(name);
    EXPECT_GE(waiting, 0);
    EXPECT_EQ(QueryEventSemHolder(name.c_str(), &found), ERROR_TIMEOUT);
    close(waiting);
    close(full);

    EXPECT_EQ(QueryEventSemHolder("\\SEM32\\", &found), ERROR_INVALID_NAME);
    EXPECT_EQ(QueryEventSemHolder(nullptr, &found), ERROR_INVALID_PARAMETER);
}

TEST(PlatformSemaphoreTest, HolderIsDescribedByUidUserNameAndPid)
{
    struct DescriptionCase {
        EventSemHolder holder;
        size_t size;
        std::string text;
    };
    const struct passwd* nobody = getpwuid(UNPRIVILEGED_ID);
    ASSERT_NE(nobody, nullptr) << "the test needs a user " << UNPRIVILEGED_ID;
    std::string nobodyName = nobody->pw_name;
    for (const DescriptionCase& c : {
             DescriptionCase{{0, 1}, 64, "uid 0 (root), pid 1"},
             DescriptionCase{{UNPRIVILEGED_ID, 4242}, 64,
                             "uid 65534 (" + nobodyName + "), pid 4242"},
             // No pid where the kernel could not name the process, no name for a uid that
             // has none.
             DescriptionCase{{UNPRIVILEGED_ID, 0}, 64, "uid 65534 (" + nobodyName + ")"},
             DescriptionCase{{4000000000u, 7}, 64, "uid 4000000000, pid 7"},
             // Cut to the space given, and still ended.
             DescriptionCase{{0, 1}, 8, "uid 0 ("},
             DescriptionCase{{0, 1}, 1, ""},
         }) {
        char text[64];
        memset(text, 'x', sizeof text);
        DescribeEventSemHolder(c.holder, text, c.size);
        EXPECT_EQ(std::string(text), c.text) << c.holder.uid << " " << c.size;
    }
}

// The scheduling policy and nice value of every thread of `pid` named `name`.
std::vector<std::pair<int, int>> SchedulingOfThreadsNamed(pid_t pid, const std::string& name)
{
    std::vector<std::pair<int, int>> found;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return found;
    }
    while (struct dirent* entry = readdir(directory)) {
        std::string comm;
        std::ifstream commFile(tasks + "/" + entry->d_name + "/comm");
        if (entry->d_name[0] == '.' || !std::getline(commFile, comm) || comm != name) {
            continue;
        }
        pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        found.push_back({sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK, errno == 0 ? nice : 99});
    }
    closedir(directory);
    return found;
}

// The service thread that answers other processes runs at the default scheduling, also in a
// time-critical creator, so that a flood of connections from any user never takes real-time
// time from the creator.
TEST(PlatformSemaphoreTest, ServiceThreadLeavesTheTimeCriticalClass)
{
    int report[2];
    int release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        close(release[1]);
        HEV hev = 0;
        APIRET rc = DosSetPriority(PRTYS_PROCESS, PRTYC_TIMECRITICAL, 0, 0);
        if (rc == NO_ERROR) {
            rc = DosCreateEventSem(TestName(1).c_str(), &hev, DC_SEM_SHARED, 0);
        }
        char ignored;
        if (write(report[1], &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc) ||
            read(release[0], &ignored, 1) < 0) {
            _exit(3);
        }
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    APIRET rc = 9999;
    EXPECT_TRUE(ReadWithin(report[0], &rc, sizeof rc));
    EXPECT_EQ(rc, NO_ERROR);
    int creatorPolicy = sched_getscheduler(child) & ~SCHED_RESET_ON_FORK;
    // The thread takes its scheduling once it runs: until then it has its creator's.
    std::vector<std::pair<int, int>> service;
    for (int attempt = 0; attempt < 20000; attempt++) {
        service = SchedulingOfThreadsNamed(child, "semservice");
        if (service.size() == 1 && service[0].first == SCHED_OTHER) {
            break;
        }
        usleep(1000);
    }
    close(release[1]);
    close(report[0]);
    EXPECT_EQ(WaitForChildStatus(child), 0);
    if (geteuid() == 0) {
        EXPECT_EQ(creatorPolicy, SCHED_RR) << "root's time-critical class is real-time";
    }
    ASSERT_EQ(service.size(), 1u);
    EXPECT_EQ(service[0].first, SCHED_OTHER);
    EXPECT_EQ(service[0].second, 0);
}

// A listener on the name that never answers: the open gives up after its time limit.
TEST(PlatformSemaphoreTest, OpenOfACreatorThatNeverAnswersTimesOut)
{
    std::string name = TestName(1);
    struct sockaddr_un address = {};
    socklen_t length = 0;
    ASSERT_EQ(SemaphoreAddressOf(name.c_str(), &address, &length), NO_ERROR);
    int silent = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(bind(silent, reinterpret_cast<struct sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    HEV opened = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &opened), ERROR_TIMEOUT);
    close(silent);
}

TEST(PlatformSemaphoreTest, BadNamesAreRefused)
{
    struct NameCase {
        std::string name;
        APIRET expected;
    };
    for (const NameCase& nameCase : {
             NameCase{"", ERROR_INVALID_NAME},
             NameCase{"\\SEM32\\", ERROR_INVALID_NAME},
             NameCase{"SEM32\\X", ERROR_INVALID_NAME},
             NameCase{"\\SEM32X", ERROR_INVALID_NAME},
             NameCase{"\\PIPE\\KELTEST", ERROR_INVALID_NAME},
             NameCase{"\\SEM32\\KEL|TEST", ERROR_INVALID_NAME},
             NameCase{"\\SEM32\\KEL\tTEST", ERROR_INVALID_NAME},
             NameCase{"\\SEM32\\" + std::string(200, 'K'), ERROR_FILENAME_EXCED_RANGE},
         }) {
        HEV hev = 0;
        EXPECT_EQ(DosCreateEventSem(nameCase.name.c_str(), &hev, DC_SEM_SHARED, 0),
                  nameCase.expected)
            << nameCase.name;
        EXPECT_EQ(DosOpenEventSem(nameCase.name.c_str(), &hev), nameCase.expected)
            << nameCase.name;
        EXPECT_EQ(hev, 0u) << nameCase.name;
    }
}

TEST(PlatformSemaphoreTest, BadHandlesAndArgumentsAreRefused)
{
    HEV closed = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &closed, 0, 0), NO_ERROR);
    ASSERT_EQ(DosCloseEventSem(closed), NO_ERROR);
    for (HEV bad : {HEV{0}, closed, HEV{65}, HEV{0xFFFFFFFF}}) {
        EXPECT_EQ(DosPostEventSem(bad), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosWaitEventSem(bad, 0), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosCloseEventSem(bad), ERROR_INVALID_HANDLE) << bad;
    }
    HEV hev = 0;
    EXPECT_EQ(DosCreateEventSem(nullptr, nullptr, 0, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateEventSem(nullptr, &hev, 0x100, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, 0), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DosOpenEventSem(nullptr, &hev), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpenEventSem(TestName(1).c_str(), nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosOpenEventSem(TestName(1).c_str(), &hev), ERROR_SEM_NOT_FOUND);
}

// The table of handles fills, says so, and is usable again once handles are closed.
TEST(PlatformSemaphoreTest, FullTableIsTooManySemaphores)
{
    std::vector<HEV> handles;
    APIRET rc = NO_ERROR;
    while (rc == NO_ERROR && handles.size() < 10000) {
        HEV hev = 0;
        rc = DosCreateEventSem(nullptr, &hev, 0, 0);
        if (rc == NO_ERROR) {
            handles.push_back(hev);
        }
    }
    EXPECT_EQ(rc, ERROR_TOO_MANY_SEMAPHORES);
    EXPECT_GE(handles.size(), 16u);
    HEV named = 0;
    EXPECT_EQ(DosCreateEventSem(TestName(1).c_str(), &named, DC_SEM_SHARED, 0),
              ERROR_TOO_MANY_SEMAPHORES);
    for (HEV hev : handles) {
        EXPECT_NE(hev, 0u);
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
    HEV again = 0;
    EXPECT_EQ(DosCreateEventSem(TestName(1).c_str(), &again, DC_SEM_SHARED, 0), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(again), NO_ERROR);
}

} // namespace
