// keltrace's command line: the command first, then its options (getopt_long), then its words.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/numbers.h"
#include "tools/keltrace/report.h"
#include "tracefacility/facility.h"
#include "tracefile/record.h"
#include "tracefile/stda.h"

#include <cstring>
#include <getopt.h>

namespace {

enum OptionCode {
    OPTION_HELP = 'h',
    OPTION_EVENT = 'e',
    OPTION_SIZE = 256,
    OPTION_GROUP,
    OPTION_JSON,
    OPTION_MAJOR,
    OPTION_MINOR,
    OPTION_RATE,
    OPTION_COUNT,
    OPTION_SECONDS,
    OPTION_BLOCKS,
    OPTION_FLUSH_MS,
};

constexpr uint64_t MAX_RATE = 1000000000;        // one event per nanosecond
constexpr uint64_t MAX_SECONDS = 4294967295u;     // keeps the nanoseconds within 64 bits

const struct option ON_OPTIONS[] = {{"size", required_argument, nullptr, OPTION_SIZE},
                                    {"blocks", required_argument, nullptr, OPTION_BLOCKS},
                                    {"flush-ms", required_argument, nullptr, OPTION_FLUSH_MS},
                                    {"group", required_argument, nullptr, OPTION_GROUP},
                                    {"help", no_argument, nullptr, OPTION_HELP},
                                    {nullptr, 0, nullptr, 0}};
const struct option STATUS_OPTIONS[] = {{"json", no_argument, nullptr, OPTION_JSON},
                                        {"help", no_argument, nullptr, OPTION_HELP},
                                        {nullptr, 0, nullptr, 0}};
const struct option EMIT_OPTIONS[] = {{"major", required_argument, nullptr, OPTION_MAJOR},
                                      {"minor", required_argument, nullptr, OPTION_MINOR},
                                      {"help", no_argument, nullptr, OPTION_HELP},
                                      {nullptr, 0, nullptr, 0}};
const struct option GENERATE_OPTIONS[] = {
    {"rate", required_argument, nullptr, OPTION_RATE},
    {"size", required_argument, nullptr, OPTION_SIZE},
    {"count", required_argument, nullptr, OPTION_COUNT},
    {"seconds", required_argument, nullptr, OPTION_SECONDS},
    {"help", no_argument, nullptr, OPTION_HELP},
    {nullptr, 0, nullptr, 0}};
const struct option KERNEL_OPTIONS[] = {{"event", required_argument, nullptr, OPTION_EVENT},
                                        {"seconds", required_argument, nullptr, OPTION_SECONDS},
                                        {"help", no_argument, nullptr, OPTION_HELP},
                                        {nullptr, 0, nullptr, 0}};
const struct option NO_OPTIONS[] = {{"help", no_argument, nullptr, OPTION_HELP},
                                    {nullptr, 0, nullptr, 0}};

// What the command line said so far, beyond the options record.
struct ParseState {
    bool helpRequested;
    bool rateGiven;
    bool sizeGiven;
    bool secondsGiven;
};

bool FindCommand(const char* name, KeltraceCommand* command, const struct option** options)
{
    if (strcmp(name, "on") == 0) {
        *command = COMMAND_ON;
        *options = ON_OPTIONS;
    } else if (strcmp(name, "off") == 0) {
        *command = COMMAND_OFF;
        *options = NO_OPTIONS;
    } else if (strcmp(name, "status") == 0) {
        *command = COMMAND_STATUS;
        *options = STATUS_OPTIONS;
    } else if (strcmp(name, "emit") == 0) {
        *command = COMMAND_EMIT;
        *options = EMIT_OPTIONS;
    } else if (strcmp(name, "generate") == 0) {
        *command = COMMAND_GENERATE;
        *options = GENERATE_OPTIONS;
    } else if (strcmp(name, "kernel") == 0) {
        *command = COMMAND_KERNEL;
        *options = KERNEL_OPTIONS;
    } else {
        return false;
    }
    return true;
}

// Reads a number option's value into *value.
int ReadNumberOption(const char* name, const char* text, uint64_t minimum, uint64_t maximum,
                     uint64_t* value)
{
    if (!ParseNumber(text, maximum, value) || *value < minimum) {
        return ReportUsage("--%s must be a number from %llu to %llu: '%s'", name,
                           static_cast<unsigned long long>(minimum),
                           static_cast<unsigned long long>(maximum), text);
    }
    return 0;
}

// True for SYSTEM or SYSTEM:EVENT, each name non-empty and without '/' (names are directories
// of tracefs).
bool IsKernelEventName(const char* text)
{
    const char* colon = strchr(text, ':');
    size_t systemLength = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    if (systemLength == 0 || strchr(text, '/') != nullptr) {
        return false;
    }
    return colon == nullptr || (colon[1] != '\0' && strchr(colon + 1, ':') == nullptr);
}

// Takes one option of the command in options.command.
int TakeOption(int code, const char* value, KeltraceOptions& options, ParseState& state)
{
    uint64_t number = 0;
    int rc = 0;
    switch (code) {
    case OPTION_HELP:
        state.helpRequested = true;
        break;
    case OPTION_SIZE:
        if (options.command == COMMAND_ON) {
            rc = ReadNumberOption("size", value, FACILITY_MIN_STDA_SIZE, STDA_MAX_SIZE, &number);
            options.stdaSize = static_cast<uint32_t>(number);
        } else {
            rc = ReadNumberOption("size", value, 0, TRACE_RECORD_MAX_PAYLOAD, &number);
            options.payloadSize = static_cast<uint32_t>(number);
            state.sizeGiven = true;
        }
        break;
    case OPTION_BLOCKS:
        rc = ReadNumberOption("blocks", value, FACILITY_MIN_BLOCK_COUNT, FACILITY_MAX_BLOCK_COUNT,
                              &number);
        options.blockCount = static_cast<uint32_t>(number);
        break;
    case OPTION_FLUSH_MS:
        rc = ReadNumberOption("flush-ms", value, FACILITY_MIN_FLUSH_MS, FACILITY_MAX_FLUSH_MS,
                              &number);
        options.flushPeriodMs = static_cast<uint32_t>(number);
        break;
    case OPTION_GROUP:
        options.groupName = value;
        break;
    case OPTION_JSON:
        options.json = true;
        break;
    case OPTION_MAJOR:
    case OPTION_MINOR:
        rc = ReadNumberOption(code == OPTION_MAJOR ? "major" : "minor", value, 0, 0xFFFF,
                              &number);
        (code == OPTION_MAJOR ? options.major : options.minor) = static_cast<uint16_t>(number);
        break;
    case OPTION_RATE:
        rc = ReadNumberOption("rate", value, 0, MAX_RATE, &options.rate);
        state.rateGiven = true;
        break;
    case OPTION_COUNT:
        rc = ReadNumberOption("count", value, 0, UINT64_MAX, &options.count);
        options.counted = true;
        break;
    case OPTION_SECONDS:
        if (!ParseSeconds(value, MAX_SECONDS, &options.durationNs)) {
            rc = ReportUsage("--seconds must be a number of seconds such as 10 or 0.5: '%s'",
                             value);
        }
        state.secondsGiven = true;
        options.timed = true;
        break;
    case OPTION_EVENT:
        if (!IsKernelEventName(value)) {
            rc = ReportUsage("-e needs SYSTEM:EVENT or SYSTEM, such as sched:sched_switch: '%s'",
                             value);
        }
        options.kernelEvents.push_back(value);
        break;
    }
    return rc;
}

// Checks what the command needs once all options are read; words[0 ... wordCount - 1] are the
// arguments behind the options.
int CheckCommand(char** words, int wordCount, KeltraceOptions& options, const ParseState& state)
{
    if (state.helpRequested) {
        options.command = COMMAND_HELP;
        return 0;
    }
    if (options.command == COMMAND_EMIT) {
        if (wordCount == 0) {
            return ReportUsage("emit needs the text of the event");
        }
        for (int i = 0; i < wordCount; i++) {
            if (i > 0) {
                options.text += ' ';
            }
            options.text += words[i];
        }
        if (options.text.size() > TRACE_RECORD_MAX_PAYLOAD) {
            return ReportUsage("the text of an event is at most %zu bytes, not %zu",
                               TRACE_RECORD_MAX_PAYLOAD, options.text.size());
        }
        return 0;
    }
    if (wordCount > 0) {
        return ReportUsage("unexpected argument '%s'", words[0]);
    }
    if (options.command == COMMAND_GENERATE) {
        if (!state.rateGiven || !state.sizeGiven) {
            return ReportUsage("generate needs --rate and --size");
        }
        if (options.counted == state.secondsGiven) {
            return ReportUsage("generate needs either --count or --seconds");
        }
    }
    if (options.command == COMMAND_KERNEL && options.kernelEvents.empty()) {
        return ReportUsage("kernel needs at least one -e SYSTEM:EVENT");
    }
    return 0;
}

} // namespace

