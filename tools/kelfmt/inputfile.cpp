#include "tools/kelfmt/inputfile.h"

#include "tools/kelfmt/report.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

size_t InputWindowLimit(size_t inputCount)
{
    size_t share = INPUT_WINDOWS_TOTAL / (inputCount > 0 ? inputCount : 1);
    return share < INPUT_WINDOW_MIN ? INPUT_WINDOW_MIN
           : share > INPUT_WINDOW_MAX ? INPUT_WINDOW_MAX
                                      : share;
}

bool OpenInputFile(InputFile& input, const std::string& name, size_t windowLimit,
                   FormatRun& run)
{
    input.name = name;
    input.image = nullptr;
    input.window.clear();
    input.windowStart = 0;
    input.windowLength = 0;
    input.windowLimit = windowLimit < INPUT_WINDOW_MIN ? INPUT_WINDOW_MIN : windowLimit;
    // Non-blocking, so that opening a FIFO without a writer returns at once; it is refused
    // below as what it is.
    int fd;
    while ((fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) < 0 &&
           errno == EINTR) {
    }
    input.fd = fd;
    if (fd < 0) {
        ReportFile(run, name.c_str(), true, "cannot open: %s", strerror(errno));
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        ReportFile(run, name.c_str(), true, "cannot learn its size: %s", strerror(errno));
        CloseInputFile(input, run);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        ReportFile(run, name.c_str(), true, "not a regular file");
        CloseInputFile(input, run);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ReportFile(run, name.c_str(), true, "cannot set it to blocking reads: %s",
                   strerror(errno));
        CloseInputFile(input, run);
        return false;
    }
    input.size = static_cast<uint64_t>(status.st_size);
    return true;
}

void OpenInputImage(InputFile& input, const InputImage& image)
{
    input.name = image.name;
    input.fd = -1;
    input.size = image.size;
    input.image = image.bytes;
    input.window.clear();
    input.windowStart = 0;
    input.windowLength = 0;
    input.windowLimit = 0;
}

// Makes the window at least `wanted` bytes long: twice as long as before, at least the
// smallest window, at most the limit, and never longer than what is left of the file. The
// memory of the largest it may become is taken with the first read, so that growing neither
// moves the bytes nor gives memory back; what the window does not use is never touched.
static void GrowWindow(InputFile& input, uint64_t offset, size_t wanted)
{
    if (input.window.capacity() == 0) {
        size_t largest = input.windowLimit > wanted ? input.windowLimit : wanted;
        uint64_t left = input.size - offset;
        input.window.reserve(left < largest ? static_cast<size_t>(left) : largest);
    }
    size_t size = input.window.size() * 2;
    size = size < INPUT_WINDOW_MIN ? INPUT_WINDOW_MIN : size;
    size = size > input.windowLimit ? input.windowLimit : size;
    size = size < wanted ? wanted : size;
    uint64_t left = input.size - offset;
    size = left < size ? static_cast<size_t>(left) : size;
    if (size > input.window.size()) {
        input.window.resize(size);
    }
}

// Fills the window from `offset` on with as many bytes as it holds (at least `length`),
// keeping the bytes it already has from there.
static bool FillWindow(InputFile& input, uint64_t offset, size_t length, FormatRun& run)
{
    uint64_t windowEnd = input.windowStart + input.windowLength;
    size_t kept = 0;
    if (offset >= input.windowStart && offset < windowEnd) {
        kept = static_cast<size_t>(windowEnd - offset);
        memmove(input.window.data(), input.window.data() + (offset - input.windowStart), kept);
    }
    input.windowStart = offset;
    input.windowLength = kept;
    // A reader that needed more than the window held will want more again.
    GrowWindow(input, offset, length);
    uint64_t left = input.size - offset;
    size_t wanted = left < input.window.size() ? static_cast<size_t>(left) : input.window.size();
    while (input.windowLength < wanted) {
        uint64_t at = offset + input.windowLength;
        ssize_t got = pread(input.fd, input.window.data() + input.windowLength,
                            wanted - input.windowLength, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ReportBadInput(run, input.name.c_str(), at, "cannot read: %s", strerror(errno));
            return false;
        }
        if (got == 0) {
            if (input.windowLength >= length) {
                return true;
            }
            ReportBadInput(run, input.name.c_str(), at,
                           "the file ended while it was read (it was cut short meanwhile)");
            return false;
        }
        input.windowLength += static_cast<size_t>(got);
    }
    return true;
}

const uint8_t* InputBytes(InputFile& input, uint64_t offset, size_t length, FormatRun& run)
{
    if (input.image != nullptr) {
        return input.image + offset;
    }
    if (offset < input.windowStart ||
        offset + length > input.windowStart + input.windowLength) {
        if (!FillWindow(input, offset, length, run)) {
            return nullptr;
        }
    }
    return input.window.data() + (offset - input.windowStart);
}

void CloseInputFile(InputFile& input, FormatRun& run)
{
    if (input.fd < 0) {
        return;
    }
    int rc = close(input.fd);
    input.fd = -1;
    if (rc != 0) {
        ReportFile(run, input.name.c_str(), true, "cannot close: %s", strerror(errno));
    }
}
