// The 26-byte header of an input: its stamp, its length, and from them which form the file
// has and where its payload lies.
#pragma once

#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/inputfile.h"

#include <cstdint>

enum InputForm {
    FORM_UNUSED,     // length 0: a spool file never written
    FORM_SPOOL_FILE, // a spool file TRACEBUF.nnn, or a TRACEBUF.TRC copied from TRACEBUF.000
    FORM_JOINED,     // a TRACEBUF.TRC joined from several spool files
};

// Where the chunks of a file lie.
struct InputPayload {
    InputForm form;
    uint64_t start;  // file offset of the first chunk: 26
    uint64_t end;    // file offset behind the last byte to read
    bool truncated;  // the file ends before its header says; reported, end is the file's end
};

// Reads and checks the header. False when the file cannot be read as a trace (reported);
// with --keep-going a truncated file is still read up to its end.
bool CheckInputHeader(InputFile& input, FormatRun& run, InputPayload& payload);
