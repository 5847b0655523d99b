// A kernel page checked whole before kbuffer is given it. kbuffer reads the time stamp and the
// commit word, the missed-events count behind the committed bytes when the commit word says it
// is there, and then entry after entry, each found from the one before: it follows every length
// it reads and checks none but the commit's. So the walk here is kbuffer's own, entry for entry
// (the same words, the same arithmetic, the same end), and a page is passed on only when every
// word kbuffer will read lies within the bytes the record holds, every entry moves it forward
// and no length leads it past the committed bytes.
#include "tools/kelfmt/kernelpages.h"

#include "tracefile/record.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

uint64_t ReadPageNumber(const uint8_t* bytes, uint32_t size, bool bigEndian)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; i++) {
        uint32_t at = bigEndian ? i : size - 1 - i;
        value = value << 8 | bytes[at];
    }
    return value;
}

bool Refuse(char* why, size_t whySize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

bool Refuse(char* why, size_t whySize, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(why, whySize, format, arguments);
    va_end(arguments);
    return false;
}

// One entry of a page as kbuffer reads it.
struct PageEntry {
    uint32_t type;   // the low five bits of its first word (the top five in a big-endian page)
    uint32_t next;   // where the next entry begins
};

enum EntryVerdict {
    ENTRY_SOUND,
    ENTRY_LAST_WORD, // padding of one word that ends the committed bytes
    ENTRY_PAST_END, // a word or a length of it lies beyond the end
    ENTRY_BAD,      // it would not move the walk forward to a word boundary
};

// Reads the entry at `at` of the event bytes, of which `end` may be walked; `base` is where the
// event bytes begin in the page, for the reason given.
EntryVerdict ReadEntry(const uint8_t* bytes, uint32_t at, uint32_t end, uint32_t base,
                       bool bigEndian, PageEntry& entry, char* why, size_t whySize)
{
    if (end - at < 4) {
        Refuse(why, whySize, "an entry header at page offset %u is cut by the end of the "
                             "committed bytes", base + at);
        return ENTRY_PAST_END;
    }
    uint32_t word = static_cast<uint32_t>(ReadPageNumber(bytes + at, 4, bigEndian));
    entry.type = bigEndian ? (word >> 27) & 31 : word & 31;
    if (entry.type >= 1 && entry.type <= 28) {
        uint32_t length = entry.type * 4;
        if (end - at - 4 < length) {
            Refuse(why, whySize, "an event of %u bytes at page offset %u runs past the "
                                 "committed bytes", length, base + at);
            return ENTRY_PAST_END;
        }
        entry.next = at + 4 + length;
        return ENTRY_SOUND;
    }
    // The kernel ends a page whose last event left one word free with padding of that word
    // alone, without the length kbuffer would read behind it: the page's events end there.
    if (entry.type == KERNEL_ENTRY_PADDING && end - at == 4) {
        entry.next = end;
        return ENTRY_LAST_WORD;
    }
    // Every other kind has a second word.
    if (end - at < 8) {
        Refuse(why, whySize, "an entry of type %u at page offset %u is cut by the end of the "
                             "committed bytes", entry.type, base + at);
        return ENTRY_PAST_END;
    }
    uint32_t second = static_cast<uint32_t>(ReadPageNumber(bytes + at + 4, 4, bigEndian));
    switch (entry.type) {
    case 0: {
        // The second word is the length of the data and of itself; kbuffer rounds the data
        // up to a word.
        if (second < 4) {
            Refuse(why, whySize, "an event at page offset %u gives a length of %u", base + at,
                   second);
            return ENTRY_BAD;
        }
        uint64_t length = (static_cast<uint64_t>(second) - 4 + 3) & ~uint64_t{3};
        if (end - at - 8 < length) {
            Refuse(why, whySize, "an event of %llu bytes at page offset %u runs past the "
                                 "committed bytes",
                   static_cast<unsigned long long>(length), base + at);
            return ENTRY_PAST_END;
        }
        entry.next = at + 8 + static_cast<uint32_t>(length);
        return ENTRY_SOUND;
    }
    case KERNEL_ENTRY_PADDING:
        // Its length counts from the second word on.
        if (second % 4 != 0) {
            Refuse(why, whySize, "padding of %u bytes at page offset %u leaves the word "
                                 "boundaries", second, base + at);
            return ENTRY_BAD;
        }
        if (second > end - at - 4) {
            Refuse(why, whySize, "padding of %u bytes at page offset %u runs past the "
                                 "committed bytes", second, base + at);
            return ENTRY_PAST_END;
        }
        entry.next = at + 4 + second;
        return ENTRY_SOUND;
    default:
        // A time extend or an absolute time stamp: the high bits of a time in the second word.
        entry.next = at + 8;
        return ENTRY_SOUND;
    }
}

// Walks the entries from 0 up to `end`; a cut page stops at the first entry it does not hold
// whole, every page at a padding word that ends it. Counts the data events and sets *walked to
// where the walk ended: kbuffer is given the bytes up to there.
bool WalkEntries(const uint8_t* bytes, uint32_t end, uint32_t base, bool bigEndian, bool cut,
                 uint32_t* events, uint32_t* walked, char* why, size_t whySize)
{
    *events = 0;
    uint32_t at = 0;
    while (at < end) {
        PageEntry entry;
        EntryVerdict verdict = ReadEntry(bytes, at, end, base, bigEndian, entry, why, whySize);
        if ((verdict == ENTRY_PAST_END && cut) || verdict == ENTRY_LAST_WORD) {
            break;
        }
        if (verdict != ENTRY_SOUND) {
            return false;
        }
        if (entry.type <= 28) {
            (*events)++;
        }
        at = entry.next;
    }
    *walked = at;
    return true;
}

} // namespace

