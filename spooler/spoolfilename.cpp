#include "spooler/spoolfilename.h"

#include <cstdio>
#include <cstring>

void SpoolFileName(USHORT fileNumber, char* name)
{
    memcpy(name, "TRACEBUF.000", SPOOL_FILE_NAME_SIZE);
    // Numbers are below 1000; the remainder keeps a wrong caller within the three digits.
    snprintf(name + 9, 4, "%03hu", static_cast<unsigned short>(fileNumber % 1000));
}
