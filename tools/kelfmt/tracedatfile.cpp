// The trace-cmd data file on disk: made as a temporary file beside its name, the pages kept in
// an unlinked spill file until the end, then the header and each CPU's pages in their order,
// page-aligned, and a rename. Every write is checked; a failure prints one line, removes the
// temporary file and gives KELFMT_BAD_INPUT.
#include "tools/kelfmt/kelfmt.h"
#include "tools/kelfmt/tracedat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Pages copied from the spill file at once.
constexpr uint32_t COPY_PAGES_MAX = 64;
// Tries at a free temporary name before giving up.
constexpr int TEMPORARY_NAME_TRIES = 100;

int ReportTraceDat(OutputSink& err, const std::string& path, const char* action, int error)
{
    PutText(err, "kelfmt: ");
    PutText(err, path.c_str());
    PutText(err, ": ");
    PutText(err, action);
    if (error != 0) {
        PutText(err, ": ");
        PutText(err, strerror(error));
    }
    PutChar(err, '\n');
    FlushOutput(err);
    return KELFMT_BAD_INPUT;
}

// Every byte is written, or the errno of the failure is given; EINTR is retried.
int WriteWhole(int fd, const void* bytes, size_t size)
{
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        ssize_t written = write(fd, from, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        from += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

// Every byte at `offset` is read, or the errno of the failure is given (EIO for a short file).
int ReadWhole(int fd, void* bytes, size_t size, uint64_t offset)
{
    uint8_t* to = static_cast<uint8_t*>(bytes);
    while (size > 0) {
        ssize_t got = pread(fd, to, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return EIO;
        }
        to += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return 0;
}

int WriteZeros(int fd, uint64_t count)
{
    static const uint8_t zeros[4096] = {};
    while (count > 0) {
        size_t piece = count < sizeof zeros ? static_cast<size_t>(count) : sizeof zeros;
        int error = WriteWhole(fd, zeros, piece);
        if (error != 0) {
            return error;
        }
        count -= piece;
    }
    return 0;
}

// Creates a new file of a name made from `path` and `tag`, readable as the umask allows.
int CreateBeside(const std::string& path, const char* tag, std::string& made)
{
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; attempt++) {
        made = path + "." + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        int fd;
        while ((fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          0666)) < 0 &&
               errno == EINTR) {
        }
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

void CloseWriterFiles(TraceDatWriter& writer)
{
    if (writer.fd >= 0) {
        close(writer.fd);
        writer.fd = -1;
    }
    if (writer.spillFd >= 0) {
        close(writer.spillFd);
        writer.spillFd = -1;
    }
}

int Fail(TraceDatWriter& writer, OutputSink& err, const char* action, int error)
{
    DiscardTraceDat(writer);
    return ReportTraceDat(err, writer.path, action, error);
}

// Copies one CPU's pages from the spill file, runs of neighbouring pages at a time.
int CopyCpuPages(TraceDatWriter& writer, uint32_t cpu, std::vector<uint8_t>& buffer,
                 const char** action)
{
    uint32_t page = writer.firstOfCpu[cpu];
    while (page != NO_TRACE_DAT_PAGE) {
        uint32_t run = 1;
        uint32_t last = page;
        while (run < COPY_PAGES_MAX && writer.nextOfPage[last] == last + 1) {
            last++;
            run++;
        }
        size_t bytes = static_cast<size_t>(run) * writer.pageSize;
        int error = ReadWhole(writer.spillFd, buffer.data(), bytes,
                              static_cast<uint64_t>(page) * writer.pageSize);
        if (error != 0) {
            *action = "cannot read back its pages";
            return error;
        }
        error = WriteWhole(writer.fd, buffer.data(), bytes);
        if (error != 0) {
            *action = "cannot write";
            return error;
        }
        page = writer.nextOfPage[last];
    }
    return 0;
}

} // namespace

int OpenTraceDat(TraceDatWriter& writer, const char* path, OutputSink& err)
{
    writer = TraceDatWriter{path, "", -1, -1, 0, 0, {}, {}, {}, {}, {}, 0};
    writer.fd = CreateBeside(writer.path, "partial", writer.temporaryPath);
    if (writer.fd < 0) {
        return ReportTraceDat(err, writer.path, "cannot create", errno);
    }
    std::string spillPath;
    writer.spillFd = CreateBeside(writer.path, "spill", spillPath);
    if (writer.spillFd < 0) {
        return Fail(writer, err, "cannot create its spill file", errno);
    }
    // Unlinked at once: it goes with the process, however the process ends.
    if (unlink(spillPath.c_str()) != 0) {
        int error = errno;
        close(writer.spillFd);
        writer.spillFd = -1;
        return Fail(writer, err, "cannot remove its spill file", error);
    }
    return 0;
}

int PutTraceDatPage(TraceDatWriter& writer, uint16_t cpu, uint32_t pageSize,
                    const uint8_t* bytes, uint32_t length, OutputSink& err)
{
    bool sizeSound = pageSize >= TRACE_DAT_PAGE_SIZE_MIN && pageSize <= TRACE_DAT_PAGE_SIZE_MAX &&
                     pageSize % 8 == 0 && length <= pageSize;
    if (!sizeSound || (writer.pageSize != 0 && pageSize != writer.pageSize) ||
        writer.spilled >= NO_TRACE_DAT_PAGE - 1) {
        writer.pagesRefused++;
        return 0;
    }
    if (writer.pageSize == 0) {
        writer.pageSize = pageSize;
        writer.padded.assign(pageSize, 0);
    }
    memcpy(writer.padded.data(), bytes, length);
    memset(writer.padded.data() + length, 0, pageSize - length);
    int error = WriteWhole(writer.spillFd, writer.padded.data(), pageSize);
    if (error != 0) {
        return Fail(writer, err, "cannot write its spill file", error);
    }
    if (cpu >= writer.firstOfCpu.size()) {
        writer.firstOfCpu.resize(cpu + 1u, NO_TRACE_DAT_PAGE);
        writer.lastOfCpu.resize(cpu + 1u, NO_TRACE_DAT_PAGE);
        writer.pagesOfCpu.resize(cpu + 1u, 0);
    }
    uint32_t page = static_cast<uint32_t>(writer.spilled++);
    writer.nextOfPage.push_back(NO_TRACE_DAT_PAGE);
    if (writer.lastOfCpu[cpu] == NO_TRACE_DAT_PAGE) {
        writer.firstOfCpu[cpu] = page;
    } else {
        writer.nextOfPage[writer.lastOfCpu[cpu]] = page;
    }
    writer.lastOfCpu[cpu] = page;
    writer.pagesOfCpu[cpu]++;
    return 0;
}

int FinishTraceDat(TraceDatWriter& writer, const TraceDatHeader& header, OutputSink& err)
{
    // Every CPU with pages is described, and at least one.
    TraceDatHeader described = header;
    uint32_t withPages = static_cast<uint32_t>(writer.firstOfCpu.size());
    described.cpuCount = header.cpuCount > withPages ? header.cpuCount : withPages;
    described.cpuCount = described.cpuCount > 0 ? described.cpuCount : 1;
    // The page size of a file without pages: the page format's room for events decides
    // nothing then, so the common one is given.
    uint32_t pageSize = writer.pageSize != 0 ? writer.pageSize : 4096;
    std::string bytes;
    std::string trailer;
    const char* why = nullptr;
    if (!BuildTraceDatHeader(described, pageSize, bytes, trailer, &why)) {
        DiscardTraceDat(writer);
        PutText(err, "kelfmt: ");
        PutText(err, writer.path.c_str());
        PutText(err, ": cannot make a trace-cmd file: ");
        PutText(err, why);
        PutChar(err, '\n');
        FlushOutput(err);
        return KELFMT_BAD_INPUT;
    }
    // The table of CPU data: each CPU's pages begin at a multiple of the page size.
    uint64_t at = bytes.size() + 16ull * described.cpuCount + trailer.size();
    std::vector<uint64_t> offsets(described.cpuCount, 0);
    for (uint32_t cpu = 0; cpu < described.cpuCount; cpu++) {
        uint64_t pages = cpu < withPages ? writer.pagesOfCpu[cpu] : 0;
        at = (at + pageSize - 1) / pageSize * pageSize;
        offsets[cpu] = at;
        at += pages * pageSize;
        for (uint64_t number : {offsets[cpu], pages * pageSize}) {
            for (int i = 0; i < 8; i++) {
                int shift = header.bigEndian ? (7 - i) * 8 : i * 8;
                bytes.push_back(static_cast<char>((number >> shift) & 0xFF));
            }
        }
    }
    bytes += trailer;
    int error = WriteWhole(writer.fd, bytes.data(), bytes.size());
    if (error != 0) {
        return Fail(writer, err, "cannot write", error);
    }
    uint64_t written = bytes.size();
    std::vector<uint8_t> buffer(static_cast<size_t>(COPY_PAGES_MAX) * pageSize);
    for (uint32_t cpu = 0; cpu < withPages; cpu++) {
        if (writer.pagesOfCpu[cpu] == 0) {
            continue;
        }
        error = WriteZeros(writer.fd, offsets[cpu] - written);
        const char* action = "cannot write";
        if (error == 0) {
            error = CopyCpuPages(writer, cpu, buffer, &action);
        }
        if (error != 0) {
            return Fail(writer, err, action, error);
        }
        written = offsets[cpu] + writer.pagesOfCpu[cpu] * pageSize;
    }
    // Written through before the name is given to it, so a crash leaves the old file or the
    // whole new one.
    if (fsync(writer.fd) != 0) {
        return Fail(writer, err, "cannot write", errno);
    }
    int closed = close(writer.fd);
    writer.fd = -1;
    if (closed != 0) {
        return Fail(writer, err, "cannot write", errno);
    }
    if (rename(writer.temporaryPath.c_str(), writer.path.c_str()) != 0) {
        return Fail(writer, err, "cannot rename its temporary file to it", errno);
    }
    writer.temporaryPath.clear();
    CloseWriterFiles(writer);
    return 0;
}

void DiscardTraceDat(TraceDatWriter& writer)
{
    CloseWriterFiles(writer);
    if (!writer.temporaryPath.empty()) {
        unlink(writer.temporaryPath.c_str());
        writer.temporaryPath.clear();
    }
}