bool CheckKernelPage(const KernelPageLayout& layout, const uint8_t* payload, uint32_t size,
                     KernelPageFacts& facts, char* why, size_t whySize)
{
    if (size < KERNEL_PAGE_FIXED_SIZE) {
        return Refuse(why, whySize, "a payload of %u bytes is too short for a kernel page",
                      size);
    }
    KernelPagePayload fixed;
    memcpy(&fixed, payload, sizeof fixed);
    facts.cpu = fixed.cpu;
    facts.pageSize = fixed.pageSize;
    facts.cut = (fixed.flags & KERNEL_PAGE_FLAG_CUT) != 0;
    facts.held = size - static_cast<uint32_t>(KERNEL_PAGE_FIXED_SIZE);
    const uint8_t* page = payload + KERNEL_PAGE_FIXED_SIZE;
    uint32_t dataOffset = layout.dataOffset;
    if ((fixed.flags & ~KERNEL_PAGE_FLAG_CUT) != 0) {
        return Refuse(why, whySize, "cpu %u: page flags 0x%04x that no writer sets", fixed.cpu,
                      fixed.flags);
    }
    if (facts.pageSize < dataOffset || facts.pageSize > KERNEL_PAGE_SIZE_MAX) {
        return Refuse(why, whySize, "cpu %u: a page of %u bytes (%u ... %u are possible)",
                      fixed.cpu, facts.pageSize, dataOffset, KERNEL_PAGE_SIZE_MAX);
    }
    if (facts.cut ? facts.held >= facts.pageSize : facts.held > facts.pageSize) {
        return Refuse(why, whySize, "cpu %u: the record holds %u bytes of a page of %u%s",
                      fixed.cpu, facts.held, facts.pageSize,
                      facts.cut ? ", yet says it was cut" : "");
    }
    if (facts.held < dataOffset) {
        return Refuse(why, whySize, "cpu %u: %u bytes are too few for the page header of %u",
                      fixed.cpu, facts.held, dataOffset);
    }
    facts.timestamp = ReadPageNumber(page, 8, layout.bigEndian);
    uint64_t commit = ReadPageNumber(page + 8, layout.longSize, layout.bigEndian);
    // The kernel adds the missed-events flag, an int of bit 31, to the signed long commit word:
    // a long of 8 bytes then has all its upper half set as well. kbuffer reads the lower half.
    if (layout.longSize == 8 && (commit >> 32) == 0xFFFFFFFFu &&
        (commit & KERNEL_COMMIT_MISSED) != 0) {
        commit &= 0xFFFFFFFFu;
    }
    uint64_t known = KERNEL_COMMIT_SIZE_MASK | KERNEL_COMMIT_MISSED | KERNEL_COMMIT_MISSED_STORED;
    if ((commit & ~known) != 0) {
        return Refuse(why, whySize, "cpu %u: the commit word 0x%llx has bits set that no "
                                    "kernel sets",
                      fixed.cpu, static_cast<unsigned long long>(commit));
    }
    uint32_t committed = static_cast<uint32_t>(commit & KERNEL_COMMIT_SIZE_MASK);
    facts.missed = (commit & KERNEL_COMMIT_MISSED) != 0;
    bool stored = facts.missed && (commit & KERNEL_COMMIT_MISSED_STORED) != 0;
    if (committed > facts.pageSize - dataOffset) {
        return Refuse(why, whySize, "cpu %u: the commit word counts %u bytes of events in a "
                                    "page of %u",
                      fixed.cpu, committed, facts.pageSize);
    }
    uint32_t heldEvents = facts.held - dataOffset;
    facts.missedCounted = false;
    facts.missedCount = 0;
    if (!facts.cut) {
        if (committed > heldEvents) {
            return Refuse(why, whySize, "cpu %u: the commit word counts %u bytes of events, "
                                        "the record holds %u",
                          fixed.cpu, committed, heldEvents);
        }
        if (stored && heldEvents - committed < layout.longSize) {
            return Refuse(why, whySize, "cpu %u: the count of missed events is flagged but "
                                        "not held behind the committed bytes",
                          fixed.cpu);
        }
    }
    if (stored && committed <= heldEvents && heldEvents - committed >= layout.longSize) {
        facts.missedCounted = true;
        facts.missedCount =
            ReadPageNumber(page + dataOffset + committed, layout.longSize, layout.bigEndian);
    }
    uint32_t end = committed;
    if (facts.cut && end > heldEvents) {
        end = heldEvents;
    }
    char entryWhy[160];
    if (!WalkEntries(page + dataOffset, end, dataOffset, layout.bigEndian, facts.cut,
                     &facts.events, &facts.readable, entryWhy, sizeof entryWhy)) {
        return Refuse(why, whySize, "cpu %u: %s", fixed.cpu, entryWhy);
    }
    return true;
}
