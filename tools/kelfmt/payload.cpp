#include "tools/kelfmt/payload.h"

#include "tracefacility/generated.h"
#include "tracefacility/record.h"

#include <cstring>

PayloadVerdict JudgePayload(const EventRecord& event)
{
    PayloadVerdict verdict{true, 0};
    if (event.kind == RECORD_KIND_GENERATED) {
        verdict.sound = IsGeneratedPayloadValid(event.payload, event.payloadSize, &verdict.value);
    } else if (event.kind == RECORD_KIND_LOSS) {
        verdict.sound = event.payloadSize >= sizeof verdict.value;
        if (verdict.sound) {
            memcpy(&verdict.value, event.payload, sizeof verdict.value);
        }
    }
    return verdict;
}
