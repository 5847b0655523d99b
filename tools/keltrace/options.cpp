// keltrace's command line: the command first, then its options (getopt_long), then its words.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/kernelfilterplan.h"
#include "tools/keltrace/numbers.h"
#include "tools/keltrace/report.h"
#include "tracefacility/facility.h"
#include "tracefile/record.h"
#include "tracefile/stda.h"

#include <cstring>
#include <getopt.h>

namespace {

// An option with a short form has its letter as the code, so getopt_long returns the same value
// for -e and --event. Options with a long form only start at 256, above any character. OPTION_SIZE
// has to stay the lowest of them, because ParseKeltraceOptions compares optopt with it to
// recognise a letter.
enum OptionCode {
    OPTION_HELP = 'h',
    OPTION_EVENT = 'e',
    OPTION_FILTER = 'f',
    OPTION_PID = 'P',
    OPTION_BUFFER_KB = 'b',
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
    OPTION_FOLLOW_FORKS,
    OPTION_ALL_PROCESSES,
    OPTION_FORMAT,
};

constexpr uint64_t MAX_RATE = 1000000000;        // one event per nanosecond
// 4294967295 seconds and 999999999 ns make just under 4.3e18, which fits even a signed 64-bit
// number.
constexpr uint64_t MAX_SECONDS = 4294967295u;     // keeps the nanoseconds within 64 bits
constexpr uint64_t MAX_PID = 4194304;             // the kernel's largest pid_max
// A CPU's ring buffer: from the kernel's smallest (it rounds up to whole pages) to 1 GB, which
// times the CPUs of a large machine is already more than it has.
constexpr uint64_t MIN_BUFFER_KB = 1;
constexpr uint64_t MAX_BUFFER_KB = 1048576;

// Each command has its own table, so getopt_long itself refuses an option that belongs to another
// command. A code may stand in several tables, and TakeOption then looks at options.command where
// the meaning differs. The entry of zeros ends a table.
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
const struct option KERNEL_OPTIONS[] = {
    {"event", required_argument, nullptr, OPTION_EVENT},
    {"filter", required_argument, nullptr, OPTION_FILTER},
    {"pid", required_argument, nullptr, OPTION_PID},
    {"follow-forks", no_argument, nullptr, OPTION_FOLLOW_FORKS},
    {"all-processes", no_argument, nullptr, OPTION_ALL_PROCESSES},
    {"buffer-kb", required_argument, nullptr, OPTION_BUFFER_KB},
    {"seconds", required_argument, nullptr, OPTION_SECONDS},
    {"help", no_argument, nullptr, OPTION_HELP},
    {nullptr, 0, nullptr, 0}};
const struct option LIST_OPTIONS[] = {{"event", required_argument, nullptr, OPTION_EVENT},
                                      {"format", required_argument, nullptr, OPTION_FORMAT},
                                      {"help", no_argument, nullptr, OPTION_HELP},
                                      {nullptr, 0, nullptr, 0}};
// For a command that takes nothing but --help, so that its parsing needs no special path.
const struct option NO_OPTIONS[] = {{"help", no_argument, nullptr, OPTION_HELP},
                                    {nullptr, 0, nullptr, 0}};

// What the command line said so far, beyond the options record.
struct ParseState {
    bool helpRequested;
    // Zero is a legal rate and a legal payload size, so the values alone cannot show whether the
    // options were given; CheckCommand relies on these flags.
    bool rateGiven;
    bool sizeGiven;
    bool secondsGiven;
};

// Sets both outputs or, for an unknown name, neither. A new command needs a branch here with its
// table, and a short option string in ParseKeltraceOptions if it takes letters besides -h.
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
    } else if (strcmp(name, "list") == 0) {
        *command = COMMAND_LIST;
        *options = LIST_OPTIONS;
    } else {
        return false;
    }
    return true;
}

