// The closing summary: one block of lines on standard error (so that it never mixes with
// the events, JSON included).
#pragma once

#include "tools/kelfmt/formatrun.h"

void PutSummary(FormatRun& run);
