/*
 * Wraps WriteTraceRecord for two record kinds, passing the caller's attachment and codes through
 * and returning its result unchanged.
 */
#include "tracefacility/writer.h"

#include "tracefacility/record.h"

FacilityResult WriteUserEvent(FacilityAttachment& attachment, uint16_t major, uint16_t minor,
                              const char* text, size_t length)
{
    return WriteTraceRecord(attachment, RECORD_KIND_USER, major, minor, text, length);
}

FacilityResult WriteLossRecord(FacilityAttachment& attachment, uint16_t major, uint16_t minor,
                               uint64_t lostEvents)
{
    // The payload is the parameter's own 8 bytes in host byte order, the size of LossPayload.
    return WriteTraceRecord(attachment, RECORD_KIND_LOSS, major, minor, &lostEvents,
                            sizeof lostEvents);
}
