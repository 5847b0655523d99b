// libFuzzer target: any bytes as a set of spool files, combined by the spooler's combining run
// in a private directory. Input layout:
//   byte 0: bits 0-2 the number of files TRACEBUF.000 ... (0 ... 7); bits 3-4 how /D is given
//           (none, ".", ".\", the directory's absolute path); bit 5 an earlier TRACEBUF.TRC
//           is present
//   byte 1: 0 gives "/C", else "/C<byte 1 modulo 16>"
//   then per file: its length (16 bits, little-endian) and that many bytes, cut short where
//   the input ends.
// After the run: a success leaves TRACEBUF.TRC byte for byte as the files say it must be (the
// oldest file by date, and among files tied at the earliest date by the copy or block numbers
// their payloads carry, when all of them carry one of the same kind); a failure leaves an
// earlier TRACEBUF.TRC as it was, or none; no temporary file remains and no file is left open
// either way.
#include "platform/os2error.h"
#include "spooler/combining.h"
#include "spooler/options.h"
#include "tracefile/spoolheader.h"

#include <climits>
#include <cstdint>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

constexpr const char* EARLIER_COMBINED = "an earlier TRACEBUF.TRC";

static char directory[PATH_MAX];
static bool failing = false;

static void RemoveDirectory();

// The input that failed is kept by libFuzzer; the directory goes.
static void Fail(const char* what)
{
    fprintf(stderr, "combining fuzz: %s\n", what);
    if (!failing) {
        failing = true;
        RemoveDirectory();
    }
    abort();
}

static std::string SpoolName(size_t n)
{
    char name[16];
    snprintf(name, sizeof name, "TRACEBUF.%03u", static_cast<unsigned>(n));
    return name;
}

static void WriteFile(const std::string& name, const uint8_t* bytes, size_t count)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || (count > 0 && write(fd, bytes, count) != static_cast<ssize_t>(count)) ||
        close(fd) != 0) {
        Fail("cannot write an input file");
    }
}

static bool ReadFile(const std::string& name, std::string& contents)
{
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    contents.clear();
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        contents.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return got == 0;
}

// Every name in the directory, for the check that nothing else was left there.
static std::vector<std::string> ListDirectory()
{
    std::vector<std::string> names;
    DIR* listing = opendir(".");
    if (listing == nullptr) {
        Fail("cannot list the directory");
    }
    while (struct dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(listing);
    return names;
}

static void EmptyDirectory()
{
    for (const std::string& name : ListDirectory()) {
        if (unlink(name.c_str()) != 0) {
            Fail("cannot empty the directory");
        }
    }
}

static void RemoveDirectory()
{
    if (!failing) {
        EmptyDirectory();
    } else {
        for (const std::string& name : ListDirectory()) {
            unlink(name.c_str());
        }
    }
    if (chdir("/") == 0) {
        rmdir(directory);
    }
}

// One directory on tmpfs for the whole run, the current directory from here on; the program's
// lines go to /dev/null.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(directory, sizeof directory, "%s/kelvard-fuzz-combining-XXXXXX", base);
    if (mkdtemp(directory) == nullptr || chdir(directory) != 0) {
        Fail("cannot make the directory");
    }
    atexit(RemoveDirectory);
    int sink = open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        close(sink);
    }
    return 0;
}

// What the combining run must make of the files.
struct ExpectedResult {
    int outcome;          // -1 a failure, 0 the copy of TRACEBUF.000, 1 a joined TRACEBUF.TRC
    std::string combined; // the joined file
};

