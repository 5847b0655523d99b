/*
 * Turns the command line into a SpoolOptions record and one run mode. The defaults have to be set
 * first, because each argument changes only its own fields. Arguments are then applied from left
 * to right, so a later one can override an earlier one, and the first that is refused or asks for
 * help or the version ends the reading. ChooseRunMode comes last, since conflicts between options
 * can only be judged once all of them are known.
 */
#include "spooler/options.h"

#include "spooler/help.h"
#include "spooler/report.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Neither mode flag is set here, which lets ChooseRunMode tell a mode that was asked for from one
// it has to default.
void SetDefaultSpoolOptions(SpoolOptions& options)
{
    options.fileCount = 0;
    options.intervalMs = DEFAULT_INTERVAL_MS;
    options.targetPercent = DEFAULT_TARGET_PERCENT;
    options.minIntervalMs = MIN_INTERVAL_MS;
    options.maxIntervalMs = MAX_INTERVAL_MS;
    options.adaptive = true;
    options.adaptiveGiven = false;
    options.writeThrough = false;
    options.preallocate = false;
    options.verbose = true;
    options.syncMode = false;
    options.asyncMode = false;
    options.combine = false;
    options.pathGiven = false;
    options.path = nullptr;
    options.recycle = true;
    options.fileBufferBytes = 0;
}

// Ends the run with a command-line error: the message, a flush, exit code 8.
static bool RefuseArgument(const char* message, ULONG* exitCode)
{
    // Printed whatever options.verbose says, so /Q does not hide a refusal.
    PrintMessage(message);
    *exitCode = EXIT_COMMAND_LINE_ERROR;
    return false;
}

