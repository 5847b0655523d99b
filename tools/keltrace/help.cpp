/*
 * Writes keltrace's usage text to standard output in one call. The text is fixed and built from no
 * constant or option table, so a changed range, default or exit status must be edited here by hand
 * too.
 */
#include "tools/keltrace/keltrace.h"

#include <cstdio>

void PrintKeltraceHelp()
{
    // The adjacent literals join into one string, and fputs adds no newline, so each line carries
    // its own. Exit statuses 1 and 2 are KELTRACE_FAILED and KELTRACE_USAGE_ERROR in keltrace.h,
    // and the quoted last line of generate repeats the wording PrintCount prints in generate.cpp.
    fputs(
        "Usage: keltrace COMMAND [OPTION]... [WORD]...\n"
        "Defines, removes and shows the system trace buffer, and writes events into it.\n"
        "\n"
        "Commands:\n"
        "  on [--size BYTES] [--group NAME]\n"
        "      define the system trace buffer with an STDA of BYTES bytes (16384 ... 64548,\n"
        "      default 64548), readable and writable by its owner only (mode 0600), or\n"
        "      also by the group NAME (mode 0660)\n"
        "  off\n"
        "      remove the system trace buffer; processes using it see it gone\n"
        "  status [--json]\n"
        "      show whether it is defined, its size, offsets and counters, owner, group\n"
        "      and mode; with --json as one JSON object on one line\n"
        "  emit [--major N] [--minor N] TEXT...\n"
        "      write one user event: the TEXT words joined by single blanks, with the\n"
        "      event codes N (0 ... 65535, decimal or 0x hexadecimal; default 0)\n"
        "  generate --rate EVENTS_PER_SECOND --size PAYLOAD_BYTES (--count N | --seconds S)\n"
        "      write synthetic events of PAYLOAD_BYTES (0 ... 8156) bytes, paced to the\n"
        "      rate (0: as fast as possible), until N are written or S seconds (for\n"
        "      example 10 or 0.5) have passed, or SIGINT or SIGTERM arrives; the last line\n"
        "      printed is \"keltrace: wrote COUNT records\"\n"
        "\n"
        "Options:\n"
        "  -h, --help  show this help and exit\n"
        "\n"
        "Exit status: 0 on success; 1 when the command fails, and when status finds no\n"
        "system trace buffer defined; 2 when the command line is wrong. Failures print one\n"
        "line on standard error.\n",
        stdout);
}
