// The stream's writes. A batch of pages is written in parts: up to the page before which a
// context group is due or which needs formats or names of its own, then those context records,
// then on. Each part is one write, so the buffer's lock is taken once per batch unless context
// falls into it. Context is counted as records like the pages; the pacing counts every byte.
//
// While the records go into the trace blocks, the facility's note of where the last write went
// (the block holding its last record and the room left in it) tells where each page will land:
// a page that no longer fits begins the next block, and goes with a group behind it in one
// write; a page that fits a block without a group of the stream's (one that another writer or
// the flush period began) gets a group before it. What the note did not foresee (a write of
// another process, a block completed by the flush period between two writes) shows in the next
// note, and the block that took pages without a group gets one at once.
#include "tools/keltrace/kernelstream.h"

#include "tools/keltrace/kernelcontext.h"
#include "tools/keltrace/report.h"
#include "tracefile/record.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The records in `length` bytes of records.
uint32_t CountRecords(const uint8_t* records, size_t length)
{
    uint32_t count = 0;
    for (size_t at = 0; at + TRACE_RECORD_HEADER_SIZE <= length; count++) {
        uint16_t size;
        memcpy(&size, records + at, sizeof size);
        if (size == 0) {
            break; // never built so: every record has its size
        }
        at += size;
    }
    return count;
}

// Hands `length` bytes of whole records to the facility in writes of at most the stream's
// limit, and counts what became of them.
void WriteRecords(KernelStream& stream, FacilityAttachment& attachment, const uint8_t* records,
                  size_t length)
{
    size_t at = 0;
    while (at < length) {
        // Up to the limit, at a record's end; a single record is never above it.
        size_t part = 0;
        while (at + part < length) {
            uint16_t size;
            memcpy(&size, records + at + part, sizeof size);
            if (part != 0 && part + size > stream.limit) {
                break;
            }
            part += size;
        }
        uint32_t count = CountRecords(records + at, part);
        FacilityResult result = WriteTraceRecords(attachment, records + at, part);
        stream.placeKnown = result == FACILITY_OK;
        if (result == FACILITY_OK) {
            stream.place = attachment.lastWrite;
            stream.recordsWritten += count;
        } else {
            if (stream.recordsNotWritten == 0) {
                stream.firstRefusal = result;
                stream.firstRefusalErrno = attachment.lastErrno;
            }
            stream.recordsNotWritten += count;
        }
        stream.bytesWritten += part;
        at += part;
    }
}

void WriteContext(KernelStream& stream, FacilityAttachment& attachment)
{
    WriteRecords(stream, attachment, stream.context.data(), stream.context.size());
    stream.context.clear();
}

uint64_t GroupDistance(const KernelStream& stream)
{
    uint64_t share = KERNEL_CONTEXT_SHARE * stream.groupBytes;
    return share > stream.repeatBytes ? share : stream.repeatBytes;
}

// The last write went into the trace blocks.
bool InBlocks(const KernelStream& stream)
{
    return stream.grouped && stream.placeKnown && stream.place.toBlocks;
}

// The block the last write ended in holds a group of the stream's whole.
bool BlockHasGroup(const KernelStream& stream)
{
    return InBlocks(stream) && stream.groupBlockKnown &&
           stream.place.blockFirstSequence == stream.groupBlock;
}

// Writes `pageSize` bytes of a page record (none when 0) and a new group behind it, in one
// write when they fit one, and notes the block that holds the group whole.
void WriteGroupBehind(KernelStream& stream, FacilityAttachment& attachment, const uint8_t* page,
                      size_t pageSize)
{
    stream.groupAt = stream.bytesWritten + pageSize;
    stream.grouped = true;
    BuildContextGroup(stream);
    stream.groupBytes = stream.context.size();
    std::vector<uint8_t>& staging = stream.staging;
    staging.assign(page, page + pageSize);
    staging.insert(staging.end(), stream.context.begin(), stream.context.end());
    stream.context.clear();
    uint32_t groupRecords = CountRecords(staging.data() + pageSize, staging.size() - pageSize);
    WriteRecords(stream, attachment, staging.data(), staging.size());
    // Whole in the last block when its first record is no later than the group's first; a
    // group written in more than one write may have another writer's records between.
    uint64_t groupFirst = stream.place.lastSequence + 1 - groupRecords;
    stream.groupBlockKnown = InBlocks(stream) && staging.size() <= stream.limit &&
                             stream.place.blockFirstSequence <= groupFirst;
    stream.groupBlock = stream.place.blockFirstSequence;
}

