// The layout of the pages of the kernel's ring buffers, as tracefs events/header_page describes
// it: where a page's commit word and its events lie, and how long a page is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Bits of a page's commit word: its length bits, and the flags that the kernel sets when events
// were missed before the page (and when it stored their number behind the committed bytes).
constexpr uint64_t KERNEL_COMMIT_LENGTH_MASK = (1u << 30) - 1;
constexpr uint64_t KERNEL_COMMIT_MISSED_STORED = 1u << 30;
constexpr uint64_t KERNEL_COMMIT_MISSED_EVENTS = 1u << 31;

// Where a page's fields lie, read once from tracefs.
struct KernelPageLayout {
    std::string headerText; // the text of events/header_page, for the page format record
    size_t commitOffset;    // the commit word: a long of the kernel's
    size_t commitSize;      // 4 or 8: the kernel's long
    size_t dataOffset;      // the first event; the bytes before it are the page header
    size_t pageSize;        // bytes of a page (sub-buffer), header included
};

// Takes the page header's layout from the text of events/header_page; false when the text
// does not give the commit word and the data as the ring buffer lays them out.
bool ParseKernelPageLayout(const std::string& text, KernelPageLayout& layout);
