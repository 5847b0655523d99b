/*
 * Collects output in a fixed buffer for each sink and hands it on when room runs out or
 * FlushOutput is called: to a descriptor, or, where that is negative, to the end of a string.
 * InitOutputSink must come first, since it sizes the buffer. PutDecimal and PutHexByte reserve
 * space with MakeRoom, then write at used and move it on. A failed write marks the sink for good:
 * later bytes are dropped, and FlushOutput returns false from then on.
 */
#include "tools/kelfmt/outputsink.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

void InitOutputSink(OutputSink& sink, int fd, std::string* kept, const char* name)
{
    sink.fd = fd;
    sink.kept = kept;
    sink.name = name;
    sink.buffer.assign(OUTPUT_BUFFER_SIZE, 0);
    sink.used = 0;
    sink.failed = false;
    sink.error = 0;
    for (DecimalHead& head : sink.heads) {
        // 0 means no head is kept yet: a number of nine digits or more has a head of at least 1.
        head.head = 0;
    }
}

// Every byte is written or the sink is marked failed; EINTR is retried.
static void WriteAll(OutputSink& sink, const char* bytes, size_t size)
{
    while (size > 0 && !sink.failed) {
        // write may take fewer bytes than asked; the loop goes on with the rest.
        ssize_t written = write(sink.fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            sink.failed = true;
            sink.error = errno;
            return;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

bool FlushOutput(OutputSink& sink)
{
    if (sink.used > 0 && !sink.failed) {
        if (sink.fd >= 0) {
            WriteAll(sink, sink.buffer.data(), sink.used);
        } else if (sink.kept != nullptr) {
            sink.kept->append(sink.buffer.data(), sink.used);
        }
    }
    // Emptied even after a failure, so that the writers still find room.
    sink.used = 0;
    return !sink.failed;
}

void MakeRoom(OutputSink& sink, size_t size)
{
    // size must not exceed OUTPUT_BUFFER_SIZE, as a flush frees no more than that.
    if (OUTPUT_BUFFER_SIZE - sink.used < size) {
        FlushOutput(sink);
    }
}

void PutBytesInPieces(OutputSink& sink, const void* bytes, size_t size)
{
    const char* from = static_cast<const char*>(bytes);
    while (size > 0) {
        // Flushes only a full buffer, so the last piece stays behind for a later flush.
        if (sink.used == OUTPUT_BUFFER_SIZE) {
            FlushOutput(sink);
        }
        size_t room = OUTPUT_BUFFER_SIZE - sink.used;
        size_t piece = size < room ? size : room;
        memcpy(sink.buffer.data() + sink.used, from, piece);
        sink.used += piece;
        from += piece;
        size -= piece;
    }
}

static constexpr const char* DIGIT_PAIRS = DECIMAL_PAIRS;

// Powers of ten, for the count of a number's digits.
static const uint64_t POWERS_OF_TEN[20] = {1ull,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull,
                                           10000000000000000ull,
                                           100000000000000000ull,
                                           1000000000000000000ull,
                                           10000000000000000000ull};

// Written straight into the buffer, from the last digit back.
void PutDecimal(OutputSink& sink, uint64_t value)
{
    // Digits from the bit length (1233 / 4096 is just above log10 2), one more where the value
    // reaches the next power; zero has one.
    int bits = 64 - __builtin_clzll(value | 1);
    // 999 and 1000 both have 10 bits, and 12330 >> 12 is 3; 999 is below 1000 and keeps 3 digits,
    // 1000 reaches it and gets 4. With 64 bits the index is 19, the table's last.
    int length = (bits * 1233) >> 12;
    length += value >= POWERS_OF_TEN[length] || value == 0 ? 1 : 0;
    MakeRoom(sink, 20);
    // Taken after MakeRoom, whose flush resets used.
    char* at = sink.buffer.data() + sink.used + length;
    if (length >= DECIMAL_HEAD_FROM) {
        // The head as written last for this length, or anew (copied whole: the room holds
        // it, and the last eight digits go over what is beyond it), then the last eight digits.
        uint64_t head = value / 100000000;
        // 12345678901 splits into head 123 and tail 45678901; its length is 11, so the head's
        // digits end at text + 3.
        uint32_t tail = static_cast<uint32_t>(value % 100000000);
        DecimalHead& kept = sink.heads[length];
        if (kept.head != head) {
            char* digit = kept.text + (length - 8);
            uint64_t rest = head;
            do {
                *--digit = static_cast<char>('0' + rest % 10);
                rest /= 10;
            } while (rest != 0);
            kept.head = head;
        }
        memcpy(sink.buffer.data() + sink.used, kept.text, sizeof kept.text);
        // Four pairs whatever the tail, so 5 is written as 00000005.
        for (int i = 0; i < 4; i++) {
            uint32_t pair = tail % 100;
            tail /= 100;
            at -= 2;
            at[0] = DIGIT_PAIRS[pair * 2];
            at[1] = DIGIT_PAIRS[pair * 2 + 1];
        }
        sink.used += static_cast<size_t>(length);
        return;
    }
    while (value >= 100) {
        uint64_t pair = value % 100;
        value /= 100;
        at -= 2;
        at[0] = DIGIT_PAIRS[pair * 2];
        at[1] = DIGIT_PAIRS[pair * 2 + 1];
    }
    // A last single digit must not get the leading zero of its pair: 123 leaves 1 here.
    if (value >= 10) {
        at -= 2;
        at[0] = DIGIT_PAIRS[value * 2];
        at[1] = DIGIT_PAIRS[value * 2 + 1];
    } else {
        *--at = static_cast<char>('0' + value);
    }
    sink.used += static_cast<size_t>(length);
}

void PutSignedDecimal(OutputSink& sink, int64_t value)
{
    if (value < 0) {
        PutChar(sink, '-');
        // Negated as unsigned, because the lowest int64_t has no positive counterpart; it comes
        // out as 9223372036854775808.
        PutDecimal(sink, static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
        return;
    }
    PutDecimal(sink, static_cast<uint64_t>(value));
}

void PutZeroPadded(OutputSink& sink, uint64_t value, int digits)
{
    char text[20];
    if (digits > 20) {
        digits = 20;
    }
    // A minimum width, as printf's "%03d": a number longer than it is printed whole.
    uint64_t limit = 1;
    // limit stops at the first power of ten above value, or at 10 to the power of digits. At 20
    // digits the last step can wrap, but only for values of 10^19 and more; the wrapped limit is
    // still below them, so they are printed whole.
    for (int digit = 0; digit < digits && limit <= value; digit++) {
        limit *= 10;
    }
    // The test of digits matters for value 0, which is below the starting limit of 1.
    if (limit <= value || digits <= 0) {
        PutDecimal(sink, value);
        return;
    }
    // Pairs from the right, then one digit if the width is odd: 7 in width 3 puts 07 at text[1]
    // and 0 at text[0].
    int at = digits;
    while (at >= 2) {
        uint64_t pair = value % 100;
        value /= 100;
        at -= 2;
        text[at] = DIGIT_PAIRS[pair * 2];
        text[at + 1] = DIGIT_PAIRS[pair * 2 + 1];
    }
    if (at == 1) {
        text[0] = static_cast<char>('0' + value % 10);
    }
    PutBytes(sink, text, static_cast<size_t>(digits));
}

void PutHexByte(OutputSink& sink, uint8_t byte)
{
    static const char hexDigits[] = "0123456789abcdef";
    // One reservation covers both digits; 0x0F gives 0f.
    MakeRoom(sink, 2);
    sink.buffer[sink.used++] = hexDigits[byte >> 4];
    sink.buffer[sink.used++] = hexDigits[byte & 0x0F];
}
