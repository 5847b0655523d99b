/*
 * Copies out a fixed head, then walks two length-prefixed strings with one running offset and
 * takes the rest as fields; strings and fields stay pointers into the payload, so a KernelEvent
 * lives no longer than its record's bytes.
 */
#include "tools/kelfmt/kernelpayload.h"

#include <cstring>

static bool TakeString(const uint8_t* payload, size_t size, size_t* at, const uint8_t** text,
                       size_t* length)
{
    KernelPayloadTextLength bytes;
    if (size - *at < sizeof bytes) {
        return false;
    }
    // Copied because a string of odd length before it can leave it unaligned.
    memcpy(&bytes, payload + *at, sizeof bytes);
    *at += sizeof bytes;
    // Subtracting cannot wrap, as *at never passes size: with 4 bytes left, a length of 4 passes
    // and 5 is refused.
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
    KernelEventPayload fixed;
    memcpy(&fixed, event.payload, sizeof fixed);
    kernel.time = fixed.time;
    kernel.pid = fixed.pid;
    kernel.cpu = fixed.cpu;
    kernel.flags = fixed.flags;
    size_t at = KERNEL_PAYLOAD_FIXED_SIZE;
    if (!TakeString(event.payload, size, &at, &kernel.comm, &kernel.commLength) ||
        !TakeString(event.payload, size, &at, &kernel.name, &kernel.nameLength)) {
        // The fixed members are already overwritten here.
        return false;
    }
    kernel.fields = event.payload + at;
    kernel.fieldsLength = size - at;
    return true;
}