// A group may come before or behind a page of `pageSize` bytes that lands `pending` bytes
// after the stream's last write: the groups stay a small part of the trace.
bool GroupAllowed(const KernelStream& stream, size_t pending, size_t pageSize)
{
    uint64_t since = stream.bytesWritten + pending + pageSize - stream.groupAt;
    return since >= KERNEL_CONTEXT_SHARE * stream.groupBytes;
}

// Writes the names gathered for the pages about to be written.
void WriteGatheredNames(KernelStream& stream, FacilityAttachment& attachment)
{
    BuildGatheredNames(stream);
    if (!stream.context.empty()) {
        WriteContext(stream, attachment);
    }
}

// Writes the pages of the batch from `from` up to `to`; when they went into a block that holds
// no group of the stream's, writes one into it.
void WritePages(KernelStream& stream, FacilityAttachment& attachment, const uint8_t* bytes,
                size_t from, size_t to)
{
    if (to == from) {
        return;
    }
    WriteGatheredNames(stream, attachment);
    WriteRecords(stream, attachment, bytes + from, to - from);
    if (InBlocks(stream) && !BlockHasGroup(stream) && GroupAllowed(stream, 0, 0)) {
        WriteGroupBehind(stream, attachment, nullptr, 0);
    }
}

// The room that the pages of the batch not yet written leave in the block the stream writes
// into, as the last note and those pages tell.
uint64_t RoomLeft(const KernelStream& stream, size_t pending)
{
    uint64_t room = stream.place.blockRoom;
    return pending < room ? room - pending : 0;
}

// The page goes into the trace blocks: with a group behind it when it begins a block, after one
// when the block it goes into has none, with its own context otherwise; a group only where the
// groups stay a small part of the trace (so a short block, one that the flush period
// completed soon after a group, may have none).
void PlacePageInBlocks(KernelStream& stream, FacilityAttachment& attachment,
                       const KernelBatch& batch, const KernelBatchPage& page, size_t& from)
{
    const uint8_t* bytes = batch.bytes.data();
    bool noted = false; // its types and processes noted as seen
    for (int pass = 0; pass < 4; pass++) {
        size_t pending = page.offset - from + stream.gatheredBytes;
        uint64_t room = RoomLeft(stream, pending);
        bool allowed = GroupAllowed(stream, pending, page.size);
        if (page.size > room && allowed) {
            if (from != page.offset) {
                // The pages before it first: their write tells afresh where it lands (and may
                // have put a group into a block that the flush period began meanwhile).
                WritePages(stream, attachment, bytes, from, page.offset);
                from = page.offset;
                continue;
            }
            // It begins the next block: the group behind it, in the same write, carries what
            // it holds (also the names gathered for it).
            if (!noted) {
                BuildPageContext(stream, batch, page, PAGE_CONTEXT_NONE);
            }
            stream.gatheredPids.clear();
            stream.gatheredBytes = 0;
            WriteGroupBehind(stream, attachment, bytes + page.offset, page.size);
            from = page.offset + page.size;
            return;
        }
        if (page.size <= room && !BlockHasGroup(stream) && allowed) {
            WritePages(stream, attachment, bytes, from, page.offset);
            from = page.offset;
            if (!BlockHasGroup(stream)) {
                WriteGroupBehind(stream, attachment, nullptr, 0);
            }
            continue;
        }
        if (!noted) {
            BuildPageContext(stream, batch, page, PAGE_CONTEXT_NAMES_LATER);
            noted = true;
            if (!stream.context.empty()) {
                WritePages(stream, attachment, bytes, from, page.offset);
                from = page.offset;
                WriteContext(stream, attachment);
                if (InBlocks(stream)) {
                    continue; // the context may have taken the room the page was to have
                }
            }
        }
        return;
    }
    // Writes that kept landing elsewhere than foreseen: the page goes where it goes, with the
    // context it needs.
    if (!noted) {
        BuildPageContext(stream, batch, page, PAGE_CONTEXT_NOW);
        if (!stream.context.empty()) {
            WritePages(stream, attachment, bytes, from, page.offset);
            from = page.offset;
            WriteContext(stream, attachment);
        }
    }
}

} // namespace

