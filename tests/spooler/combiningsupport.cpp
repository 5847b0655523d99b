// The shared part of the in-process combining tests.
#include "tests/spooler/combiningsupport.h"

#include "spooler/combining.h"
#include "tests/support/files.h"
#include "spooler/spoolheadertime.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <stdio_ext.h>
#include <unistd.h>

// Builds spool files in memory, predicts the combined file, and runs combining in-process with
// standard output captured. Tests write the built headers and payloads to disk, call the fixture's
// Run, then compare the printed text with the expected lines and TRACEBUF.TRC with
// ExpectedCombined, which reads the same input files back. Capturing swaps the process-wide stdout
// descriptor, so runs must not overlap.
DATETIME At(int minute, int second, int hundredths)
{
    DATETIME dateTime = {};
    dateTime.hours = 12;
    dateTime.minutes = static_cast<UCHAR>(minute);
    dateTime.seconds = static_cast<UCHAR>(second);
    dateTime.hundredths = static_cast<UCHAR>(hundredths);
    dateTime.day = 14;
    dateTime.month = 3;
    dateTime.year = 2026;
    // Minute 14 gives time zone -120 and weekday 0; minute 10 gives -60 and 3.
    dateTime.timezone = static_cast<SHORT>(-60 * (minute % 3));
    dateTime.weekday = static_cast<UCHAR>(minute % 7);
    return dateTime;
}

std::string Payload(int n)
{
    // Adds 0 to 6 '#' characters: files 0 and 7 get none, file 9 gets two.
    return "payload of " + SpoolName(n) + std::string(static_cast<size_t>(n % 7), '#');
}

std::string Header(ULONG length, const DATETIME& dateTime)
{
    UCHAR header[SPOOL_HEADER_SIZE];
    BuildSpoolFileHeader(header, length, dateTime);
    return std::string(reinterpret_cast<const char*>(header), SPOOL_HEADER_SIZE);
}

std::string UsedFile(int n, const DATETIME& dateTime)
{
    std::string payload = Payload(n);
    return Header(static_cast<ULONG>(payload.size()), dateTime) + payload + "stale tail";
}

std::string UnusedFile()
{
    return std::string(64, '\0');
}

const UCHAR* Bytes(const std::string& text)
{
    return reinterpret_cast<const UCHAR*>(text.data());
}

std::string ExpectedCombined(const std::string& directory, const std::vector<int>& order)
{
    std::string payloads;
    for (int n : order) {
        std::string file = ReadWholeFile(directory + "/" + SpoolName(n));
        // The header's length bounds the copy, so bytes behind the valid part stay out.
        payloads += file.substr(SPOOL_HEADER_SIZE, SpoolFileLength(Bytes(file)));
    }
    // `order` must not be empty, since back() needs an element.
    std::string header = ReadWholeFile(directory + "/" + SpoolName(order.back()))
                             .substr(0, SPOOL_HEADER_SIZE);
    ULONG total = static_cast<ULONG>(SPOOL_HEADER_SIZE + payloads.size());
    // Replaces only the length at the start; the newest file's other header bytes stay.
    memcpy(header.data(), &total, sizeof total);
    return header + payloads;
}

std::set<std::string> DirectoryEntries(const std::string& path)
{
    std::set<std::string> entries;
    DIR* listing = opendir(path.c_str());
    EXPECT_NE(listing, nullptr) << path;
    // EXPECT_NE does not leave the function, so the null listing needs its own return before
    // readdir.
    if (listing == nullptr) {
        return entries;
    }
    while (struct dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            entries.insert(name);
        }
    }
    closedir(listing);
    return entries;
}

FileSnapshot Snapshot(const std::string& path)
{
    FileSnapshot files;
    // The set yields names sorted, so snapshots compare equal whatever order readdir used.
    for (const std::string& name : DirectoryEntries(path)) {
        files.emplace_back(name, ReadWholeFile(path + "/" + name));
    }
    return files;
}

std::string UpperCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return text;
}

namespace {

// Standard output is fully buffered in this program, also on a terminal, so that a line reaches
// the output only when it is flushed. Set before the first output, as setvbuf must be.
const bool stdoutFullyBuffered = setvbuf(stdout, nullptr, _IOFBF, 1 << 16) == 0;

std::string ReadDescriptor(int fd)
{
    std::string contents;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // The captured stdout shares this descriptor's file offset; pread leaves it alone, so a
        // later flush still appends at the end.
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got <= 0) {
            break;
        }
        contents.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    return contents;
}

} // namespace

ULONG RunCaptured(const SpoolOptions& options, Printed& printed)
{
    EXPECT_TRUE(stdoutFullyBuffered);
    EXPECT_EQ(__flbf(stdout), 0) << "standard output is line-buffered";
    // Text buffered before the run must go to the real output, or it would land in the capture.
    fflush(stdout);
    FILE* capture = tmpfile();
    EXPECT_NE(capture, nullptr);
    if (capture == nullptr) {
        return ~0u;
    }
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    ULONG rc = RunCombining(options);
    // Must be read before the fflush below, which pushes out whatever the run left buffered.
    printed.flushed = ReadDescriptor(fileno(capture));
    fflush(stdout);
    printed.all = ReadDescriptor(fileno(capture));
    // Restored only after the flush, so leftover text reaches the capture and not the real output.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    fclose(capture);
    return rc;
}

std::string RunLine(int start, int end)
{
    char line[80];
    snprintf(line, sizeof line, "Combining files: TRACEBUF.%03d through TRACEBUF.%03d\n", start,
             end);
    return line;
}

std::string Unused(int n)
{
    return SpoolName(n) + " is unused - ignored.\n";
}

void Combining::SetUp()
{
    ResetPlatformTest();
    SetDefaultSpoolOptions(options);
    // Set after the defaults, so that they cannot overwrite it.
    options.combine = true;
}
