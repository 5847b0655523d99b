// Parsing a format text. libtraceevent's parser is written for the kernel's own formats: crafted
// text makes it dereference a field that is not declared, divide constants by zero, or recurse
// without end. Rather than guess at every such path, the parse is made first in a child process
// with a time limit; only when the child parsed the text and ended normally is it parsed here.
// Both start from the same state (the child is a copy of this process taken just before), so
// the parse here takes the same path as the one that ended well.
#include "tools/kelfmt/kernelformat.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A parse that takes longer than this is taken for one that does not end.
constexpr unsigned PARSE_SECONDS = 5;

struct tep_handle* NewFormatHandle(uint8_t longSize, bool bigEndian)
{
    struct tep_handle* tep = tep_alloc();
    if (tep == nullptr) {
        return nullptr;
    }
    tep_set_long_size(tep, longSize);
    tep_set_file_bigendian(tep, bigEndian ? TEP_BIG_ENDIAN : TEP_LITTLE_ENDIAN);
    tep_set_local_bigendian(tep, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? TEP_BIG_ENDIAN
                                                                         : TEP_LITTLE_ENDIAN);
    return tep;
}

// Whether the text parses, and the parser survives it, in a child process.
bool DoesParseEndWell(uint8_t longSize, bool bigEndian, const char* system, const char* text,
                      size_t length)
{
    pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        alarm(PARSE_SECONDS);
        struct tep_handle* tep = NewFormatHandle(longSize, bigEndian);
        struct tep_event* event = nullptr;
        bool parsed = tep != nullptr && tep_parse_format(tep, &event, text, length, system) == 0 &&
                      event != nullptr;
        _exit(parsed ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool ParseFormatText(uint8_t longSize, bool bigEndian, const std::string& system,
                     const char* text, size_t length, KernelFormat& format)
{
    if (!DoesParseEndWell(longSize, bigEndian, system.c_str(), text, length)) {
        return false;
    }
    struct tep_handle* tep = NewFormatHandle(longSize, bigEndian);
    if (tep == nullptr) {
        return false;
    }
    struct tep_event* event = nullptr;
    if (tep_parse_format(tep, &event, text, length, system.c_str()) != 0 || event == nullptr) {
        tep_free(tep);
        return false;
    }
    format.tep = tep;
    format.event = event;
    format.longSize = longSize;
    format.bigEndian = bigEndian;
    format.textBytes = static_cast<uint32_t>(length);
    return true;
}
