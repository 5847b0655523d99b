// --event, --pid, --since and --until: which events are shown.
#pragma once

#include "tools/kelfmt/event.h"
#include "tools/kelfmt/kelfmt.h"

#include <cstdint>

// True when `time` lies within --since ... --until (both included).
bool IsTimeSelected(const KelfmtOptions& options, uint64_t time);

// True when the event passes every filter given.
bool IsEventSelected(const KelfmtOptions& options, const EventRecord& event);
