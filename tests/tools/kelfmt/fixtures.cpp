/*
 * Builds trace files from the inside out: a payload gets a record header, records are laid into an
 * STDA copy or a trace block, and these go behind a spool header. The containers take no sequence
 * numbers for their records as arguments but read them back out of the record bytes, so records
 * must be passed oldest first. Each container's checksum is stored last, because it covers the
 * finished header and contents. A test that changes bytes afterwards must restamp the copy or
 * block, unless the wrong checksum is what it wants.
 */
#include "tests/tools/kelfmt/fixtures.h"

#include "tracefile/checksum.h"
#include "tracefile/generated.h"
#include "tracefile/record.h"
#include "tracefile/spoolheader.h"
#include "tracefile/stda.h"
#include "tracefile/traceblock.h"

#include <cstring>

// Overwrites bytes in place and never grows the string, so offset plus the word's size must lie
// inside it. The copy is in the host's byte order, which gives the little-endian layout on a
// little-endian machine. memcpy also allows offsets that are not aligned.
void PutWord16(std::string& bytes, size_t offset, uint16_t value)
{
    memcpy(&bytes[offset], &value, sizeof value);
}

void PutWord32(std::string& bytes, size_t offset, uint32_t value)
{
    memcpy(&bytes[offset], &value, sizeof value);
}

void PutWord64(std::string& bytes, size_t offset, uint64_t value)
{
    memcpy(&bytes[offset], &value, sizeof value);
}

std::string MakeRecord(const RecordFields& fields, const std::string& payload)
{
    TraceRecordHeader header = {};
    // The size counts header and payload together in 16 bits, so the sum must not exceed 65535.
    header.size = static_cast<uint16_t>(TRACE_RECORD_HEADER_SIZE + payload.size());
    header.kind = fields.kind;
    header.cpu = fields.cpu;
    header.major = fields.major;
    header.minor = fields.minor;
    header.pid = fields.pid;
    header.tid = fields.tid;
    header.sequence = fields.sequence;
    header.timestamp = fields.timestamp;
    std::string record(reinterpret_cast<const char*>(&header), sizeof header);
    return record + payload;
}

// The sequence number also sets the time: number 3 lies 3 ms after BASE_TIME. Tests that need the
// two to differ call MakeRecord themselves.
std::string KindRecord(uint64_t sequence, uint8_t kind, const std::string& payload)
{
    return MakeRecord(
        RecordFields{kind, 2, 7, 8, 100, 101, sequence, BASE_TIME + sequence * MILLISECOND},
        payload);
}

std::string UserRecord(uint64_t sequence, const std::string& text, uint32_t pid)
{
    return MakeRecord(RecordFields{RECORD_KIND_USER, 2, 7, 8, pid, pid + 1, sequence,
                                   BASE_TIME + sequence * MILLISECOND},
                      text);
}

std::string GeneratedRecord(uint64_t sequence, uint64_t counter, size_t size)
{
    std::string payload(size, '\0');
    FillGeneratedPayload(counter, reinterpret_cast<uint8_t*>(payload.data()), size);
    return KindRecord(sequence, RECORD_KIND_GENERATED, payload);
}

// The record must hold at least a whole header; its bytes are copied out because string data need
// not be aligned for a 64-bit read.
static uint64_t SequenceOf(const std::string& record)
{
    uint64_t sequence;
    memcpy(&sequence, record.data() + offsetof(TraceRecordHeader, sequence), sizeof sequence);
    return sequence;
}

// The checksum is computed with its own field at zero. The range comes from the end field in the
// bytes, not from the string's size, so the string must hold at least end + 1 bytes.
void RestampStda(std::string& stda)
{
    PutWord32(stda, offsetof(StdaHeader, checksum), 0);
    uint16_t end;
    memcpy(&end, stda.data() + offsetof(StdaHeader, end), sizeof end);
    PutWord32(stda, offsetof(StdaHeader, checksum), Crc32c(0, stda.data(), end + 1u));
}

// Covers the whole string, which must therefore be exactly one block.
void RestampBlock(std::string& block)
{
    PutWord32(block, offsetof(TraceBlockHeader, checksum), 0);
    PutWord32(block, offsetof(TraceBlockHeader, checksum),
              Crc32c(0, block.data(), block.size()));
}

