// The context records of the stream (kernelstream.h): built into stream.context under the
// stream's lock, before the stream writes them.
#pragma once

#include "tools/keltrace/kernelstream.h"

// Appends a context group to stream.context: the page format, the clock, and the formats and
// names of the types and processes seen since the last group; the window moves on.
void BuildContextGroup(KernelStream& stream);

// Appends to stream.context the names of processes that the tables did not name when their
// pages were written, as the tables read since name them.
void BuildMissedNames(KernelStream& stream, const std::vector<uint32_t>& pids);

// What a page's own context is to be.
enum PageContextUse {
    PAGE_CONTEXT_NONE,        // none: a group follows the page in its block
    PAGE_CONTEXT_NOW,         // into stream.context, to go right before the page
    PAGE_CONTEXT_NAMES_LATER, // formats so; the names gathered for the pages of one write
};

// Appends to stream.context the formats and names that the page needs and that neither the
// last group nor an earlier page of this window carried (as `use` says), and notes its types
// and processes as seen in this window.
void BuildPageContext(KernelStream& stream, const KernelBatch& batch, const KernelBatchPage& page,
                      PageContextUse use);

// Appends to stream.context the names gathered for the pages of a write
// (PAGE_CONTEXT_NAMES_LATER), and forgets them.
void BuildGatheredNames(KernelStream& stream);
