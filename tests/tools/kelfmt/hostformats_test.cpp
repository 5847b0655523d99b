// The running kernel's own formats (every events/*/*/format of tracefs, mounted where it is
// not) print through kelfmt's checks exactly as libtraceevent prints them unchecked: an event
// of sound data made for each format shows the same text both ways, and no format the library
// parses is refused, but for the binary printk, which takes its arguments from a format the
// trace does not hold.
#include "tests/support/kerneltracing.h"
#include "tools/kelfmt/event.h"
#include "tools/kelfmt/kernelformats.h"
#include "tools/kelfmt/kernelpayload.h"
#include "tracefile/record.h"

extern "C" {
#include <traceevent/event-parse.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <glob.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct HostFormat {
    std::string path;
    std::string system;
    std::string text;
};

std::vector<HostFormat> ReadHostFormats()
{
    std::vector<HostFormat> formats;
    glob_t found;
    if (glob("/sys/kernel/tracing/events/*/*/format", 0, nullptr, &found) != 0) {
        return formats;
    }
    for (size_t i = 0; i < found.gl_pathc; i++) {
        std::string path = found.gl_pathv[i];
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        size_t systemStart = path.find("/events/") + 8;
        std::string system = path.substr(systemStart, path.find('/', systemStart) - systemStart);
        formats.push_back(HostFormat{path, system, text.str()});
    }
    globfree(&found);
    return formats;
}

void PutNumber(std::vector<uint8_t>& data, size_t offset, int size, uint64_t value)
{
    if (size == 1 || size == 2 || size == 4 || size == 8) {
        memcpy(&data[offset], &value, static_cast<size_t>(size));
    }
}

// Sound data for an event of the format: numbers are 1 (a length, count, index or divisor of
// 1 is always within the event), character arrays hold "abc", every dynamic array holds the
// four bytes "abc" and a zero behind the fixed fields.
std::vector<uint8_t> SoundEventData(struct tep_event* event)
{
    uint32_t fixedEnd = 0;
    for (struct tep_format_field* lists : {event->format.common_fields, event->format.fields}) {
        for (struct tep_format_field* field = lists; field != nullptr; field = field->next) {
            uint32_t end = static_cast<uint32_t>(field->offset + field->size);
            fixedEnd = end > fixedEnd ? end : fixedEnd;
        }
    }
    std::vector<uint8_t> data(fixedEnd, 0);
    for (struct tep_format_field* lists : {event->format.common_fields, event->format.fields}) {
        for (struct tep_format_field* field = lists; field != nullptr; field = field->next) {
            size_t offset = static_cast<size_t>(field->offset);
            if ((field->flags & TEP_FIELD_IS_DYNAMIC) != 0) {
                uint32_t at = static_cast<uint32_t>(data.size());
                if ((field->flags & TEP_FIELD_IS_RELATIVE) != 0) {
                    at -= static_cast<uint32_t>(field->offset + field->size);
                }
                PutNumber(data, offset, field->size, 4u << 16 | at);
                data.insert(data.end(), {'a', 'b', 'c', 0});
            } else if ((field->flags & TEP_FIELD_IS_ARRAY) != 0) {
                for (int i = 0; i < field->size; i++) {
                    data[offset + static_cast<size_t>(i)] =
                        i < 3 && field->size > 3 ? static_cast<uint8_t>("abc"[i]) : 1;
                }
            } else {
                PutNumber(data, offset, field->size, 1);
            }
        }
    }
    PutNumber(data, 0, 2, static_cast<uint64_t>(event->id));
    return data;
}

// The fields as libtraceevent prints them with no check, from a copy followed by zeros.
std::string PrintUnchecked(struct tep_handle* tep, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> copy(data);
    copy.resize(data.size() + TRACE_RECORD_MAX_SIZE, 0);
    struct tep_record record;
    memset(&record, 0, sizeof record);
    record.data = copy.data();
    record.size = static_cast<int>(data.size());
    struct trace_seq text;
    trace_seq_init(&text);
    tep_print_event(tep, &text, &record, "%s", TEP_PRINT_INFO);
    std::string printed(text.buffer, text.len);
    trace_seq_destroy(&text);
    return printed;
}

// A format record of the text, as keltrace kernel writes it.
std::vector<uint8_t> FormatPayload(const HostFormat& format)
{
    std::vector<uint8_t> payload = {8, 0};
    uint16_t systemLength = static_cast<uint16_t>(format.system.size());
    payload.push_back(static_cast<uint8_t>(systemLength));
    payload.push_back(static_cast<uint8_t>(systemLength >> 8));
    payload.insert(payload.end(), format.system.begin(), format.system.end());
    payload.insert(payload.end(), format.text.begin(), format.text.end());
    return payload;
}

// Each new format is parsed first in a forked child. Under AddressSanitizer a fork copies the
// page tables of its shadow memory (about 45 ms each, minutes for the kernel's 2400 formats), so
// that build compares every eighth format; the other builds compare all of them.
#if defined(__SANITIZE_ADDRESS__)
const size_t FORMAT_STRIDE = 8;
#else
const size_t FORMAT_STRIDE = 1;
#endif

TEST(KelfmtHostFormats, EveryFormatOfTheKernelPrintsAsTheLibraryPrintsIt)
{
    REQUIRE_KERNEL_TRACING();
    std::vector<HostFormat> formats = ReadHostFormats();
    if (formats.empty()) {
        GTEST_SKIP() << "no readable tracefs event formats on this machine";
    }
    size_t compared = 0;
    size_t tried = 0;
    for (size_t index = 0; index < formats.size(); index += FORMAT_STRIDE) {
        const HostFormat& host = formats[index];
        SCOPED_TRACE(host.path);
        tried++;
        if (host.text.size() > TRACE_RECORD_MAX_PAYLOAD - 4 - host.system.size()) {
            continue; // too long for a format record; keltrace kernel does not write it
        }
        struct tep_handle* tep = tep_alloc();
        tep_set_long_size(tep, 8);
        struct tep_event* event = nullptr;
        ASSERT_EQ(tep_parse_format(tep, &event, host.text.c_str(), host.text.size(),
                                   host.system.c_str()),
                  0);
        ASSERT_NE(event, nullptr);
        std::vector<uint8_t> data = SoundEventData(event);
        bool binaryPrintk = (event->flags & TEP_EVENT_FL_ISBPRINT) != 0;
        std::string expected = binaryPrintk ? std::string() : PrintUnchecked(tep, data);

        KernelFormats checked;
        InitKernelFormats(checked);
        std::vector<uint8_t> payload = FormatPayload(host);
        EventRecord record{};
        record.kind = RECORD_KIND_KERNEL_FORMAT;
        record.major = static_cast<uint16_t>(event->id);
        record.payload = payload.data();
        record.payloadSize = static_cast<uint32_t>(payload.size());
        TakeKernelFormat(checked, record);
        EXPECT_EQ(checked.badFormats, binaryPrintk ? 1u : 0u);

        KernelEvent kernel{};
        kernel.flags = KERNEL_FLAG_RAW_FIELDS;
        kernel.fields = data.data();
        kernel.fieldsLength = data.size();
        const char* text = nullptr;
        size_t length = 0;
        bool printed = PrintRawKernelFields(checked, kernel, &text, &length);
        EXPECT_EQ(printed, !binaryPrintk);
        if (printed) {
            EXPECT_EQ(std::string(text, length), expected);
            compared++;
        }
        FreeKernelFormats(checked);
        tep_free(tep);
    }
    EXPECT_GT(compared, tried / 2);
}

} // namespace
