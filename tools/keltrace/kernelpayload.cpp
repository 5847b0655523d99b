// The payload of a kernel record, formatted when the event is read, so that a formatter on any
// machine prints it without the kernel's format files.
#include "tools/keltrace/kernelsource.h"

#include "tracefacility/record.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_COMM_LENGTH = 64;  // the kernel keeps 16 bytes
constexpr size_t MAX_NAME_LENGTH = 256; // system and event are directory names of tracefs

void PutU16(uint8_t* at, uint16_t value)
{
    memcpy(at, &value, sizeof value);
}

// Puts a u16 length and the bytes of `text`, at most `maximum` of them; the bytes used.
size_t PutCounted(uint8_t* at, const char* text, size_t length, size_t maximum)
{
    if (length > maximum) {
        length = maximum;
    }
    PutU16(at, static_cast<uint16_t>(length));
    memcpy(at + sizeof(uint16_t), text, length);
    return sizeof(uint16_t) + length;
}

// Learns the name of a process the kernel has not told yet (its name is saved a little after
// its first events) from /proc; left unknown when the process is gone.
void LearnCommandName(struct tep_handle* tep, int pid)
{
    if (pid == 0 || tep_is_pid_registered(tep, pid)) {
        return;
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char name[MAX_COMM_LENGTH + 1];
    ssize_t length = read(fd, name, MAX_COMM_LENGTH);
    close(fd);
    if (length <= 0) {
        return;
    }
    name[name[length - 1] == '\n' ? length - 1 : length] = '\0';
    // Fails only without memory, which leaves the name unknown.
    (void)tep_override_comm(tep, name, pid);
}

} // namespace

size_t FormatKernelPayload(KernelSession& session, struct tep_event* event,
                           struct tep_record* record, int cpu, uint8_t* payload)
{
    int pid = tep_data_pid(session.tep, record);
    uint64_t time = record->ts + static_cast<uint64_t>(session.wallOffsetNs);
    uint32_t pidField = static_cast<uint32_t>(pid);
    uint16_t flags = 0;
    memcpy(payload, &time, sizeof time);
    memcpy(payload + 8, &pidField, sizeof pidField);
    PutU16(payload + 12, static_cast<uint16_t>(cpu));

    size_t at = KERNEL_PAYLOAD_FIXED_SIZE;
    LearnCommandName(session.tep, pid);
    const char* comm = tep_data_comm_from_pid(session.tep, pid);
    at += PutCounted(payload + at, comm, strlen(comm), MAX_COMM_LENGTH);

    char name[MAX_NAME_LENGTH + 1];
    int nameLength = snprintf(name, sizeof name, "%s:%s", event->system, event->name);
    at += PutCounted(payload + at, name, nameLength > 0 ? static_cast<size_t>(nameLength) : 0,
                     MAX_NAME_LENGTH);

    trace_seq_reset(&session.fields);
    tep_print_event(session.tep, &session.fields, record, "%s", TEP_PRINT_INFO);
    size_t fieldsLength = session.fields.state == TRACE_SEQ__GOOD ? session.fields.len : 0;
    size_t room = TRACE_RECORD_MAX_PAYLOAD - at;
    if (session.fields.state != TRACE_SEQ__GOOD || fieldsLength > room) {
        flags |= KERNEL_FLAG_FIELDS_TRUNCATED;
        fieldsLength = fieldsLength > room ? room : fieldsLength;
    }
    memcpy(payload + at, session.fields.buffer, fieldsLength);
    PutU16(payload + 14, flags);
    return at + fieldsLength;
}