int ParseKeltraceOptions(int argc, char** argv, KeltraceOptions& options)
{
    options = KeltraceOptions{COMMAND_HELP, FACILITY_DEFAULT_STDA_SIZE,
                              FACILITY_DEFAULT_BLOCK_COUNT, FACILITY_DEFAULT_FLUSH_MS,
                              nullptr, false, 0, 0, std::string(), 0, 0, false, 0, 0, false, {}};
    if (argc < 2) {
        return ReportUsage("missing command");
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        return 0;
    }
    const struct option* table = nullptr;
    if (!FindCommand(argv[1], &options.command, &table)) {
        return ReportUsage("unknown command '%s'", argv[1]);
    }
    // The command's options follow its name; they end at the first other word ("+"), so that
    // event text may hold words that begin with a dash. ":" lets a missing value be told apart.
    int count = argc - 1;
    char** arguments = argv + 1;
    ParseState state{false, false, false, false};
    opterr = 0;
    optind = 1;
    int code;
    const char* shortOptions = options.command == COMMAND_KERNEL ? "+:he:" : "+:h";
    while ((code = getopt_long(count, arguments, shortOptions, table, nullptr)) != -1) {
        if (code == '?') {
            if (optopt > 0 && optopt < OPTION_SIZE) {
                return ReportUsage("invalid option '-%c' for %s", optopt, argv[1]);
            }
            return ReportUsage("invalid option '%s' for %s", arguments[optind - 1], argv[1]);
        }
        if (code == ':') {
            return ReportUsage("option '%s' needs a value", arguments[optind - 1]);
        }
        int rc = TakeOption(code, optarg, options, state);
        if (rc != 0) {
            return rc;
        }
    }
    return CheckCommand(arguments + optind, count - optind, options, state);
}
