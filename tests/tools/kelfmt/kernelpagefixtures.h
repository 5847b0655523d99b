// Kernel pages made in memory in the kernel's ring-buffer layout, and the records that carry
// them and make them readable: the page format (the text of events/header_page), the clock, the
// names and the read marks.
#pragma once

#include <cstdint>
#include <string>

// The kernel's page (sub-buffer) size in these fixtures, header included.
constexpr uint32_t TEST_PAGE_SIZE = 4096;
constexpr uint32_t TEST_PAGE_HEADER = 16; // time stamp and commit word, long size 8

// The text of events/header_page as this kernel writes it, for pages of `pageSize` bytes.
std::string HeaderPageText(uint32_t pageSize = TEST_PAGE_SIZE, uint8_t longSize = 8);

// Page entries: a data event `delta` trace-clock nanoseconds after the one before (delta below
// 2^27; data of more than 112 bytes gets the length word of big events), a time extend, an
// absolute time stamp, padding of `bytes` (counted from its second word).
std::string PageEvent(uint32_t delta, const std::string& data);
std::string PageTimeExtend(uint64_t delta);
std::string PageTimeStamp(uint64_t time);
std::string PagePadding(uint32_t bytes);

// One page: header (time stamp, commit word of the entries' length and `commitFlags`), the
// entries, the missed count behind them when given (`missedCount` >= 0), zeros up to the page
// size when `whole`, else the page ends there.
constexpr uint64_t PAGE_MISSED = 1ull << 31;
constexpr uint64_t PAGE_MISSED_STORED = 1ull << 30;
std::string KernelPageBytes(uint64_t timestamp, const std::string& entries,
                            uint64_t commitFlags = 0, int64_t missedCount = -1,
                            bool whole = true);

// The records, at BASE_TIME + sequence ms, of writer process 300 thread 301 on CPU 1.
std::string KernelPageRecord(uint64_t sequence, uint16_t cpu, const std::string& page,
                             uint32_t pageSize = TEST_PAGE_SIZE, uint16_t flags = 0,
                             uint16_t minor = 0xFFFF);
std::string PageFormatRecord(uint64_t sequence, const std::string& text = HeaderPageText(),
                             uint8_t longSize = 8);
// `clockName`: the instance's trace clock, at most 15 characters.
std::string ClockRecord(uint64_t sequence, uint64_t traceTime, uint64_t wallTime,
                        const char* clockName = "mono");
std::string NamesRecord(uint64_t sequence, uint16_t table, const std::string& lines);
std::string ReadMarkRecord(uint64_t sequence, uint64_t traceTime);
