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

// Appends to stream.context the formats and names that the page needs and that neither the
// last group nor an earlier page of this window carried (when `wanted`: a page that a group
// follows in its block needs none), and notes its types and processes as seen in this window.
void BuildPageContext(KernelStream& stream, const KernelBatch& batch, const KernelBatchPage& page,
                      bool wanted);
