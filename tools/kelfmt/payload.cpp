/*
 * Judges a payload by the event's kind: a generated one by its pattern, a loss record by its size;
 * other kinds keep the starting verdict, sound with value 0.
 */
#include "tools/kelfmt/payload.h"

#include "tracefile/generated.h"
#include "tracefile/record.h"

#include <cstring>

PayloadVerdict JudgePayload(const EventRecord& event)
{
    PayloadVerdict verdict{true, 0};
    if (event.kind == RECORD_KIND_GENERATED) {
        verdict.sound = IsGeneratedPayloadValid(event.payload, event.payloadSize, &verdict.value);
    } else if (event.kind == RECORD_KIND_LOSS) {
        LossPayload loss;
        verdict.sound = event.payloadSize >= sizeof loss;
        if (verdict.sound) {
            // Copied out, so the payload need not be aligned for a LossPayload.
            memcpy(&loss, event.payload, sizeof loss);
            verdict.value = loss.lostEvents;
        }
    }
    return verdict;
}
