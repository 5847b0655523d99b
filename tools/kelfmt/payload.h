// What a payload says and whether it is sound, judged once per event for every output.
#pragma once

#include "tools/kelfmt/event.h"

#include <cstdint>

struct PayloadVerdict {
    bool sound;     // generated: follows the pattern; loss: holds its count
    uint64_t value; // generated: the generator's counter; loss: the events the source lost
};

// Judges generated and loss payloads; every other kind is sound as it is.
PayloadVerdict JudgePayload(const EventRecord& event);
