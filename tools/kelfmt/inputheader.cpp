#include "tools/kelfmt/inputheader.h"

#include "tools/kelfmt/report.h"
#include "tracefile/spoolheader.h"

bool CheckInputHeader(InputFile& input, FormatRun& run, InputPayload& payload)
{
    const char* name = input.name.c_str();
    if (input.size < SPOOL_HEADER_SIZE) {
        ReportBadInput(run, name, 0,
                       "truncated: %llu bytes are too few for the 26-byte spool file header",
                       static_cast<unsigned long long>(input.size));
        return false;
    }
    const uint8_t* header = InputBytes(input, 0, SPOOL_HEADER_SIZE, run);
    if (header == nullptr) {
        return false;
    }
    uint64_t length = SpoolFileLength(header);
    payload.start = SPOOL_HEADER_SIZE;
    payload.truncated = false;
    // A spool file that was created but never written holds zeros: its length decides
    // before the stamp is looked at.
    if (length == 0) {
        payload.form = FORM_UNUSED;
        payload.end = SPOOL_HEADER_SIZE;
        return true;
    }
    if (!IsSpoolFileHeaderValid(header)) {
        ReportBadInput(run, name, SPOOL_HEADER_STAMP_OFFSET,
                       "not a spool file: the stamp does not match the header's date and time");
        return false;
    }
    // A spool file's length never counts its own header, so only a joined file's length
    // can equal the file's size.
    if (length == input.size) {
        payload.form = FORM_JOINED;
        payload.end = length;
        return true;
    }
    payload.form = FORM_SPOOL_FILE;
    payload.end = SPOOL_HEADER_SIZE + length;
    if (payload.end > input.size) {
        ReportBadInput(run, name, input.size,
                       "truncated: the file ends here, but its header counts %llu payload "
                       "bytes behind the header (up to offset %llu)",
                       static_cast<unsigned long long>(length),
                       static_cast<unsigned long long>(payload.end));
        payload.end = input.size;
        payload.truncated = true;
        return !run.stopped;
    }
    return true;
}
