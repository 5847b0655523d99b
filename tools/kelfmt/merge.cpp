/*
 * Merges the cursors through a binary heap of their indices, the earliest head at the root.
 * StartMerge builds it; the caller then alternates NextMergedCursor, which only looks at the root,
 * and AdvanceMerge, which moves that cursor on and restores the order. The heap reaches the
 * caller's vector by pointer, so that vector must outlive the merge.
 */
#include "tools/kelfmt/merge.h"

namespace {

// True when the head of a comes before the head of b.
bool ComesBefore(const FileCursor& a, const FileCursor& b)
{
    if (a.head.time != b.head.time) {
        return a.head.time < b.head.time;
    }
    if (a.head.sequence != b.head.sequence) {
        return a.head.sequence < b.head.sequence;
    }
    return a.fileIndex < b.fileIndex;
}

// Needs the subtrees below at to be in order already; the children of index i are 2i + 1 and 2i +
// 2.
void SiftDown(MergeState& merge, size_t at)
{
    std::vector<FileCursor>& cursors = *merge.cursors;
    size_t count = merge.heap.size();
    for (;;) {
        size_t earliest = at;
        size_t left = 2 * at + 1;
        size_t right = left + 1;
        if (left < count && ComesBefore(cursors[merge.heap[left]], cursors[merge.heap[earliest]])) {
            earliest = left;
        }
        if (right < count &&
            ComesBefore(cursors[merge.heap[right]], cursors[merge.heap[earliest]])) {
            earliest = right;
        }
        if (earliest == at) {
            return;
        }
        uint32_t held = merge.heap[at];
        merge.heap[at] = merge.heap[earliest];
        merge.heap[earliest] = held;
        at = earliest;
    }
}

} // namespace

void StartMerge(MergeState& merge, std::vector<FileCursor>& cursors)
{
    merge.cursors = &cursors;
    merge.heap.clear();
    for (uint32_t i = 0; i < cursors.size(); i++) {
        if (!cursors[i].done) {
            merge.heap.push_back(i);
        }
    }
    // Parents only, last first: with five cursors, index 1 and then 0.
    for (size_t i = merge.heap.size() / 2; i-- > 0;) {
        SiftDown(merge, i);
    }
}

FileCursor* NextMergedCursor(MergeState& merge)
{
    if (merge.heap.empty()) {
        return nullptr;
    }
    return &(*merge.cursors)[merge.heap[0]];
}

void AdvanceMerge(MergeState& merge, FormatRun& run)
{
    FileCursor& cursor = (*merge.cursors)[merge.heap[0]];
    if (!AdvanceCursor(cursor, run)) {
        // With one cursor left this copies the root onto itself, and the pop empties the heap.
        merge.heap[0] = merge.heap.back();
        merge.heap.pop_back();
    }
    if (!merge.heap.empty()) {
        SiftDown(merge, 0);
    }
}
