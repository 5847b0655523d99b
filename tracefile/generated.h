// The payload of a generated event (RECORD_KIND_GENERATED), which a reader can check from its
// bytes alone: byte k is byte k of the generator's counter as a little-endian 64-bit number
// for k < 8, and (counter + k) mod 256 from k = 8 on. The counter counts the events of one
// run of the generator from 0; it has nothing to do with the sequence number.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t GENERATED_COUNTER_SIZE = 8;

// Fills `size` bytes of payload for event number `counter`.
void FillGeneratedPayload(uint64_t counter, uint8_t* payload, size_t size);

// True when `size` bytes follow the pattern; *counter gets the counter they carry (only its
// low `size` bytes when the payload is shorter than 8 bytes).
bool IsGeneratedPayloadValid(const uint8_t* payload, size_t size, uint64_t* counter);
