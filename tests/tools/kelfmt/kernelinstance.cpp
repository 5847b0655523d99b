/*
 * Runs a private ftrace instance for a test and reads back what it recorded. The caller makes the
 * directory at the instance's path, switches its events and tracing on, calls SwitchWithAChild and
 * switches tracing off. The instance's trace text must be read before ReadInstancePages, which
 * consumes the pages. The other helpers turn the kernel's format and name texts into records, a
 * map or pieces.
 */
#include "tests/tools/kelfmt/kernelinstance.h"

#include "tests/tools/kelfmt/kernelfixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Reads to the end of the file instead of asking for its size, which tracefs does not report. A
// file that cannot be opened gives an empty text.
std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Without O_CREAT a missing control file is a failure. A write the kernel refuses or takes only in
// part also returns false, and the file is closed either way.
bool WriteText(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

PrivateInstance::PrivateInstance(const std::string& name)
    : path(std::string(TRACEFS_DIR) + "/instances/" + name)
{
}

// Removing the directory removes the instance. Results are ignored, so this also runs when the
// directory was never made.
PrivateInstance::~PrivateInstance()
{
    WriteText(path + "/tracing_on", "0");
    rmdir(path.c_str());
}

std::string FormatRecordOf(uint64_t sequence, const std::string& system, const std::string& text)
{
    size_t at = text.find("\nID: ");
    // The match is 5 characters long, so the number starts at `at` + 5; a text without an ID line
    // gets id 0.
    uint16_t id = at == std::string::npos ? 0 : static_cast<uint16_t>(atoi(text.c_str() + at + 5));
    return KernelFormatRecord(sequence, text, id, 8, system);
}

std::map<std::string, std::string> NamesByPid(const std::string& text)
{
    std::map<std::string, std::string> names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first space splits the line, so a name may hold spaces itself.
        size_t space = line.find(' ');
        if (space != std::string::npos) {
            names[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return names;
}

void SwitchWithAChild()
{
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If the child kept this write end open, its read would never see the end of the pipe and
        // it would not exit.
        close(toChild[1]);
        close(toParent[0]);
        char byte;
        while (read(toChild[0], &byte, 1) == 1) {
            if (write(toParent[1], &byte, 1) != 1) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    for (int i = 0; i < 20; i++) {
        char byte = 'x';
        ASSERT_EQ(write(toChild[1], &byte, 1), 1);
        ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    }
    // Ends the child's loop; waiting for the child before this would hang both processes.
    close(toChild[1]);
    close(toParent[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

std::vector<PageRead> ReadInstancePages(const std::string& dir)
{
    std::vector<PageRead> pages;
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    size_t pageSize = static_cast<size_t>(getpagesize());
    for (long cpu = 0; cpu < cpus; cpu++) {
        std::string path = dir + "/per_cpu/cpu" + std::to_string(cpu) + "/trace_pipe_raw";
        // Without O_NONBLOCK the read of an emptied buffer would wait for more events instead of
        // ending the loop.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            continue; // a CPU that is not there
        }
        std::string page(pageSize, '\0');
        for (;;) {
            ssize_t got = read(fd, &page[0], pageSize);
            if (got <= 0) {
                break;
            }
            pages.push_back(PageRead{static_cast<uint16_t>(cpu),
                                     page.substr(0, static_cast<size_t>(got))});
        }
        close(fd);
    }
    return pages;
}

std::vector<std::string> NamePieces(const std::string& names)
{
    std::vector<std::string> namePieces;
    for (size_t at = 0; at < names.size();) {
        size_t end = at;
        while (end < names.size()) {
            size_t lineEnd = names.find('\n', end);
            lineEnd = lineEnd == std::string::npos ? names.size() : lineEnd + 1;
            // A first line over 4096 bytes is still taken whole; otherwise the piece would be
            // empty and `at` would never move. Lines of 3000, 1000 and 200 bytes give pieces of
            // 4000 and 200.
            if (lineEnd - at > 4096 && end > at) {
                break;
            }
            end = lineEnd;
        }
        namePieces.push_back(names.substr(at, end - at));
        at = end;
    }
    return namePieces;
}
