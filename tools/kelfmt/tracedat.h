// The kernel events of a trace as a trace-cmd data file, version 6: what `trace-cmd report` and
// KernelShark read. The kernel's pages go into it whole, each CPU's in its order; around them
// the file carries the page header's layout, the event formats, the process names, the trace
// clock and its offset to the wall clock.
//
// Pages are taken one at a time as the inputs give them and wait in a spill file beside the
// output, so that a trace of any length needs no more memory than its page list; the header
// and the pages, CPU by CPU, are written when the run ends. The output is a temporary file in
// the same folder, renamed to its name only when every byte of it was written: a failure leaves
// no part of a file behind.
#pragma once

#include "tools/kelfmt/outputsink.h"

#include <cstdint>
#include <string>
#include <vector>

// The largest page the file takes: a page of more is refused.
constexpr uint32_t TRACE_DAT_PAGE_SIZE_MAX = 1u << 20;
// The smallest: the page header and a few entries.
constexpr uint32_t TRACE_DAT_PAGE_SIZE_MIN = 64;
// CPUs a file describes at most (the record header's cpu is a u16).
constexpr uint32_t TRACE_DAT_CPUS_MAX = 65536;

// One event format: tracefs events/SYSTEM/EVENT/format of the event's system.
struct TraceDatFormat {
    std::string system;
    std::string text;
};

// What the file says beside the pages.
struct TraceDatHeader {
    bool bigEndian;                      // byte order of the pages and of the file's numbers
    uint8_t longSize;                    // the traced machine's long: 4 or 8
    std::string headerPage;              // tracefs events/header_page
    std::string headerEvent;             // tracefs events/header_event; "" for the kernel's own
    std::vector<TraceDatFormat> formats; // in the order they are to be given, any system
    std::string commands;                // saved_cmdlines: lines "PID COMM\n"
    std::string clockName;               // the trace clock, for example "mono"; "" if unknown
    bool wallOffsetKnown;                // wallOffset holds
    int64_t wallOffset;                  // nanoseconds added to page times for the wall clock
    uint32_t cpuCount;                   // CPUs of the traced machine, at least every page's + 1
};

// An output being made.
struct TraceDatWriter {
    std::string path;                  // the file to make
    std::string temporaryPath;         // where it is made, renamed to path at the end
    int fd;                            // the temporary file, -1 once closed
    int spillFd;                       // the pages as they came, -1 once closed
    uint32_t pageSize;                 // of every page of the file; 0 until the first page
    uint64_t spilled;                  // pages in the spill file, each pageSize bytes
    std::vector<uint32_t> nextOfPage;  // by spilled page: the next page of its CPU
    std::vector<uint32_t> firstOfCpu;  // by CPU: its first spilled page
    std::vector<uint32_t> lastOfCpu;   // by CPU: its last spilled page
    std::vector<uint64_t> pagesOfCpu;  // by CPU: its pages
    std::vector<uint8_t> padded;       // one page, zero behind the bytes given
    uint64_t pagesRefused;             // pages of another size than the file's, or too long
};
constexpr uint32_t NO_TRACE_DAT_PAGE = 0xFFFFFFFF;

// Starts an output of `path`: its temporary file and the spill file beside it. 0, or
// KELFMT_BAD_INPUT once its one line went to `err` (nothing is left behind).
int OpenTraceDat(TraceDatWriter& writer, const char* path, OutputSink& err);

// Takes a page of CPU `cpu` of `pageSize` bytes, of which `bytes` holds the first `length`
// (a shorter page is padded with zeros; its commit word must say so). The first page sets the
// file's page size; a page of another size, or longer than its size, is counted in
// pagesRefused and left out. 0, or KELFMT_BAD_INPUT once its one line went to `err`.
int PutTraceDatPage(TraceDatWriter& writer, uint16_t cpu, uint32_t pageSize,
                    const uint8_t* bytes, uint32_t length, OutputSink& err);

// Writes the header and the pages, CPU by CPU, and renames the file to its name. The writer is
// closed either way. 0, or KELFMT_BAD_INPUT once its one line went to `err` and the temporary
// file was removed.
int FinishTraceDat(TraceDatWriter& writer, const TraceDatHeader& header, OutputSink& err);

// Closes the writer and removes the temporary file: the run is not to make the output.
void DiscardTraceDat(TraceDatWriter& writer);

// The header's bytes up to the table of CPU data ("flyrecord"), for a file of `pageSize` pages,
// and the bytes that follow the table (`trailer`). False, with `why` set, when the header
// cannot be written as it is.
bool BuildTraceDatHeader(const TraceDatHeader& header, uint32_t pageSize, std::string& bytes,
                         std::string& trailer, const char** why);

// The header_event text of the kernel's ring buffer, which has not changed since it was made.
extern const char* const KERNEL_HEADER_EVENT_TEXT;