int OpenKernelStream(KernelStream& stream, uint32_t stdaSize, KernelInstance& instance,
                     KernelFormats& formats, KernelNames& names, KernelClock& clock)
{
    stream.lockMade = false;
    int error = pthread_mutex_init(&stream.lock, nullptr);
    if (error != 0) {
        return ReportFailure("make the kernel stream's lock", FACILITY_SYSTEM_ERROR, error);
    }
    stream.lockMade = true;
    stream.bytesWritten = 0;
    size_t half = stdaSize / 2;
    stream.limit = half < KERNEL_BATCH_BYTES ? half : KERNEL_BATCH_BYTES;
    stream.grouped = false;
    stream.groupAt = 0;
    stream.groupBytes = 0;
    stream.place = FacilityWritePlace{};
    stream.placeKnown = false;
    stream.groupBlockKnown = false;
    stream.groupBlock = 0;
    stream.staging.clear();
    stream.gatheredPids.clear();
    stream.gatheredBytes = 0;
    stream.repeatBytes = half < KERNEL_CONTEXT_REPEAT_BYTES ? half : KERNEL_CONTEXT_REPEAT_BYTES;
    stream.window = 2;
    stream.typeWindow.assign(65536, 0);
    stream.pidWindow.assign(32768, 0);
    stream.pidNameMissed.assign(32768, 0);
    stream.windowTypes.clear();
    stream.windowPids.clear();
    stream.context.clear();
    stream.namesMissed = false;
    stream.missedPids.clear();
    stream.instance = &instance;
    stream.formats = &formats;
    stream.names = &names;
    stream.clock = &clock;
    stream.readUpTo.clear();
    stream.markedUpTo = 0;
    stream.recordsWritten = 0;
    stream.recordsNotWritten = 0;
    stream.firstRefusal = FACILITY_OK;
    stream.firstRefusalErrno = 0;
    stream.contextRecords = 0;
    return 0;
}

void CloseKernelStream(KernelStream& stream)
{
    if (stream.lockMade) {
        pthread_mutex_destroy(&stream.lock);
        stream.lockMade = false;
    }
    stream.typeWindow = std::vector<uint32_t>();
    stream.pidWindow = std::vector<uint32_t>();
    stream.pidNameMissed = std::vector<uint8_t>();
    stream.context = std::vector<uint8_t>();
    stream.staging = std::vector<uint8_t>();
    stream.gatheredPids = std::vector<uint32_t>();
}

void WriteKernelBatch(KernelStream& stream, FacilityAttachment& attachment, KernelBatch& batch)
{
    if (batch.used == 0) {
        return;
    }
    pthread_mutex_lock(&stream.lock);
    const uint8_t* bytes = batch.bytes.data();
    size_t from = 0; // the first byte of the batch not yet written
    for (const KernelBatchPage& page : batch.pages) {
        if (InBlocks(stream)) {
            PlacePageInBlocks(stream, attachment, batch, page, from);
            continue;
        }
        WriteGatheredNames(stream, attachment); // the records went into the STDA meanwhile
        uint64_t landsAt = stream.bytesWritten + (page.offset - from);
        if (!stream.grouped || landsAt + page.size - stream.groupAt > GroupDistance(stream)) {
            WriteRecords(stream, attachment, bytes + from, page.offset - from);
            from = page.offset;
            WriteGroupBehind(stream, attachment, nullptr, 0);
        }
        BuildPageContext(stream, batch, page, PAGE_CONTEXT_NOW);
        if (!stream.context.empty()) {
            WriteRecords(stream, attachment, bytes + from, page.offset - from);
            from = page.offset;
            WriteContext(stream, attachment);
        }
    }
    if (InBlocks(stream)) {
        WritePages(stream, attachment, bytes, from, batch.used);
    } else {
        WriteGatheredNames(stream, attachment);
        WriteRecords(stream, attachment, bytes + from, batch.used - from);
    }
    pthread_mutex_unlock(&stream.lock);
    EmptyKernelBatch(batch);
}

