// Kernel events into records: the event's data kept as the kernel recorded it, with its time,
// pid, CPU, process name and event name beside it, and before the first event of each type (and
// again now and then) a record with that type's format description, which kelfmt formats by.
#include "tools/keltrace/kernelsource.h"

#include "tracefacility/clock.h"
#include "tracefile/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The length in front of a text of the payload.
void PutTextLength(uint8_t* at, size_t length)
{
    KernelPayloadTextLength value = static_cast<KernelPayloadTextLength>(length);
    memcpy(at, &value, sizeof value);
}

// The name of a live process from /proc (the kernel's saved names may still hold the name of
// an earlier process with the same pid); false when the process is gone.
bool ReadProcessName(int pid, KernelCommSlot& slot)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char name[KERNEL_COMM_LENGTH + 1];
    ssize_t length = read(fd, name, KERNEL_COMM_LENGTH);
    close(fd);
    if (length <= 0) {
        return false;
    }
    if (name[length - 1] == '\n') {
        length--;
    }
    slot.length = static_cast<uint8_t>(length);
    memcpy(slot.name, name, static_cast<size_t>(length));
    return true;
}

// Takes the name the kernel saved for `pid` into the slot; a process gone before its name was
// read may have been saved since the list was last read, which is read again when it may be.
void TakeSavedName(KernelSession& session, int pid, KernelCommSlot& slot)
{
    const char* comm = tep_data_comm_from_pid(session.tep, pid);
    if (strcmp(comm, "<...>") == 0 && ReloadKernelCommandNames(session)) {
        comm = tep_data_comm_from_pid(session.tep, pid);
    }
    slot.unknown = strcmp(comm, "<...>") == 0;
    slot.namesReadAt = session.commsLoadedAt;
    size_t length = strnlen(comm, KERNEL_COMM_LENGTH);
    slot.length = static_cast<uint8_t>(length);
    memcpy(slot.name, comm, length);
}

// The name of `pid`, through the cache: the live process's, else the one the kernel saved.
const KernelCommSlot& CommandName(KernelSession& session, int pid)
{
    KernelCommSlot& slot = session.comms[static_cast<uint32_t>(pid) & (KERNEL_COMM_SLOTS - 1)];
    if (slot.pid == pid && slot.generation == session.commGeneration) {
        // A name not known is asked for again once the kernel's list has been or may be read
        // again; a known one is kept until the cache's next generation.
        if (slot.unknown && (slot.namesReadAt != session.commsLoadedAt ||
                             MonotonicNanoseconds() - session.commsLoadedAt >=
                                 KERNEL_COMM_RELOAD_NS)) {
            TakeSavedName(session, pid, slot);
        }
        return slot;
    }
    slot.pid = pid;
    slot.generation = session.commGeneration;
    slot.unknown = false;
    if (pid != 0 && ReadProcessName(pid, slot)) {
        return slot;
    }
    TakeSavedName(session, pid, slot);
    return slot;
}

// The event type of `id`, looked up at its first event: its name and format text.
KernelEventType& EventType(KernelSession& session, int id)
{
    size_t index = static_cast<size_t>(id);
    if (index >= session.types.size()) {
        session.types.resize(index + 1, KernelEventType{false, false, {}, {}, {}, false, 0});
    }
    KernelEventType& type = session.types[index];
    if (type.looked) {
        return type;
    }
    type.looked = true;
    struct tep_event* event = tep_find_event(session.tep, id);
    if (event == nullptr) {
        return type;
    }
    int size = 0;
    char* format = tracefs_event_file_read(session.instance, event->system, event->name,
                                           "format", &size);
    if (format == nullptr || size <= 0) {
        free(format);
        return type;
    }
    type.system = event->system;
    type.name = type.system + ":" + event->name;
    type.format.assign(format, static_cast<size_t>(size));
    free(format);
    // A description that no record can hold leaves the events unformatted (kelfmt shows them
    // in hexadecimal), but they are still written.
    type.known = KERNEL_FORMAT_FIXED_SIZE + type.system.size() + type.format.size() <=
                 TRACE_RECORD_MAX_PAYLOAD;
    if (!type.known) {
        fprintf(stderr, "keltrace: the format of %s is too long for a record; its events are "
                        "written without it\n", type.name.c_str());
        fflush(stderr);
    }
    return type;
}

void AddFormatRecord(KernelSession& session, KernelEventType& type, int id,
                     FacilityAttachment& attachment, KernelCounts& counts)
{
    size_t size = KERNEL_FORMAT_FIXED_SIZE + type.system.size() + type.format.size();
    uint8_t* payload = AddBatchRecord(session, attachment, counts, RECORD_KIND_KERNEL_FORMAT,
                                      static_cast<uint16_t>(id), 0, size);
    KernelFormatPayload fixed;
    fixed.longSize = static_cast<uint8_t>(sizeof(long));
    fixed.flags = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? KERNEL_FORMAT_FLAG_BIG_ENDIAN : 0;
    fixed.systemLength = static_cast<uint16_t>(type.system.size());
    memcpy(payload, &fixed, sizeof fixed);
    memcpy(payload + KERNEL_FORMAT_FIXED_SIZE, type.system.data(), type.system.size());
    memcpy(payload + KERNEL_FORMAT_FIXED_SIZE + type.system.size(), type.format.data(),
           type.format.size());
    type.formatWritten = true;
    type.formatWrittenAt = session.bytesBuilt;
}

} // namespace