// Applies one upper-cased argument. Returns false when the run ends with *exitCode.
static bool ApplyArgument(char* argument, SpoolOptions& options, ULONG* exitCode)
{
    // What every Linux tool answers, taken only as these whole arguments (upper-cased by now):
    // help as /? gives it, and the version, which the banner has shown already.
    if (strcmp(argument, "--HELP") == 0 || strcmp(argument, "-H") == 0) {
        PrintHelp();
        *exitCode = 0;
        return false;
    }
    if (strcmp(argument, "--VERSION") == 0) {
        *exitCode = 0;
        return false;
    }
    size_t length = strlen(argument);
    // Only the first two characters decide: /QUIET is /Q and /?HELP is /?.
    char letter = (length >= 2 && argument[0] == '/') ? argument[1] : '\0';
    // For an argument shorter than two characters the value is never used: letter is then zero and
    // the default case takes it.
    const char* value = length >= 2 ? argument + 2 : argument;
    switch (letter) {
    case 'Q':
        options.verbose = false;
        return true;
    case 'F': {
        LONG count = ReadDecimal(value);
        // A bare /F has an empty value, which reads as 0 and is refused here, as are text without
        // digits and negative numbers.
        if (count <= 0) {
            return RefuseArgument("Invalid value specified for /F\n", exitCode);
        }
        options.fileCount = count > MAX_FILE_COUNT ? OUT_OF_RANGE_FILE_COUNT : count;
        return true;
    }
    case 'T': {
        // Fixed-time spooling applies only without /A. If /A came earlier, adaptive stays true; if
        // it comes later, its own case sets it again. Either order therefore makes the interval
        // the initial adaptive one.
        options.adaptive = options.adaptiveGiven;
        LONG interval = ReadDecimal(value);
        if (interval <= 0) {
            return RefuseArgument("Invalid value specified for /T\n", exitCode);
        }
        options.intervalMs = static_cast<ULONG>(interval);
        options.asyncMode = true;
        return true;
    }
    case 'A': {
        options.adaptive = true;
        options.adaptiveGiven = true;
        if (length == 2) {
            // Set again because an earlier /A may have changed it: /A50 followed by /A ends at 30.
            options.targetPercent = DEFAULT_TARGET_PERCENT;
        } else {
            LONG percent = ReadDecimal(value);
            if (percent <= 0) {
                return RefuseArgument("Invalid value specified for /A\n", exitCode);
            }
            // Clamped before the cast, so a large number cannot be cut to an unrelated 16-bit
            // value: /A70000 gives 100.
            options.targetPercent = static_cast<USHORT>(percent > 100 ? 100 : percent);
        }
        options.asyncMode = true;
        return true;
    }
    case 'B': {
        LONG kbytes = ReadDecimal(value);
        // A size that tiled memory can never hold is refused here, not after start-up.
        if (kbytes <= 0 || kbytes > MAX_FILE_BUFFER_KBYTES) {
            return RefuseArgument("Invalid value specified for /B\n", exitCode);
        }
        if (kbytes < MIN_FILE_BUFFER_KBYTES) {
            kbytes = MIN_FILE_BUFFER_KBYTES;
        }
        // The upper limit checked above keeps the product within 32 bits: 507712 * 1024 is
        // 519897088.
        options.fileBufferBytes = static_cast<ULONG>(kbytes) * 1024;
        options.syncMode = true;
        return true;
    }
    case 'W':
        options.writeThrough = true;
        options.preallocate = true;
        return true;
    case 'P':
        options.preallocate = true;
        return true;
    case 'N':
        options.recycle = false;
        return true;
    case 'C':
        if (length <= 2) {
            // /F and /C share fileCount, so a bare /C also clears a number that an earlier /F left
            // there.
            options.fileCount = 0;
        } else {
            // File names have three digits, so TRACEBUF.999 is the highest that can be named.
            LONG highest = ReadDecimal(value);
            if (highest <= 0 || highest > MAX_SPOOL_FILE_NUMBER) {
                return RefuseArgument("Invalid value specified for /C\n", exitCode);
            }
            options.fileCount = highest;
        }
        options.combine = true;
        return true;
    case 'D':
        if (length == 2) {
            return RefuseArgument("Directory path not specified with /D\n", exitCode);
        }
        // The path points into the argument text and is not copied, so argv must stay unchanged
        // while the options are in use.
        options.path = value;
        options.pathGiven = true;
        return true;
    case '?':
        PrintHelp();
        *exitCode = 0;
        return false;
    default:
        // An unknown letter or an argument without a slash does not end the run; the remaining
        // arguments are still read.
        printf("Invalid option: %s ignored.\n", argument);
        fflush(stdout);
        return true;
    }
}

bool ReadArguments(int argc, char* argv[], SpoolOptions& options, ULONG* exitCode)
{
    for (int index = 1; index < argc; index++) {
        char* argument = argv[index];
        // In place: the /D path and the "Invalid option" line show the upper-cased text.
        for (char* c = argument; *c != '\0'; c++) {
            *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
        }
        if (!ApplyArgument(argument, options, exitCode)) {
            return false;
        }
    }
    return true;
}

bool ChooseRunMode(SpoolOptions& options, RunMode* mode, ULONG* exitCode)
{
    // Tested first because /D is valid with /C but refused for spooling further down.
    if (options.combine) {
        if (options.asyncMode || options.syncMode) {
            return RefuseArgument("Incompatible options specifed with /C.\n", exitCode);
        }
        *mode = RUN_COMBINING;
        return true;
    }
    if (options.asyncMode && options.syncMode) {
        return RefuseArgument("Incompatible spooling options specifed.\n", exitCode);
    }
    // With only /Q or /F5, for example, no mode was asked for and the run becomes asynchronous.
    // This has to precede the choice below, which tests asyncMode alone.
    if (!options.asyncMode && !options.syncMode) {
        options.asyncMode = true;
    }
    if (options.pathGiven) {
        return RefuseArgument("Path specification is invalid with spooling options.\n",
                              exitCode);
    }
    *mode = options.asyncMode ? RUN_ASYNCHRONOUS_SPOOLING : RUN_SYNCHRONOUS_SPOOLING;
    return true;
}