static uint32_t Word32(const std::string& bytes, size_t offset)
{
    uint32_t word = 0;
    memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

// The copy number of an STDA copy (kind 1) or the block number of a first trace block (kind 2)
// that a used file's payload carries; kind 0 when it carries neither.
static std::pair<int, uint32_t> PayloadNumber(const std::string& file)
{
    ULONG length = SpoolFileLength(reinterpret_cast<const UCHAR*>(file.data()));
    std::string payload = file.substr(SPOOL_HEADER_SIZE, length);
    if (payload.size() >= 32 && payload.compare(0, 4, "STDA") == 0) {
        return {1, Word32(payload, 28)};
    }
    if (payload.size() >= 16 && payload.compare(0, 4, "TBLK") == 0) {
        return {2, Word32(payload, 12)};
    }
    return {0, 0};
}

static ExpectedResult Expect(const std::vector<std::string>& files, LONG fileCount)
{
    ExpectedResult failure = {-1, ""};
    long long highest = fileCount >= 1 ? fileCount : static_cast<long long>(files.size()) - 1;
    if (highest < 0) {
        return failure;
    }
    // Only a highest number of 0 from the probe skips the scan; once begun, the scan runs down
    // to TRACEBUF.000 even when unused files have lowered the highest number to 0.
    long long scanFrom = highest == 0 ? -1 : highest;
    for (long long n = scanFrom; n >= 0; n--) {
        if (n >= static_cast<long long>(files.size())) {
            return failure;
        }
        UCHAR header[SPOOL_HEADER_SIZE] = {};
        memcpy(header, files[n].data(), files[n].size() < sizeof header ? files[n].size() : sizeof header);
        ULONG length = SpoolFileLength(header);
        if (length == 0) {
            if (n == 0) {
                return failure;
            }
            highest = n - 1;
            continue;
        }
        if (!IsSpoolFileHeaderValid(header) || files[n].size() < SPOOL_HEADER_SIZE + static_cast<size_t>(length)) {
            return failure;
        }
    }
    if (highest == 0) {
        return {0, ""};
    }
    // Every file from 0 to highest is used now. The earliest date, the files that share it, and
    // the oldest of those.
    auto header = [&](long long n) { return reinterpret_cast<const UCHAR*>(files[n].data()); };
    long long earliest = 0;
    for (long long n = 1; n <= highest; n++) {
        if (CompareSpoolFileTimes(header(n), header(earliest)) < 0) {
            earliest = n;
        }
    }
    std::vector<long long> tied;
    for (long long n = 0; n <= highest; n++) {
        if (CompareSpoolFileTimes(header(n), header(earliest)) == 0) {
            tied.push_back(n);
        }
    }
    long long oldest = tied.front();
    int kind = PayloadNumber(files[tied.front()]).first;
    bool numbered = kind != 0 && tied.size() > 1;
    for (long long n : tied) {
        numbered = numbered && PayloadNumber(files[n]).first == kind;
    }
    if (numbered) {
        for (long long n : tied) {
            if (PayloadNumber(files[n]).second < PayloadNumber(files[oldest]).second) {
                oldest = n;
            }
        }
    }
    std::vector<long long> order;
    for (long long n = oldest; n <= highest; n++) {
        order.push_back(n);
    }
    for (long long n = 0; n < oldest; n++) {
        order.push_back(n);
    }
    std::string payloads;
    for (long long n : order) {
        payloads += files[n].substr(SPOOL_HEADER_SIZE, SpoolFileLength(header(n)));
    }
    std::string combined = files[order.back()].substr(0, SPOOL_HEADER_SIZE);
    ULONG total = static_cast<ULONG>(SPOOL_HEADER_SIZE + payloads.size());
    memcpy(combined.data(), &total, sizeof total);
    return {1, combined + payloads};
}

// The descriptors the process has open, or -1 where they cannot be listed.
static int OpenDescriptorCount()
{
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(listing) != nullptr) {
        count++;
    }
    closedir(listing);
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    size_t fileCount = data[0] & 7;
    unsigned pathForm = (data[0] >> 3) & 3;
    bool earlier = (data[0] & 0x20) != 0;
    size_t at = 2;
    std::vector<std::string> files;
    for (size_t n = 0; n < fileCount; n++) {
        size_t length = 0;
        if (at + 2 <= size) {
            length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
            at += 2;
        } else {
            at = size;
        }
        if (length > size - at) {
            length = size - at;
        }
        files.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }

    EmptyDirectory();
    for (size_t n = 0; n < files.size(); n++) {
        WriteFile(SpoolName(n), reinterpret_cast<const uint8_t*>(files[n].data()), files[n].size());
    }
    if (earlier) {
        WriteFile("TRACEBUF.TRC", reinterpret_cast<const uint8_t*>(EARLIER_COMBINED),
                  strlen(EARLIER_COMBINED));
    }

    // The command line as a user types it, read as the main routine reads it.
    char program[] = "kelvard";
    char combine[8];
    if (data[1] == 0) {
        snprintf(combine, sizeof combine, "/C");
    } else {
        snprintf(combine, sizeof combine, "/C%u", static_cast<unsigned>(data[1] % 16));
    }
    char path[PATH_MAX + 3];
    const char* pathForms[] = {"", "/D.", "/D.\\", nullptr};
    if (pathForm == 3) {
        snprintf(path, sizeof path, "/D%s", directory);
    } else {
        snprintf(path, sizeof path, "%s", pathForms[pathForm]);
    }
    char* argv[] = {program, combine, path, nullptr};
    int argc = pathForm == 0 ? 2 : 3;
    SpoolOptions options;
    SetDefaultSpoolOptions(options);
    ULONG exitCode = 0;
    RunMode mode = RUN_ASYNCHRONOUS_SPOOLING;
    ExpectedResult expected = {-1, ""};
    ULONG rc = EXIT_COMMAND_LINE_ERROR;
    if (ReadArguments(argc, argv, options, &exitCode) &&
        ChooseRunMode(options, &mode, &exitCode)) {
        if (mode != RUN_COMBINING) {
            Fail("/C did not choose combining");
        }
        expected = Expect(files, options.fileCount);
        int descriptorsBefore = OpenDescriptorCount();
        rc = RunCombining(options);
        if (OpenDescriptorCount() != descriptorsBefore) {
            Fail("the run left a file open");
        }
    }

    // Nothing but the input files and TRACEBUF.TRC may be left.
    bool combinedSeen = false;
    for (const std::string& name : ListDirectory()) {
        if (name == "TRACEBUF.TRC") {
            combinedSeen = true;
            continue;
        }
        bool input = false;
        for (size_t n = 0; n < files.size(); n++) {
            input = input || name == SpoolName(n);
        }
        if (!input) {
            fprintf(stderr, "combining fuzz: %s left behind\n", name.c_str());
            abort();
        }
    }
    std::string combined;
    if (combinedSeen && !ReadFile("TRACEBUF.TRC", combined)) {
        Fail("cannot read TRACEBUF.TRC");
    }
    if (rc != NO_ERROR) {
        if (expected.outcome != -1) {
            Fail("combining failed on files that combine");
        }
        if (combinedSeen != earlier || (earlier && combined != EARLIER_COMBINED)) {
            Fail("a failed combining changed TRACEBUF.TRC");
        }
        return 0;
    }
    if (expected.outcome == -1) {
        Fail("combining succeeded on files that do not combine");
    }
    if (!combinedSeen) {
        Fail("success without TRACEBUF.TRC");
    }
    if (expected.outcome == 0) {
        if (combined != files[0]) {
            Fail("TRACEBUF.TRC is not the copy of TRACEBUF.000");
        }
        return 0;
    }
    if (combined != expected.combined) {
        Fail("TRACEBUF.TRC does not hold the payloads oldest first behind the newest header");
    }
    return 0;
}
