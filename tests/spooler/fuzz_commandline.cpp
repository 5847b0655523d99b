// libFuzzer target: any bytes as kelvard's command line. The bytes are split into words at NUL
// and newline, and the words go through the program's own start-up, up to the choice of the
// run mode. Nothing may crash, a chosen mode must agree with the options it came from, and a
// run that ends at start-up with 0 must have been asked for the help text or the version.
#include "spooler/kelvard.h"
#include "spooler/options.h"
#include "tests/support/fuzzcommandline.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

constexpr size_t MAX_WORDS = 64;

static void Fail(const char* what)
{
    fprintf(stderr, "command line fuzz: %s\n", what);
    abort();
}

// The banner, help and messages go to /dev/null: they are the same lines on every input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    int sink = open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        close(sink);
    }
    return 0;
}

// The options of a mode that was chosen, as the modes rely on them.
static void CheckChosenMode(const SpoolOptions& options, RunMode mode)
{
    if (options.fileCount < 0 || options.fileCount > MAX_FILE_COUNT) {
        Fail("file count out of range");
    }
    if (options.targetPercent < 1 || options.targetPercent > 100) {
        Fail("target percentage out of range");
    }
    if (options.intervalMs == 0) {
        Fail("interval of zero");
    }
    if (options.pathGiven != (options.path != nullptr)) {
        Fail("path and pathGiven disagree");
    }
    if (options.fileBufferBytes != 0 &&
        (options.fileBufferBytes < MIN_FILE_BUFFER_KBYTES * 1024 ||
         options.fileBufferBytes > static_cast<ULONG>(MAX_FILE_BUFFER_KBYTES) * 1024)) {
        Fail("file buffer size out of range");
    }
    if (options.writeThrough && !options.preallocate) {
        Fail("write-through without pre-allocation");
    }
    switch (mode) {
    case RUN_COMBINING:
        if (!options.combine || options.asyncMode || options.syncMode) {
            Fail("combining chosen with spooling options");
        }
        break;
    case RUN_ASYNCHRONOUS_SPOOLING:
        if (options.combine || !options.asyncMode || options.syncMode || options.pathGiven) {
            Fail("asynchronous spooling chosen against the options");
        }
        break;
    case RUN_SYNCHRONOUS_SPOOLING:
        if (options.combine || options.asyncMode || !options.syncMode || options.pathGiven ||
            options.fileBufferBytes == 0) {
            Fail("synchronous spooling chosen against the options");
        }
        break;
    default:
        Fail("no run mode");
    }
}

// True when a word asks for the help text or the version, as the command line reads them:
// whole words --help, -h and --version, or any word beginning with /?, in either case.
static bool AsksForHelpOrVersion(int argc, char* const* argv)
{
    for (int index = 1; index < argc; index++) {
        const char* word = argv[index];
        if (strcasecmp(word, "--help") == 0 || strcasecmp(word, "-h") == 0 ||
            strcasecmp(word, "--version") == 0 || (word[0] == '/' && word[1] == '?')) {
            return true;
        }
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char program[] = "kelvard";
    FuzzCommandLine line;
    SplitFuzzCommandLine(data, size, program, MAX_WORDS, line);
    std::vector<char>& text = line.text;
    std::vector<char*>& argv = line.argv;
    int argc = line.argc;

    SpoolOptions options;
    // Left as combining, so that a mode not stored shows as combining without /C.
    RunMode mode = RUN_COMBINING;
    ULONG exitCode = 0xFFFFFFFF;
    if (!StartKelvard(argc, argv.data(), options, &mode, &exitCode)) {
        if (exitCode == 0) {
            if (argc > 1 && !AsksForHelpOrVersion(argc, argv.data())) {
                Fail("start-up ended with 0 without help, version or an empty command line");
            }
        } else if (exitCode != EXIT_COMMAND_LINE_ERROR) {
            Fail("start-up ended with a code other than 0 and 8");
        }
        return 0;
    }
    if (options.path != nullptr &&
        (options.path < text.data() || options.path >= text.data() + text.size())) {
        Fail("path outside the command line");
    }
    CheckChosenMode(options, mode);
    return 0;
}
