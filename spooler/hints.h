// Lines on standard error that say what to do next, after a line of the spooler's own on
// standard output that leaves a user without one. Standard output is never touched here, so
// the spooler's own lines stay exactly as they are, flushed where they always were; each hint
// is one line, printed once.
#pragma once

#include "platform/os2def.h"

// After a spooling run found, before it touched any spool file, that it cannot spool the
// system trace buffer (rc16 as the copy gives it): none is defined (21), or it belongs to a
// user whose buffer this one may not use (5), whom the facility is asked for. Other codes
// carry no hint.
void HintAtUnusableTraceBuffer(APIRET16 rc16);

// After combining found TRACEBUF.000 held open for writing: a spooler is using the files.
void HintAtSpoolFilesInUse();

// After combining found no directory `path`, named by /D.
void HintAtMissingDirectory(const char* path);
