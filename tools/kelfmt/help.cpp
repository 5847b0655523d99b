/*
 * Prints the command's usage text to standard output as one constant string, using neither the
 * parsed options nor an output sink.
 */
#include "tools/kelfmt/kelfmt.h"

#include <cstdio>

// Takes nothing and returns nothing: it neither ends the program nor picks an exit status, so both
// stay with the caller. The text is fixed, so a change to an option, a TIME form or an exit status
// has to be made here by hand as well.
void PrintKelfmtHelp()
{
    // The adjacent literals are joined into one string with nothing put between them, so each
    // printed line needs its own \n, or it would run into the next. fputs takes the text as it
    // stands, so a percent sign would need no doubling, and it adds no newline, which is why the
    // last literal ends in one. The statuses 0, 1 and 2 are typed out and must stay equal to
    // KELFMT_OK, KELFMT_BAD_INPUT and KELFMT_USAGE_ERROR.
    fputs(
        "Usage: kelfmt [OPTION]... FILE...\n"
        "Shows the events of spool files TRACEBUF.nnn and of combined files TRACEBUF.TRC,\n"
        "one line per event in time order; events of several files are merged by time.\n"
        "\n"
        "A FILE may be a spool file of either spooling mode, a TRACEBUF.TRC joined from\n"
        "several spool files, or one copied from a lone TRACEBUF.000; kelfmt tells them\n"
        "apart by their header. Every chunk (STDA copy or trace block) is checked whole,\n"
        "its checksum included, before its records are shown.\n"
        "\n"
        "Options:\n"
        "  -j, --json        write the Chrome trace-event JSON format (for trace viewers)\n"
        "  -e, --event NAME  show only events named NAME: user, generated, kernel or loss\n"
        "                    (may be given more than once)\n"
        "  -p, --pid N       show only events of process N (may be given more than once)\n"
        "      --since TIME  show only events at TIME or later\n"
        "      --until TIME  show only events at TIME or earlier\n"
        "  -k, --keep-going  on bad data, report it and go on with the next chunk and the\n"
        "                    next file\n"
        "  -s, --stats       add counts per event name to the summary\n"
        "  -h, --help        show this help and exit\n"
        "\n"
        "TIME is a local date and time, \"YYYY-MM-DD[ HH:MM[:SS[.FRACTION]]]\" (a 'T' may\n"
        "stand for the blank), or seconds since 1970-01-01 00:00 UTC such as 1798123767.5\n"
        "\n"
        "Each line: local date and time to the microsecond, \"cpu N\", PID/TID, the event\n"
        "name and what the event carries; kernel events in ftrace's text layout,\n"
        "\"comm-pid [cpu] seconds.microseconds: event: fields\" (--pid, --since and --until\n"
        "take a kernel event's own pid and time, as its line shows them). Lost records are\n"
        "reported where they happen, in lines with \" -- \" behind the time. The summary\n"
        "(events shown, events lost, where the trace begins, time span) goes to standard\n"
        "error at the end, as do failure lines, which name the file and the offset of the\n"
        "bad data. \"trace begins at record N\": the N records numbered before the first\n"
        "one held were written before spooling began or were in spool files the ring\n"
        "re-used; they are not counted as lost.\n"
        "\n"
        "Exit status: 0 when all input was sound; 1 when a file could not be read or held\n"
        "bad data (without --keep-going reading stops there, and no summary is printed),\n"
        "or the output could not be written; 2 when the command line is wrong.\n",
        stdout);
}