// Reads a number option's value into *value.
int ReadNumberOption(const char* name, const char* text, uint64_t minimum, uint64_t maximum,
                     uint64_t* value)
{
    // The order matters: *value is compared with the minimum only once ParseNumber has succeeded
    // and stored it. The upper limit is enforced while the digits are read.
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
    // Judges the form only, not whether the kernel has such an event. "sched" and
    // "sched:sched_switch" pass; ":x", "sched:", "a:b:c" and "a/b" do not.
    const char* colon = strchr(text, ':');
    size_t systemLength = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    if (systemLength == 0 || strchr(text, '/') != nullptr) {
        return false;
    }
    return colon == nullptr || (colon[1] != '\0' && strchr(colon + 1, ':') == nullptr);
}

// list -e: a glob on SYSTEM:EVENT or EVENT.
int TakeListPattern(const char* value, KeltraceOptions& options)
{
    if (options.listPattern != nullptr) {
        return ReportUsage("list takes one -e PATTERN");
    }
    if (value[0] == '\0') {
        return ReportUsage("-e needs a pattern such as 'sched:*' or sched_switch");
    }
    // Keeps the pointer into the argument list, so the arguments must outlive the options.
    options.listPattern = value;
    return 0;
}

// -f: the filter of the -e before it.
int TakeFilter(const char* value, KeltraceOptions& options)
{
    // kernelEvents and kernelFilters grow together in TakeOption, one entry each per -e, so this
    // one test covers both back() calls below, and both refer to the same event.
    if (options.kernelEvents.empty()) {
        return ReportUsage("-f needs the -e of its event before it: -e SYSTEM:EVENT -f FILTER");
    }
    const std::string& event = options.kernelEvents.back();
    std::string& filter = options.kernelFilters.back();
    // An empty string stands for no filter yet. The same event given by two -e options has two
    // entries, and each can take its own -f.
    if (!filter.empty()) {
        return ReportUsage("-e %s has a filter already; join the two in one -f with && or ||",
                           event.c_str());
    }
    const char* problem = KernelFilterTextProblem(value);
    if (problem != nullptr) {
        return ReportUsage("the -f of %s %s", event.c_str(), problem);
    }
    filter = value;
    return 0;
}

// Takes one option of the command in options.command.
int TakeOption(int code, const char* value, KeltraceOptions& options, ParseState& state)
{
    // The cases below store number even when reading it failed. That does no harm as long as the
    // caller gives up on the first nonzero rc, as ParseKeltraceOptions does.
    uint64_t number = 0;
    int rc = 0;
    switch (code) {
    case OPTION_HELP:
        state.helpRequested = true;
        break;
    case OPTION_SIZE:
        // Only the tables of on and generate hold --size: for on it is the size of the STDA,
        // otherwise the payload of each generated record, where 0 is allowed.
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
        // The upper limit 0xFFFF makes the cast to 16 bits below lossless.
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
        // Noted apart from the value, since --count 0 is accepted and would look like no count at
        // all.
        options.counted = true;
        break;
    case OPTION_SECONDS:
        if (!ParseSeconds(value, MAX_SECONDS, &options.durationNs)) {
            rc = ReportUsage("--seconds must be a number of seconds such as 10 or 0.5: '%s'",
                             value);
        }
        // state.secondsGiven serves the check of generate in CheckCommand, while options.timed
        // goes on to the command. Both are needed beside durationNs, because 0 seconds is
        // accepted.
        state.secondsGiven = true;
        options.timed = true;
        break;
    case OPTION_EVENT:
        // For list the value is a glob, which may lack the SYSTEM:EVENT form, so it must not reach
        // the name check below.
        if (options.command == COMMAND_LIST) {
            rc = TakeListPattern(value, options);
            break;
        }
        if (!IsKernelEventName(value)) {
            rc = ReportUsage("-e needs SYSTEM:EVENT or SYSTEM, such as sched:sched_switch: '%s'",
                             value);
        }
        // Both vectors get an entry at once, the filter an empty one. TakeFilter depends on their
        // equal length to pair a later -f with this event.
        options.kernelEvents.push_back(value);
        options.kernelFilters.push_back(std::string());
        break;
    case OPTION_FILTER:
        rc = TakeFilter(value, options);
        break;
    case OPTION_PID:
        // ParseNumber knows no lower limit, so 0 is refused here. MAX_PID lies well within
        // int32_t, which makes the cast below lossless.
        if (!ParseNumber(value, MAX_PID, &number) || number == 0) {
            rc = ReportUsage("-P needs a process id from 1 to %llu: '%s'",
                             static_cast<unsigned long long>(MAX_PID), value);
        }
        options.kernelPids.push_back(static_cast<int32_t>(number));
        break;
    case OPTION_FOLLOW_FORKS:
        options.followForks = true;
        break;
    case OPTION_ALL_PROCESSES:
        options.allProcesses = true;
        break;
    case OPTION_BUFFER_KB:
        if (!ParseNumber(value, MAX_BUFFER_KB, &number) || number < MIN_BUFFER_KB) {
            rc = ReportUsage("-b needs the KB of each CPU's ring buffer, from %llu to %llu: '%s'",
                             static_cast<unsigned long long>(MIN_BUFFER_KB),
                             static_cast<unsigned long long>(MAX_BUFFER_KB), value);
        }
        options.bufferKb = static_cast<uint32_t>(number);
        break;
    case OPTION_FORMAT:
        // IsKernelEventName lets a name without a colon through, so "sched" is accepted here;
        // whether it stands for one event is settled later against the catalog, in
        // PrintEventFormat.
        if (options.formatEvent != nullptr) {
            rc = ReportUsage("list takes one --format");
        } else if (!IsKernelEventName(value)) {
            rc = ReportUsage("--format needs SYSTEM:EVENT, such as sched:sched_switch: '%s'",
                             value);
        }
        options.formatEvent = value;
        break;
    }
    return rc;
}

