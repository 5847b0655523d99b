// Kernel events into records: the event's data kept as the kernel recorded it, with its time,
// pid, CPU, process name and event name beside it, and before the first event of each type (and
// again now and then) a record with that type's format description, which kelfmt formats by.
#include "tools/keltrace/kernelpayload.h"

#include "tracefile/record.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>

namespace {

// The length in front of a text of the payload.
void PutTextLength(uint8_t* at, size_t length)
{
    KernelPayloadTextLength value = static_cast<KernelPayloadTextLength>(length);
    // Copied bytewise because the place may be unaligned: the second length follows a process name
    // of any length.
    memcpy(at, &value, sizeof value);
}

// The payload is the fixed part, the system's name and the format text, back to back without
// terminators. Only the system's length is stored, so the format text is whatever remains up to
// the payload's end.
void AddFormatRecord(KernelSession& session, KernelEventType& type, int id)
{
    size_t size = KERNEL_FORMAT_FIXED_SIZE + type.system.size() + type.format.size();
    uint8_t* payload = AddBatchRecord(session.batch, RECORD_KIND_KERNEL_FORMAT,
                                      static_cast<uint16_t>(id), 0, size);
    KernelFormatPayload fixed;
    fixed.longSize = static_cast<uint8_t>(sizeof(long));
    fixed.flags = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? KERNEL_FORMAT_FLAG_BIG_ENDIAN : 0;
    fixed.systemLength = static_cast<uint16_t>(type.system.size());
    memcpy(payload, &fixed, sizeof fixed);
    memcpy(payload + KERNEL_FORMAT_FIXED_SIZE, type.system.data(), type.system.size());
    memcpy(payload + KERNEL_FORMAT_FIXED_SIZE + type.system.size(), type.format.data(),
           type.format.size());
    // The size noted counts the record header too, and bytesBuilt is the same counter that
    // IsKernelFormatDue is given.
    NoteKernelFormatWritten(session.formats, type, TRACE_RECORD_HEADER_SIZE + size,
                            session.batch.bytesBuilt);
}

} // namespace

void AddKernelEvent(KernelSession& session, KernelCpuReader& cpu)
{
    struct tep_record record;
    // Only the four members below are filled in; the type and pid are then parsed out of the
    // event's data.
    memset(&record, 0, sizeof record);
    record.ts = cpu.time;
    record.data = cpu.data;
    record.size = cpu.size;
    record.cpu = cpu.cpu;
    int id = tep_data_type(session.formats.tep, &record);
    int pid = tep_data_pid(session.formats.tep, &record);
    KernelEventType& type = KernelEventTypeOf(session.formats, session.instance, id);
    // Must come before the event's own AddBatchRecord, so that the description stands ahead of the
    // raw fields that need it.
    if (IsKernelFormatDue(session.formats, type, session.batch.bytesBuilt)) {
        AddFormatRecord(session, type, id);
    }
    const KernelCommSlot& comm = KernelCommandName(session.names, pid);

    uint16_t flags = KERNEL_FLAG_RAW_FIELDS;
    size_t fixed = KERNEL_PAYLOAD_FIXED_SIZE + KERNEL_PAYLOAD_TEXT_LENGTH_SIZE + comm.length +
                   KERNEL_PAYLOAD_TEXT_LENGTH_SIZE + type.name.size();
    size_t fieldsSize = static_cast<size_t>(cpu.size);
    // Only the raw fields give way, at their end; both names stay whole. With a maximum of 1000
    // and 60 bytes fixed, 1200 bytes of fields would keep their first 940.
    if (fixed + fieldsSize > TRACE_RECORD_MAX_PAYLOAD) {
        flags |= KERNEL_FLAG_FIELDS_CUT;
        fieldsSize = TRACE_RECORD_MAX_PAYLOAD - fixed;
    }
    uint8_t* payload = AddBatchRecord(session.batch, RECORD_KIND_KERNEL, 0, 0,
                                      fixed + fieldsSize);
    KernelEventPayload event;
    event.time = KernelWallTime(session.clock, cpu.time);
    event.pid = static_cast<uint32_t>(pid);
    event.cpu = static_cast<uint16_t>(cpu.cpu);
    event.flags = flags;
    memcpy(payload, &event, sizeof event);
    // From here `at` steps over each length and its text: after a 4-byte process name, the event
    // name's length lies KERNEL_PAYLOAD_TEXT_LENGTH_SIZE + 4 further on.
    size_t at = KERNEL_PAYLOAD_FIXED_SIZE;
    PutTextLength(payload + at, comm.length);
    memcpy(payload + at + KERNEL_PAYLOAD_TEXT_LENGTH_SIZE, comm.name, comm.length);
    at += KERNEL_PAYLOAD_TEXT_LENGTH_SIZE + comm.length;
    PutTextLength(payload + at, type.name.size());
    memcpy(payload + at + KERNEL_PAYLOAD_TEXT_LENGTH_SIZE, type.name.data(), type.name.size());
    at += KERNEL_PAYLOAD_TEXT_LENGTH_SIZE + type.name.size();
    // The fields have no length in front, as they fill the rest of the payload.
    memcpy(payload + at, cpu.data, fieldsSize);
    // Counts events, cut ones included, but not format records.
    session.readers.eventsRead++;
}
