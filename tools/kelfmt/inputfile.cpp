#include "tools/kelfmt/inputfile.h"

#include "tools/kelfmt/report.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool OpenInputFile(InputFile& input, const std::string& name, FormatRun& run)
{
    input.name = name;
    input.image = nullptr;
    input.windowStart = 0;
    input.windowLength = 0;
    int fd;
    while ((fd = open(name.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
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
    input.size = static_cast<uint64_t>(status.st_size);
    input.window.resize(input.size < INPUT_WINDOW_SIZE ? static_cast<size_t>(input.size)
                                                       : INPUT_WINDOW_SIZE);
    return true;
}

void OpenInputImage(InputFile& input, const InputImage& image)
{
    input.name = image.name;
    input.fd = -1;
    input.size = image.size;
    input.image = image.bytes;
    input.windowStart = 0;
    input.windowLength = 0;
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