void AddKernelEvent(KernelSession& session, KernelCpuReader& cpu, FacilityAttachment& attachment,
                    KernelCounts& counts)
{
    struct tep_record record;
    memset(&record, 0, sizeof record);
    record.ts = cpu.time;
    record.data = cpu.data;
    record.size = cpu.size;
    record.cpu = cpu.cpu;
    int id = tep_data_type(session.tep, &record);
    int pid = tep_data_pid(session.tep, &record);
    KernelEventType& type = EventType(session, id);
    // With many event types at once the formats are repeated less often, so that they stay
    // a small part of the trace (at most about one sixteenth).
    uint64_t repeat = session.formatRepeatBytes;
    uint64_t spread = KERNEL_FORMAT_SHARE * session.formatBytesOfTypes;
    repeat = spread > repeat ? spread : repeat;
    if (type.known && (!type.formatWritten || session.bytesBuilt - type.formatWrittenAt >= repeat)) {
        if (!type.formatWritten) {
            session.formatBytesOfTypes += TRACE_RECORD_HEADER_SIZE + KERNEL_FORMAT_FIXED_SIZE +
                                          type.system.size() + type.format.size();
        }
        AddFormatRecord(session, type, id, attachment, counts);
    }
    const KernelCommSlot& comm = CommandName(session, pid);

    uint16_t flags = KERNEL_FLAG_RAW_FIELDS;
    size_t fixed = KERNEL_PAYLOAD_FIXED_SIZE + KERNEL_PAYLOAD_TEXT_LENGTH_SIZE + comm.length +
                   KERNEL_PAYLOAD_TEXT_LENGTH_SIZE + type.name.size();
    size_t fieldsSize = static_cast<size_t>(cpu.size);
    if (fixed + fieldsSize > TRACE_RECORD_MAX_PAYLOAD) {
        flags |= KERNEL_FLAG_FIELDS_CUT;
        fieldsSize = TRACE_RECORD_MAX_PAYLOAD - fixed;
    }
    uint8_t* payload = AddBatchRecord(session, attachment, counts, RECORD_KIND_KERNEL, 0, 0,
                                      fixed + fieldsSize);
    KernelEventPayload event;
    event.time = cpu.time + static_cast<uint64_t>(session.wallOffsetNs);
    event.pid = static_cast<uint32_t>(pid);
    event.cpu = static_cast<uint16_t>(cpu.cpu);
    event.flags = flags;
    memcpy(payload, &event, sizeof event);
    size_t at = KERNEL_PAYLOAD_FIXED_SIZE;
    PutTextLength(payload + at, comm.length);
    memcpy(payload + at + KERNEL_PAYLOAD_TEXT_LENGTH_SIZE, comm.name, comm.length);
    at += KERNEL_PAYLOAD_TEXT_LENGTH_SIZE + comm.length;
    PutTextLength(payload + at, type.name.size());
    memcpy(payload + at + KERNEL_PAYLOAD_TEXT_LENGTH_SIZE, type.name.data(), type.name.size());
    at += KERNEL_PAYLOAD_TEXT_LENGTH_SIZE + type.name.size();
    memcpy(payload + at, cpu.data, fieldsSize);
    counts.eventsRead++;
}

uint8_t* AddBatchRecord(KernelSession& session, FacilityAttachment& attachment,
                        KernelCounts& counts, uint8_t kind, uint16_t major, uint16_t minor,
                        size_t payloadSize)
{
    KernelBatch& batch = session.batch;
    size_t size = TRACE_RECORD_HEADER_SIZE + payloadSize;
    if (batch.used + size > session.batchLimit) {
        WriteKernelBatch(session, attachment, counts);
    }
    TraceRecordHeader header;
    memset(&header, 0, sizeof header);
    header.size = static_cast<uint16_t>(size);
    header.kind = kind;
    header.major = major;
    header.minor = minor;
    uint8_t* at = batch.bytes.data() + batch.used;
    memcpy(at, &header, sizeof header);
    batch.used += size;
    batch.count++;
    session.bytesBuilt += size;
    return at + sizeof header;
}

void WriteKernelBatch(KernelSession& session, FacilityAttachment& attachment,
                      KernelCounts& counts)
{
    KernelBatch& batch = session.batch;
    if (batch.count == 0) {
        return;
    }
    FacilityResult result = WriteTraceRecords(attachment, batch.bytes.data(), batch.used);
    if (result == FACILITY_OK) {
        counts.recordsWritten += batch.count;
    } else {
        if (counts.recordsNotWritten == 0) {
            counts.firstRefusal = result;
            counts.firstRefusalErrno = attachment.lastErrno;
        }
        counts.recordsNotWritten += batch.count;
    }
    batch.used = 0;
    batch.count = 0;
}
