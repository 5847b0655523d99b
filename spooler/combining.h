// Combining: the spool files that earlier spooling runs left behind, joined oldest first into
// the one file TRACEBUF.TRC that a trace formatter reads.
#pragma once

#include "platform/os2def.h"
#include "spooler/options.h"

// The run's results beside 0 and the failing calls' codes.
constexpr ULONG EXIT_NO_SPOOL_FILES = 4;     // no TRACEBUF.000, or no used spool file
constexpr ULONG EXIT_INVALID_SPOOL_FILE = 8; // a used spool file is not the spooler's own
constexpr ULONG EXIT_PATH_TOO_LONG = 8;      // the /D directory leaves no room for a file name
constexpr ULONG EXIT_COMBINED_TOO_LARGE = 8; // the joined files would pass 4 GB, the header's limit

// Joins TRACEBUF.000 ... TRACEBUF.nnn of the current directory, or of the /D directory, in
// time order into TRACEBUF.TRC in the current directory, or copies TRACEBUF.000 when it is
// the only file. Takes fileCount (0: probe for the highest number; else 1 ... 999), pathGiven
// and path. Returns 0, 4, 8 or the failing call's code, after its one line. An interrupt
// signal while TRACEBUF.TRC is being written removes the unfinished file and ends the process.
ULONG RunCombining(const SpoolOptions& options);
