#include "spooler/rasdata.h"

__attribute__((used)) volatile RasDataBlock rasData = {};

// Byte by byte, not from a string constant: the 16 characters then stand in memory only in the
// block itself, so a search of a dump finds the block and nothing else.
void WriteRasEyeCatcher()
{
    rasData.eyeCatcher[0] = 'K';
    rasData.eyeCatcher[1] = 'E';
    rasData.eyeCatcher[2] = 'L';
    rasData.eyeCatcher[3] = 'V';
    rasData.eyeCatcher[4] = 'A';
    rasData.eyeCatcher[5] = 'R';
    rasData.eyeCatcher[6] = 'D';
    rasData.eyeCatcher[7] = ' ';
    rasData.eyeCatcher[8] = 'R';
    rasData.eyeCatcher[9] = 'A';
    rasData.eyeCatcher[10] = 'S';
    rasData.eyeCatcher[11] = ' ';
    rasData.eyeCatcher[12] = 'D';
    rasData.eyeCatcher[13] = 'A';
    rasData.eyeCatcher[14] = 'T';
    rasData.eyeCatcher[15] = 'A';
}
