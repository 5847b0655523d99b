// The page header's layout from a page format record: the text of tracefs events/header_page,
// for example
//     field: u64 timestamp;	offset:0;	size:8;	signed:0;
//     field: local_t commit;	offset:8;	size:8;	signed:1;
//     field: int overwrite;	offset:8;	size:1;	signed:1;
//     field: char data;	offset:16;	size:4080;	signed:1;
// kbuffer takes the time stamp at 0, the commit word behind it, a long, and the events behind
// that, whatever the text says; so the text is read twice, by libtraceevent and by the plain
// reading below, and taken only when both find that layout.
#include "tools/kelfmt/kernelpages.h"

#include "tools/kelfmt/kernelformat.h"
#include "tracefile/record.h"

#include <cstring>
#include <string>

namespace {

struct HeaderField {
    bool found;
    uint32_t offset;
    uint32_t size;
};

// The decimal number behind `label` in the line, or false.
bool NumberBehind(const std::string& line, const char* label, uint32_t* value)
{
    size_t at = line.find(label);
    if (at == std::string::npos) {
        return false;
    }
    at += strlen(label);
    uint64_t number = 0;
    size_t digits = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 9) {
        number = number * 10 + static_cast<uint64_t>(line[at] - '0');
        at++;
        digits++;
    }
    *value = static_cast<uint32_t>(number);
    return digits > 0 && at < line.size() && line[at] == ';';
}

// The field the line declares ("field: TYPE NAME;"): its name, or "".
std::string FieldName(const std::string& line)
{
    size_t start = line.find("field:");
    if (start == std::string::npos) {
        return std::string();
    }
    size_t end = line.find(';', start);
    if (end == std::string::npos) {
        return std::string();
    }
    size_t nameStart = line.find_last_of(" \t", end);
    if (nameStart == std::string::npos || nameStart < start) {
        return std::string();
    }
    return line.substr(nameStart + 1, end - nameStart - 1);
}

// Reads the three fields kbuffer relies on; false when one is missing, given twice or not
// readable.
bool ReadHeaderFields(const std::string& text, HeaderField& timestamp, HeaderField& commit,
                      HeaderField& data)
{
    timestamp = HeaderField{false, 0, 0};
    commit = timestamp;
    data = timestamp;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::string name = FieldName(line);
        HeaderField* field = name == "timestamp" ? &timestamp
                             : name == "commit"  ? &commit
                             : name == "data"    ? &data
                                                 : nullptr;
        if (field == nullptr) {
            continue;
        }
        if (field->found || !NumberBehind(line, "offset:", &field->offset) ||
            !NumberBehind(line, "size:", &field->size)) {
            return false;
        }
        field->found = true;
    }
    return timestamp.found && commit.found && data.found;
}

} // namespace

bool TakeKernelPageLayout(const EventRecord& event, KernelPageLayout& layout)
{
    if (event.payloadSize <= KERNEL_PAGE_FORMAT_FIXED_SIZE) {
        return false;
    }
    KernelPageFormatPayload fixed;
    memcpy(&fixed, event.payload, sizeof fixed);
    uint8_t longSize = fixed.longSize;
    bool bigEndian = (fixed.flags & KERNEL_FORMAT_FLAG_BIG_ENDIAN) != 0;
    const uint8_t* text = event.payload + KERNEL_PAGE_FORMAT_FIXED_SIZE;
    size_t length = event.payloadSize - KERNEL_PAGE_FORMAT_FIXED_SIZE;
    if ((longSize != 4 && longSize != 8) || (fixed.flags & ~KERNEL_FORMAT_FLAG_BIG_ENDIAN) != 0 ||
        !IsFormatTextPrintable(text, length)) {
        return false;
    }
    std::string header(reinterpret_cast<const char*>(text), length);
    HeaderField timestamp;
    HeaderField commit;
    HeaderField data;
    uint32_t dataOffset = 8u + longSize;
    if (!ReadHeaderFields(header, timestamp, commit, data) || timestamp.offset != 0 ||
        timestamp.size != 8 || commit.offset != 8 || commit.size != longSize ||
        data.offset != dataOffset || data.size == 0 ||
        data.size > KERNEL_PAGE_SIZE_MAX - dataOffset) {
        return false;
    }
    PageHeaderSizes sizes{0, 0, 0};
    if (!ParsePageHeaderText(longSize, bigEndian, header.data(), header.size(), sizes) ||
        sizes.timestampSize != 8 || sizes.commitSize != longSize ||
        static_cast<int64_t>(sizes.subBufferSize) != static_cast<int64_t>(dataOffset) + data.size) {
        return false;
    }
    layout = KernelPageLayout{true, longSize, bigEndian, dataOffset, data.size};
    return true;
}
