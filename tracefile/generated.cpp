#include "tracefile/generated.h"

void FillGeneratedPayload(uint64_t counter, uint8_t* payload, size_t size)
{
    for (size_t k = 0; k < size; k++) {
        payload[k] = k < GENERATED_COUNTER_SIZE ? static_cast<uint8_t>(counter >> (8 * k))
                                                : static_cast<uint8_t>(counter + k);
    }
}

bool IsGeneratedPayloadValid(const uint8_t* payload, size_t size, uint64_t* counter)
{
    uint64_t value = 0;
    for (size_t k = 0; k < size && k < GENERATED_COUNTER_SIZE; k++) {
        value |= static_cast<uint64_t>(payload[k]) << (8 * k);
    }
    for (size_t k = GENERATED_COUNTER_SIZE; k < size; k++) {
        if (payload[k] != static_cast<uint8_t>(value + k)) {
            return false;
        }
    }
    *counter = value;
    return true;
}
