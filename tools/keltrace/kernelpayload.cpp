// Kernel events into records: the event's data kept as the kernel recorded it, with its time,
// pid, CPU, process name and event name beside it, and before the first event of each type (and
// again now and then) a record with that type's format description, which kelfmt formats by.
#include "tools/keltrace/kernelpayload.h"

#include "tracefacility/record.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <cstring>

namespace {

void PutU16(uint8_t* at, uint16_t value)
{
    memcpy(at, &value, sizeof value);
}

void AddFormatRecord(KernelSession& session, KernelEventType& type, int id)
{
    size_t size = KERNEL_FORMAT_FIXED_SIZE + type.system.size() + type.format.size();
    uint8_t* payload = AddBatchRecord(session.batch, RECORD_KIND_KERNEL_FORMAT,
                                      static_cast<uint16_t>(id), 0, size);
    payload[0] = static_cast<uint8_t>(sizeof(long));
    payload[1] = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? KERNEL_FORMAT_FLAG_BIG_ENDIAN : 0;
    PutU16(payload + 2, static_cast<uint16_t>(type.system.size()));
    memcpy(payload + KERNEL_FORMAT_FIXED_SIZE, type.system.data(), type.system.size());
    memcpy(payload + KERNEL_FORMAT_FIXED_SIZE + type.system.size(), type.format.data(),
           type.format.size());
    NoteKernelFormatWritten(session.formats, type, TRACE_RECORD_HEADER_SIZE + size,
                            session.batch.bytesBuilt);
}

} // namespace

void AddKernelEvent(KernelSession& session, KernelCpuReader& cpu)
{
    struct tep_record record;
    memset(&record, 0, sizeof record);
    record.ts = cpu.time;
    record.data = cpu.data;
    record.size = cpu.size;
    record.cpu = cpu.cpu;
    int id = tep_data_type(session.formats.tep, &record);
    int pid = tep_data_pid(session.formats.tep, &record);
    KernelEventType& type = KernelEventTypeOf(session.formats, session.instance, id);
    if (IsKernelFormatDue(session.formats, type, session.batch.bytesBuilt)) {
        AddFormatRecord(session, type, id);
    }
    const KernelCommSlot& comm = KernelCommandName(session.names, pid);

    uint16_t flags = KERNEL_FLAG_RAW_FIELDS;
    size_t fixed = KERNEL_PAYLOAD_FIXED_SIZE + 2 + comm.length + 2 + type.name.size();
    size_t fieldsSize = static_cast<size_t>(cpu.size);
    if (fixed + fieldsSize > TRACE_RECORD_MAX_PAYLOAD) {
        flags |= KERNEL_FLAG_FIELDS_CUT;
        fieldsSize = TRACE_RECORD_MAX_PAYLOAD - fixed;
    }
    uint8_t* payload = AddBatchRecord(session.batch, RECORD_KIND_KERNEL, 0, 0,
                                      fixed + fieldsSize);
    uint64_t time = KernelWallTime(session.clock, cpu.time);
    uint32_t pidField = static_cast<uint32_t>(pid);
    memcpy(payload, &time, sizeof time);
    memcpy(payload + 8, &pidField, sizeof pidField);
    PutU16(payload + 12, static_cast<uint16_t>(cpu.cpu));
    PutU16(payload + 14, flags);
    size_t at = KERNEL_PAYLOAD_FIXED_SIZE;
    PutU16(payload + at, comm.length);
    memcpy(payload + at + 2, comm.name, comm.length);
    at += 2 + comm.length;
    PutU16(payload + at, static_cast<uint16_t>(type.name.size()));
    memcpy(payload + at + 2, type.name.data(), type.name.size());
    at += 2 + type.name.size();
    memcpy(payload + at, cpu.data, fieldsSize);
    session.readers.eventsRead++;
}