std::string MakeStda(const StdaContent& content)
{
    std::string stda(content.end + 1u, '\0');
    StdaHeader header = {};
    header.magic = STDA_MAGIC;
    header.version = STDA_VERSION;
    header.headerSize = STDA_HEADER_SIZE;
    header.start = STDA_START;
    header.end = content.end;
    header.overwritten = content.overwritten;
    header.copyNumber = 1;
    header.copyTime = BASE_TIME + 1000 * MILLISECOND;
    std::string newer;
    for (const std::string& record : content.records) {
        newer += record;
    }
    std::string older;
    for (const std::string& record : content.beforeWrap) {
        older += record;
    }
    // In a plain copy the records start behind the empty mark, at 64 + 5 = 69, and the mark's
    // bytes stay zero. After a wrap the newest records have overwritten the mark and start at 64.
    size_t at = content.beforeWrap.empty() ? STDA_START + STDA_EMPTY_MARK_SIZE : STDA_START;
    // Replaces as many bytes as it inserts, which keeps the size at end + 1 only while the records
    // fit into the area. The caller must choose end large enough.
    stda.replace(at, newer.size(), newer);
    header.nextWrite = static_cast<uint16_t>(at + newer.size());
    header.oldestRecord = static_cast<uint16_t>(at);
    if (!content.beforeWrap.empty()) {
        size_t olderAt = header.nextWrite + content.wrapGap;
        // What the wrap left of overwritten records: filler that is no record.
        stda.replace(header.nextWrite, content.wrapGap, std::string(content.wrapGap, '\xEE'));
        stda.replace(olderAt, older.size(), older);
        header.oldestRecord = static_cast<uint16_t>(olderAt);
        header.wrapEnd = static_cast<uint16_t>(olderAt + older.size());
        header.flags = STDA_FLAG_WRAPPED;
    }
    // Oldest first, so that front() and back() give the ends of the sequence range.
    std::vector<std::string> all = content.beforeWrap;
    all.insert(all.end(), content.records.begin(), content.records.end());
    if (all.empty()) {
        header.firstSequence = content.emptySequence;
        header.nextSequence = content.emptySequence;
    } else {
        // The range also counts the overwritten records: with 10 as the oldest record left and 3
        // overwritten, it starts at 7.
        header.firstSequence = SequenceOf(all.front()) - content.overwritten;
        header.nextSequence = SequenceOf(all.back()) + 1;
    }
    memcpy(stda.data(), &header, sizeof header);
    RestampStda(stda);
    return stda;
}

std::string PlainStda(const std::vector<std::string>& records, uint32_t overwritten)
{
    return MakeStda(StdaContent{records, {}, overwritten, 0, TEST_STDA_END, 0});
}

std::string MakeBlock(const std::vector<std::string>& records, bool lost, uint32_t recordsLost,
                      uint64_t emptySequence)
{
    std::string body;
    for (const std::string& record : records) {
        body += record;
    }
    TraceBlockHeader header = {};
    header.magic = TRACE_BLOCK_MAGIC;
    header.version = TRACE_BLOCK_VERSION;
    header.headerSize = TRACE_BLOCK_HEADER_SIZE;
    // The offset of the last byte, not of the one behind it; a block without records gets the
    // header size minus 1.
    header.lastOffset = static_cast<uint16_t>(TRACE_BLOCK_HEADER_SIZE + body.size() - 1);
    header.blockNumber = 1;
    header.recordCount = static_cast<uint32_t>(records.size());
    header.firstSequence = records.empty() ? emptySequence : SequenceOf(records.front());
    header.lostMark = lost ? TRACE_BLOCK_LOST : 0;
    // Stored even when lost is false, so a test can make a count without its mark.
    header.recordsLost = recordsLost;
    header.sealTime = BASE_TIME + 1000 * MILLISECOND;
    std::string block(reinterpret_cast<const char*>(&header), sizeof header);
    block += body;
    RestampBlock(block);
    return block;
}

std::string SpoolHeader(uint32_t length, int hundredths)
{
    // 15:49:27 on 22 December 2026 (a Tuesday), time zone 0.
    const uint8_t dateTime[SPOOL_DATETIME_SIZE] = {
        15, 49, 27, static_cast<uint8_t>(hundredths), 22, 12, 0xEA, 0x07, 0, 0, 2};
    std::string header(SPOOL_HEADER_SIZE, '\0');
    BuildSpoolFileHeader(reinterpret_cast<uint8_t*>(header.data()), length, dateTime);
    return header;
}

// An asynchronous spool file: the header and the largest STDA.
constexpr size_t SPOOL_FILE_SIZE = SPOOL_HEADER_SIZE + STDA_MAX_SIZE;

std::string AsyncSpoolFile(const std::string& stda, int hundredths)
{
    std::string file = SpoolHeader(static_cast<uint32_t>(stda.size()), hundredths) + stda;
    // Bytes behind the payload carry no meaning; make them look like an old record.
    file.resize(SPOOL_FILE_SIZE, '\x5A');
    return file;
}

std::string SyncSpoolFile(const std::vector<std::string>& blocks, int hundredths)
{
    std::string payload;
    for (const std::string& block : blocks) {
        payload += block;
    }
    std::string file = SpoolHeader(static_cast<uint32_t>(payload.size()), hundredths) + payload;
    // Pads short files only; a payload larger than the largest STDA keeps its full length.
    if (file.size() < SPOOL_FILE_SIZE) {
        file.resize(SPOOL_FILE_SIZE, '\x5A');
    }
    return file;
}

std::string PackedSyncSpoolFile(const std::vector<std::string>& records, int hundredths)
{
    std::vector<std::string> blocks;
    std::vector<std::string> block;
    size_t bytes = TRACE_BLOCK_HEADER_SIZE;
    for (const std::string& record : records) {
        // The sum starts with the block header, so a block is closed before the record that would
        // take it past the maximum. A single record must fit into an empty block.
        if (bytes + record.size() > TRACE_BLOCK_MAX_SIZE) {
            blocks.push_back(MakeBlock(block));
            block.clear();
            bytes = TRACE_BLOCK_HEADER_SIZE;
        }
        block.push_back(record);
        bytes += record.size();
    }
    // The last block is never closed in the loop. With no records at all this gives one empty
    // block.
    blocks.push_back(MakeBlock(block));
    return SyncSpoolFile(blocks, hundredths);
}

std::string JoinedFile(const std::vector<std::string>& payloads)
{
    std::string payload;
    for (const std::string& piece : payloads) {
        payload += piece;
    }
    // Here the length includes the header itself, whereas the spool files above count only their
    // payload.
    return SpoolHeader(static_cast<uint32_t>(SPOOL_HEADER_SIZE + payload.size())) + payload;
}