// Checks the options of keltrace kernel that depend on each other, and the command behind --.
int CheckKernelCommand(char** words, int wordCount, bool separated, KeltraceOptions& options)
{
    if (options.kernelEvents.empty()) {
        return ReportUsage("kernel needs at least one -e SYSTEM:EVENT");
    }
    // Option reading ends at the first plain word even without --, so a stray word would otherwise
    // pass for the command. "kernel -e sched ls" is refused, while "kernel -e sched -- ls -l"
    // traces ls with its own -l.
    if (wordCount > 0 && !separated) {
        return ReportUsage("unexpected argument '%s'; a command to trace goes behind --",
                           words[0]);
    }
    if (separated && wordCount == 0) {
        return ReportUsage("-- needs the command to trace");
    }
    for (int i = 0; i < wordCount; i++) {
        options.commandWords.push_back(words[i]);
    }
    bool commanded = wordCount > 0;
    // This has to follow the checks of the words above: from here on, a nonzero wordCount means a
    // command that stood behind --.
    if (options.allProcesses && !commanded) {
        return ReportUsage("--all-processes needs a command to trace, behind --");
    }
    if (options.allProcesses && (!options.kernelPids.empty() || options.followForks)) {
        return ReportUsage("--all-processes takes neither -P nor --follow-forks");
    }
    // Following forks needs a process to start from, which is either one named by -P or the
    // command itself.
    if (options.followForks && options.kernelPids.empty() && !commanded) {
        return ReportUsage("--follow-forks needs -P or a command to trace");
    }
    return 0;
}

// Checks what the command needs once all options are read; words[0 ... wordCount - 1] are the
// arguments behind the options, and `separated` tells whether -- came before them.
int CheckCommand(char** words, int wordCount, bool separated, KeltraceOptions& options,
                 const ParseState& state)
{
    // Help comes before every other check, so "generate --help" works without --rate and --size.
    // An option that is invalid in itself still fails, because it ends the parsing before this
    // point.
    if (state.helpRequested) {
        options.command = COMMAND_HELP;
        return 0;
    }
    if (options.command == COMMAND_KERNEL) {
        return CheckKernelCommand(words, wordCount, separated, options);
    }
    if (options.command == COMMAND_EMIT) {
        if (wordCount == 0) {
            return ReportUsage("emit needs the text of the event");
        }
        // The words are joined with one blank each, so "emit disk full" records the 9 bytes "disk
        // full". Blanks the shell removed between words do not come back. A -- before the words is
        // no part of the text, which allows a text that begins with a dash: "emit -- -x" gives
        // "-x".
        for (int i = 0; i < wordCount; i++) {
            if (i > 0) {
                options.text += ' ';
            }
            options.text += words[i];
        }
        // Measured after joining, since the blanks put between the words count too.
        if (options.text.size() > TRACE_RECORD_MAX_PAYLOAD) {
            return ReportUsage("the text of an event is at most %zu bytes, not %zu",
                               TRACE_RECORD_MAX_PAYLOAD, options.text.size());
        }
        return 0;
    }
    // The commands that get this far take options only.
    if (wordCount > 0) {
        return ReportUsage("unexpected argument '%s'", words[0]);
    }
    if (options.command == COMMAND_GENERATE) {
        if (!state.rateGiven || !state.sizeGiven) {
            return ReportUsage("generate needs --rate and --size");
        }
        // Equal flags mean that both or neither were given; exactly one of the two must set the
        // end of the run.
        if (options.counted == state.secondsGiven) {
            return ReportUsage("generate needs either --count or --seconds");
        }
    }
    if (options.command == COMMAND_LIST && options.listPattern != nullptr &&
        options.formatEvent != nullptr) {
        return ReportUsage("list takes either -e or --format");
    }
    return 0;
}

} // namespace