void RenewKernelStreamNames(KernelStream& stream, FacilityAttachment& attachment, bool always,
                            bool withThreadGroups)
{
    std::vector<uint32_t> missed;
    pthread_mutex_lock(&stream.lock);
    bool wanted = always || stream.namesMissed;
    stream.namesMissed = false;
    std::swap(missed, stream.missedPids);
    pthread_mutex_unlock(&stream.lock);
    if (!wanted) {
        return;
    }
    KernelNameTable commands;
    KernelNameTable threadGroups;
    bool threadGroupsToo = withThreadGroups && stream.instance->threadGroups;
    ReadKernelNameTable(commands, stream.names->commands.path);
    if (threadGroupsToo) {
        ReadKernelNameTable(threadGroups, stream.names->threadGroups.path);
    }
    pthread_mutex_lock(&stream.lock);
    // A pid given to a new process keeps its earlier process's line until the kernel records
    // the new one: a process of the pages since the last group whose line changed is named
    // again, so that the later events show the new name.
    for (uint32_t pid : stream.windowPids) {
        size_t before = 0;
        size_t after = 0;
        const char* was = FindKernelNameLine(stream.names->commands, pid, &before);
        const char* is = FindKernelNameLine(commands, pid, &after);
        if (was != nullptr && is != nullptr &&
            (before != after || memcmp(was, is, before) != 0)) {
            missed.push_back(pid);
        }
    }
    std::swap(stream.names->commands, commands);
    if (threadGroupsToo) {
        std::swap(stream.names->threadGroups, threadGroups);
    }
    if (!missed.empty()) {
        BuildMissedNames(stream, missed);
        WriteContext(stream, attachment);
    }
    pthread_mutex_unlock(&stream.lock);
}

void WriteKernelLoss(KernelStream& stream, FacilityAttachment& attachment, uint16_t cpu,
                     uint64_t lost)
{
    pthread_mutex_lock(&stream.lock);
    uint8_t* payload = AppendKernelRecord(stream.context, RECORD_KIND_LOSS, KERNEL_LOSS_MAJOR,
                                          cpu, sizeof lost);
    memcpy(payload, &lost, sizeof lost);
    WriteContext(stream, attachment);
    pthread_mutex_unlock(&stream.lock);
}

void NoteKernelReadUpTo(KernelStream& stream, FacilityAttachment& attachment, size_t reader,
                        uint64_t traceTime, bool final)
{
    pthread_mutex_lock(&stream.lock);
    if (reader < stream.readUpTo.size() && traceTime > stream.readUpTo[reader]) {
        stream.readUpTo[reader] = traceTime;
    }
    uint64_t all = traceTime;
    if (!final) {
        for (uint64_t upTo : stream.readUpTo) {
            all = upTo < all ? upTo : all;
        }
    }
    if (all > stream.markedUpTo &&
        (final || stream.markedUpTo == 0 || all - stream.markedUpTo >= KERNEL_READ_MARK_STEP_NS)) {
        KernelReadMark mark{all};
        uint8_t* payload = AppendKernelRecord(stream.context, RECORD_KIND_KERNEL_READ_MARK, 0, 0,
                                              sizeof mark);
        memcpy(payload, &mark, sizeof mark);
        WriteContext(stream, attachment);
        stream.markedUpTo = all;
    }
    pthread_mutex_unlock(&stream.lock);
}
