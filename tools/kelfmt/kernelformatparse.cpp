// Parsing a format text, and the page header's. libtraceevent's parser is written for the
// kernel's own formats: crafted text makes it dereference a field that is not declared, divide
// constants by zero, or recurse without end. Rather than guess at every such path, the parse is
// made first in a child process with a time limit; only when the child parsed the text and
// ended normally is it parsed here. Both start from the same state (the child is a copy of this
// process taken just before), so the parse here takes the same path as the one that ended well.
#include "tools/kelfmt/kernelformat.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cerrno>
#include <csignal>
#include <string>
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

// What a child process parses: an event's format, or the page header's.
enum ParseKind {
    PARSE_EVENT_FORMAT,
    PARSE_PAGE_HEADER,
};

// Parses the text as `kind` says in a fresh handle; true when the library took it.
bool ParseInFreshHandle(ParseKind kind, uint8_t longSize, bool bigEndian, const char* system,
                        const char* text, size_t length)
{
    struct tep_handle* tep = NewFormatHandle(longSize, bigEndian);
    if (tep == nullptr) {
        return false;
    }
    if (kind == PARSE_PAGE_HEADER) {
        std::string copy(text, length);
        return tep_parse_header_page(tep, copy.data(), copy.size(), longSize) == 0;
    }
    struct tep_event* event = nullptr;
    return tep_parse_format(tep, &event, text, length, system) == 0 && event != nullptr;
}

// Whether the text parses, and the parser survives it, in a child process.
bool DoesParseEndWell(ParseKind kind, uint8_t longSize, bool bigEndian, const char* system,
                      const char* text, size_t length)
{
    pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        // A fault ends the child by its signal, whatever handlers and mask this process has.
        sigset_t faults;
        sigemptyset(&faults);
        for (int signalNumber : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) {
            signal(signalNumber, SIG_DFL);
            sigaddset(&faults, signalNumber);
        }
        sigprocmask(SIG_UNBLOCK, &faults, nullptr);
        alarm(PARSE_SECONDS);
        _exit(ParseInFreshHandle(kind, longSize, bigEndian, system, text, length) ? 0 : 1);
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

// The parser leaks the tokens of some texts it gives up on, while still returning an event (one
// parse per event id at most, and not this program's to mend). Builds with LeakSanitizer are
// told so here, in the file every program that parses formats links.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libtraceevent.so\nleak:tep_parse_format\n";
}

bool ParseFormatText(uint8_t longSize, bool bigEndian, const std::string& system,
                     const char* text, size_t length, KernelFormat& format)
{
    if (!DoesParseEndWell(PARSE_EVENT_FORMAT, longSize, bigEndian, system.c_str(), text,
                          length)) {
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
    format.system = system;
    format.text.assign(text, length);
    return true;
}

bool ParsePageHeaderText(uint8_t longSize, bool bigEndian, const char* text, size_t length,
                         PageHeaderSizes& sizes)
{
    if (!DoesParseEndWell(PARSE_PAGE_HEADER, longSize, bigEndian, "", text, length)) {
        return false;
    }
    struct tep_handle* tep = NewFormatHandle(longSize, bigEndian);
    if (tep == nullptr) {
        return false;
    }
    std::string copy(text, length);
    bool parsed = tep_parse_header_page(tep, copy.data(), copy.size(), longSize) == 0;
    sizes.timestampSize = tep_get_header_timestamp_size(tep);
    sizes.commitSize = tep_get_header_page_size(tep);
    sizes.subBufferSize = tep_get_sub_buffer_size(tep);
    tep_free(tep);
    return parsed;
}
