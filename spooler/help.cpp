/*
 * Prints the two fixed texts of the spooler on standard output. StartKelvard prints the banner on
 * each run, before any argument is read, and the help text follows it when there are no arguments
 * or when an argument asks for help. Neither function changes state or decides the exit code; the
 * callers do that.
 */
#include "spooler/help.h"

#include "spooler/version.h"

#include <cstdio>

void PrintBanner()
{
    // KELVARD_VERSION is joined to its neighbours at compile time, so it has to be a string
    // literal. It also becomes part of the format, where a percent sign would start a conversion.
    printf("TRACE Spooler. Version: " KELVARD_VERSION "\n\n");
    fflush(stdout);
}

// The lines are kept exactly as users have always seen them, spelling and the blanks at the
// ends of two lines included.
void PrintHelp()
{
    // These lines describe what ApplyArgument and ChooseRunMode do, so a changed default, limit or
    // letter there needs the matching line changed here.
    printf("KELVARD [/?] [/Fn] [/Tm] [/Ax] [/Bs] [/Q] [/W] [/P] [/N] [/Cn] [/Dp]\n\n");
    printf("Options:\n\n");
    printf("    /Ax Specifies the target percentage trace buffer usage (x)\n");
    printf("        for adaptive spooling.\n");
    // The text is a printf format, so the doubled percent sign prints as one: "30(%)".
    printf("        Default: 30(%%). This is the default spooling method.\n");
    printf("    /Fn Specifies the number of spooled trace buffer files (n).\n");
    printf("        Default: 10 in asynchronous spooling mode, 2 in synchronous mode.\n");
    printf("    /Tm Specifies fixed time trace buffer spooling, in mili-seconds (m),\n");
    printf("        or if specified with /A the initial sleep time.\n");
    printf("        Default: Adaptive spooling - /A option + initial sleep time 2000ms.\n");
    printf("    /Bs Specifies the consolidated trace buffer file size (s) in K-bytes for\n");
    printf("        use in synchronous spooling mode.\n");
    printf("        This option is incompatible with /A and /T.\n");
    // ApplyArgument raises a smaller size to 64 without a message, so /B10 runs with 64K.
    printf("        The minimum buffer size of 64K is enforced.\n");
    printf("    /Q  Specifies quiet operation - messages are suppressed.\n");
    printf("        Default: non-quiet mode.\n");
    printf("    /W  Specifies write-through mode. Trace files are pre-allocated and\n");
    printf("        opened in write-through mode.\n");
    printf("        Default: normal file open mode.\n");
    printf("    /P  Specifies trace files should be pre-allocated.\n");
    printf("        Default: files are not pre-allocated unless /W is specified.\n");
    printf("    /N  Specifies that the trace buffer file will not be re-cycled having \n");
    printf("        been used once.\n");
    printf("        Default: cycle trace buffer files.\n");
    printf("    /Cn Combines files TRACEBUF.000 through TRACEBUF.nnn chronologically into\n");
    printf("        TRACEBUF.TRC. Files are searched for in the current directory and\n");
    printf("        DPATH by default, unless a path is specified by /D.\n");
    printf("        If n is not specfified then combines all TRACEBUF.nnn files found in \n");
    printf("        the specified or implied directory.\n");
    printf("        This option is mutually exclusive with spooling options.\n");
    printf("    /Dp Specifies the directory path (p) which will be used by /C to locate\n");
    printf("        input trace buffer files. This option is invalid with spooling options.\n");
    printf("    /?  Displays this help information.\n");
    fflush(stdout);
}
