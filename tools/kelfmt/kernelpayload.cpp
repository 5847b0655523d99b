#include "tools/kelfmt/kernelpayload.h"

#include <cstring>

static bool TakeString(const uint8_t* payload, size_t size, size_t* at, const uint8_t** text,
                       size_t* length)
{
    uint16_t bytes;
    if (size - *at < sizeof bytes) {
        return false;
    }
    memcpy(&bytes, payload + *at, sizeof bytes);
    *at += sizeof bytes;
    if (size - *at < bytes) {
        return false;
    }
    *text = payload + *at;
    *length = bytes;
    *at += bytes;
    return true;
}

bool DecodeKernelEvent(const EventRecord& event, KernelEvent& kernel)
{
    size_t size = event.payloadSize;
    if (size < KERNEL_PAYLOAD_FIXED_SIZE) {
        return false;
    }
    memcpy(&kernel.time, event.payload, sizeof kernel.time);
    memcpy(&kernel.pid, event.payload + 8, sizeof kernel.pid);
    memcpy(&kernel.cpu, event.payload + 12, sizeof kernel.cpu);
    memcpy(&kernel.flags, event.payload + 14, sizeof kernel.flags);
    size_t at = KERNEL_PAYLOAD_FIXED_SIZE;
    if (!TakeString(event.payload, size, &at, &kernel.comm, &kernel.commLength) ||
        !TakeString(event.payload, size, &at, &kernel.name, &kernel.nameLength)) {
        return false;
    }
    kernel.fields = event.payload + at;
    kernel.fieldsLength = size - at;
    return true;
}
