// Names of the spool files: TRACEBUF. and the file number as three digits.
#pragma once

#include "platform/os2def.h"

#include <cstddef>

constexpr size_t SPOOL_FILE_NAME_SIZE = 13; // "TRACEBUF.nnn" and its terminating zero
constexpr USHORT MAX_SPOOL_FILE_NUMBER = 999; // the highest number three digits can name

// Writes "TRACEBUF.nnn" for fileNumber (0 ... 999) into name, which holds SPOOL_FILE_NAME_SIZE
// bytes. The name has no directory: it is relative to the current directory.
void SpoolFileName(USHORT fileNumber, char* name);
