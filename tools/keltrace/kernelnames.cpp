// The kernel's name tables. Both are short texts (thousands of lines at most) that the kernel
// prints afresh at each read; they are read whole and indexed by pid. A line whose pid cannot
// be read is left out; a pid listed twice keeps its last line.
#include "tools/keltrace/kernelnames.h"

#include "tracefacility/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The whole file, or false.
bool ReadWholeFile(const std::string& path, std::string& text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char chunk[16384];
    bool sound = true;
    for (;;) {
        ssize_t length = read(fd, chunk, sizeof chunk);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            sound = length == 0;
            break;
        }
        text.append(chunk, static_cast<size_t>(length));
    }
    // Read only: a failed close loses nothing.
    (void)close(fd);
    return sound;
}

void IndexLines(KernelNameTable& table)
{
    table.lines.clear();
    const std::string& text = table.text;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        char* digitsEnd = nullptr;
        unsigned long pid = strtoul(text.c_str() + at, &digitsEnd, 10);
        if (digitsEnd != text.c_str() + at && *digitsEnd == ' ' && pid <= UINT32_MAX &&
            text[end - 1] == '\n') {
            table.lines.push_back(KernelNameLine{static_cast<uint32_t>(pid),
                                                 static_cast<uint32_t>(at),
                                                 static_cast<uint32_t>(end - at)});
        }
        at = end;
    }
    std::stable_sort(table.lines.begin(), table.lines.end(),
                     [](const KernelNameLine& a, const KernelNameLine& b) { return a.pid < b.pid; });
}

void ReadTable(KernelNameTable& table)
{
    table.readAt = MonotonicNanoseconds();
    if (!ReadWholeFile(table.path, table.text)) {
        table.text.clear();
    }
    IndexLines(table);
}

} // namespace

void OpenKernelNames(KernelNames& names, const char* tracingDir, bool threadGroups)
{
    names.commands = KernelNameTable{std::string(tracingDir) + "/saved_cmdlines", {}, {}, 0};
    names.threadGroups = KernelNameTable{std::string(tracingDir) + "/saved_tgids", {}, {}, 0};
    ReadTable(names.commands);
    if (threadGroups) {
        ReadTable(names.threadGroups);
    }
}

void CloseKernelNames(KernelNames& names)
{
    names.commands = KernelNameTable{};
    names.threadGroups = KernelNameTable{};
}

void ReadKernelNameTable(KernelNameTable& table, const std::string& path)
{
    table.path = path;
    ReadTable(table);
}

const char* FindKernelNameLine(const KernelNameTable& table, uint32_t pid, size_t* length)
{
    auto found = std::upper_bound(table.lines.begin(), table.lines.end(), pid,
                                  [](uint32_t wanted, const KernelNameLine& line) {
                                      return wanted < line.pid;
                                  });
    if (found == table.lines.begin() || (found - 1)->pid != pid) {
        return nullptr;
    }
    --found;
    *length = found->length;
    return table.text.data() + found->offset;
}
