// kelfmt's command line: options (getopt_long, in any place among the files), then FILE...
#include "tools/kelfmt/kelfmt.h"

#include "tools/kelfmt/report.h"

#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

// The letters double as the short options in getopt_long's string. Codes from 256 on lie beyond
// any letter, so --since, --until, --trace-dat and --ftrace have a long form alone.
enum OptionCode {
    OPTION_HELP = 'h',
    OPTION_JSON = 'j',
    OPTION_KEEP_GOING = 'k',
    OPTION_STATS = 's',
    OPTION_EVENT = 'e',
    OPTION_PID = 'p',
    OPTION_SINCE = 256,
    OPTION_UNTIL,
    OPTION_TRACE_DAT,
    OPTION_FTRACE,
};

// With a null flag pointer getopt_long returns the entry's code; the all-zero entry ends the
// table.
const struct option LONG_OPTIONS[] = {{"help", no_argument, nullptr, OPTION_HELP},
                                      {"json", no_argument, nullptr, OPTION_JSON},
                                      {"keep-going", no_argument, nullptr, OPTION_KEEP_GOING},
                                      {"stats", no_argument, nullptr, OPTION_STATS},
                                      {"event", required_argument, nullptr, OPTION_EVENT},
                                      {"pid", required_argument, nullptr, OPTION_PID},
                                      {"since", required_argument, nullptr, OPTION_SINCE},
                                      {"until", required_argument, nullptr, OPTION_UNTIL},
                                      {"trace-dat", required_argument, nullptr, OPTION_TRACE_DAT},
                                      {"ftrace", no_argument, nullptr, OPTION_FTRACE},
                                      {nullptr, 0, nullptr, 0}};

// A process id: a decimal number that fits in 32 bits.
bool ParsePid(const char* text, uint32_t* pid)
{
    // Refuses an empty text, which the loop below would accept as 0.
    if (*text < '0' || *text > '9') {
        return false;
    }
    uint64_t value = 0;
    for (const char* at = text; *at != '\0'; at++) {
        if (*at < '0' || *at > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(*at - '0');
        // Tested after each digit, so value is at most 4294967295 before the next multiplication
        // and cannot overflow 64 bits. 4294967296 fails at its last digit, and *pid is then left
        // untouched.
        if (value > UINT32_MAX) {
            return false;
        }
    }
    *pid = static_cast<uint32_t>(value);
    return true;
}

// The names events are shown and filtered by.
bool IsEventName(const char* name)
{
    static const char* const names[] = {"user", "generated", "kernel", "loss"};
    for (const char* known : names) {
        if (strcmp(name, known) == 0) {
            return true;
        }
    }
    return false;
}

// Stores one option and returns 0, or returns what ReportUsage gives for a bad value. value is
// null for options without an argument, so only the cases declared required_argument may read it.
// Repeated --event and --pid add up; for --trace-dat, --since and --until the last one wins.
int TakeOption(int code, const char* value, KelfmtOptions& options)
{
    switch (code) {
    case OPTION_HELP:
        options.help = true;
        break;
    case OPTION_JSON:
        options.json = true;
        break;
    case OPTION_KEEP_GOING:
        options.keepGoing = true;
        break;
    case OPTION_STATS:
        options.stats = true;
        break;
    case OPTION_EVENT:
        // "--event=" reaches this point as an empty value and gets a message of its own.
        if (value[0] == '\0') {
            return ReportUsage("--event needs a name");
        }
        if (!IsEventName(value)) {
            return ReportUsage("--event must be user, generated, kernel or loss: '%s'", value);
        }
        options.eventNames.push_back(value);
        break;
    case OPTION_PID: {
        uint32_t pid = 0;
        if (!ParsePid(value, &pid)) {
            return ReportUsage("--pid must be a process id (0 ... 4294967295): '%s'", value);
        }
        options.pids.push_back(pid);
        break;
    }
    case OPTION_TRACE_DAT:
        if (value[0] == '\0') {
            return ReportUsage("--trace-dat needs a file name");
        }
        options.traceDatPath = value;
        break;
    case OPTION_FTRACE:
        options.ftrace = true;
        break;
    case OPTION_SINCE:
    case OPTION_UNTIL: {
        // One case serves both ends of the range: code picks the field, the flag and the name in
        // the message.
        bool since = code == OPTION_SINCE;
        if (!ParseTimeArgument(value, since ? &options.sinceNs : &options.untilNs)) {
            return ReportUsage("--%s must be a time such as '2026-12-22 15:49:27.5' or "
                               "seconds since 1970: '%s'",
                               since ? "since" : "until", value);
        }
        (since ? options.sinceGiven : options.untilGiven) = true;
        break;
    }
    }
    return 0;
}

} // namespace

int ParseKelfmtOptions(int argc, char** argv, KelfmtOptions& options)
{
    options = KelfmtOptions{false, false, false, false, {}, {}, false, 0, false, 0, {}};
    // ":" lets a missing value be told apart from an unknown option.
    opterr = 0;
    // optind is getopt's global; 1 starts the scan just after the program name.
    optind = 1;
    int code;
    while ((code = getopt_long(argc, argv, ":hjkse:p:", LONG_OPTIONS, nullptr)) != -1) {
        if (code == '?') {
            // optopt holds an unknown letter but is 0 for an unknown long option; then the word
            // just scanned, argv[optind - 1], is shown whole.
            if (optopt != 0) {
                return ReportUsage("invalid option '-%c'", optopt);
            }
            return ReportUsage("invalid option '%s'", argv[optind - 1]);
        }
        // Comes only when the option ends the command line: in "--pid --json" the second word is
        // taken as the value, and ParsePid refuses it.
        if (code == ':') {
            return ReportUsage("option '%s' needs a value", argv[optind - 1]);
        }
        int rc = TakeOption(code, optarg, options);
        if (rc != 0) {
            return rc;
        }
    }
    // Help needs no FILE and skips the checks of combinations, but it is tested after the loop, so
    // a bad option beside --help is still an error.
    if (options.help) {
        return 0;
    }
    // getopt_long has moved the words that are not options behind the others, so the files run
    // from optind to the end.
    for (int i = optind; i < argc; i++) {
        options.files.push_back(argv[i]);
    }
    if (options.files.empty()) {
        return ReportUsage("no FILE given");
    }
    // The file takes the kernel's pages whole: no event of them can be left out or shown.
    if (!options.traceDatPath.empty() &&
        (options.json || !options.eventNames.empty() || !options.pids.empty() ||
         options.sinceGiven || options.untilGiven)) {
        return ReportUsage("--trace-dat writes whole kernel pages: --json, --event, --pid, "
                           "--since and --until do not go with it");
    }
    // The kernel's layout holds its events alone, each shown by its own pid and time.
    if (options.ftrace &&
        (options.json || !options.traceDatPath.empty() || !options.eventNames.empty())) {
        return ReportUsage("--ftrace shows the kernel's events alone in its own layout: "
                           "--json, --trace-dat and --event do not go with it");
    }
    // Both flags are needed, as a time not given is 0 and --since alone would seem to lie after
    // it. Equal times pass.
    if (options.sinceGiven && options.untilGiven && options.sinceNs > options.untilNs) {
        return ReportUsage("--since lies after --until");
    }
    return 0;
}