int ParseKeltraceOptions(int argc, char** argv, KeltraceOptions& options)
{
    options = KeltraceOptions{};
    // Set before anything can return, so that leaving early with 0, as for a first word --help,
    // makes main print the help. FindCommand replaces it once a command is known.
    options.command = COMMAND_HELP;
    options.stdaSize = FACILITY_DEFAULT_STDA_SIZE;
    options.blockCount = FACILITY_DEFAULT_BLOCK_COUNT;
    options.flushPeriodMs = FACILITY_DEFAULT_FLUSH_MS;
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
    // getopt_long skips element 0 as the program's name. Shifting by one puts the command's name
    // there, and the scan begins at the first word behind it.
    char** arguments = argv + 1;
    ParseState state{false, false, false, false};
    // Silences getopt_long's own messages, as the loop below reports each error itself through
    // ReportUsage.
    opterr = 0;
    optind = 1;
    // A colon behind a letter means that it takes a value, and this must agree with the command's
    // table: -e needs one here just as --event does there. A letter missing here is refused even
    // if its long form is in the table.
    const char* shortOptions = options.command == COMMAND_KERNEL ? "+:he:f:P:b:"
                               : options.command == COMMAND_LIST ? "+:he:"
                                                                 : "+:h";
    // Where the call that ended the options began: it took "--" when that is the word there.
    int lastStart = optind;
    while (true) {
        // Saved before every call, because getopt_long moves optind past a -- that ends the
        // options and returns -1 just as it does at a plain word.
        lastStart = optind;
        int code = getopt_long(count, arguments, shortOptions, table, nullptr);
        if (code == -1) {
            break;
        }
        if (code == '?') {
            // For an unknown letter optopt holds that letter, and naming it is more exact than the
            // word: in a cluster such as -hx, optind may not have moved past the word yet. For an
            // unknown long option optopt is 0, and for one like --json=x, which takes no value, it
            // is a code from 256 up, so both are reported by the word itself.
            if (optopt > 0 && optopt < OPTION_SIZE) {
                return ReportUsage("invalid option '-%c' for %s", optopt, argv[1]);
            }
            return ReportUsage("invalid option '%s' for %s", arguments[optind - 1], argv[1]);
        }
        // A value can only be missing at the end of the arguments, so the word before optind is
        // the option that lacks it.
        if (code == ':') {
            return ReportUsage("option '%s' needs a value", arguments[optind - 1]);
        }
        // optarg is null for options without a value; their cases in TakeOption do not touch it.
        int rc = TakeOption(code, optarg, options, state);
        if (rc != 0) {
            return rc;
        }
    }
    // In "kernel -e sched -- ls" the words are numbered from kernel = 0, so the last call begins
    // at 3 and leaves optind at 4: one word was taken, and it is --. Without the --, optind stays
    // where the call began and the result is false. A -- that served as an option's value was
    // consumed by an earlier call and does not count. The test against count keeps the index
    // within the arguments.
    bool separated = optind == lastStart + 1 && lastStart < count &&
                     strcmp(arguments[lastStart], "--") == 0;
    // optind now stands at the first word that is no option, behind the -- if there was one.
    return CheckCommand(arguments + optind, count - optind, separated, options, state);
}
