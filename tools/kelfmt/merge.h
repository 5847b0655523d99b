// Several inputs read at once, their items handed out in time order: by time, then sequence
// number, then the inputs' order on the command line. Each input's own order is kept.
#pragma once

#include "tools/kelfmt/cursor.h"

#include <cstdint>
#include <vector>

struct MergeState {
    std::vector<FileCursor>* cursors; // the inputs, each with its head item
    std::vector<uint32_t> heap;       // indices of cursors not done, earliest head first
};

// Takes every cursor that has a head.
void StartMerge(MergeState& merge, std::vector<FileCursor>& cursors);

// The cursor whose head comes next; null when all are done. Its head is to be used before
// AdvanceMerge.
FileCursor* NextMergedCursor(MergeState& merge);

// Moves the cursor NextMergedCursor gave to its next item and puts it in its place.
void AdvanceMerge(MergeState& merge, FormatRun& run);
