// Shared pieces of the stress and fault tests: a replayable seed, a generator feeding the
// system trace buffer in the background, the waits for a spooler to have started, and the
// checks of spool files and of combining that every round makes.
#pragma once

#include "tests/support/runprogram.h"
#include "tests/support/spoolingrun.h"
#include "tests/support/startprogram.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// KEL_STRESS_SEED from the environment, or one drawn now; printed either way, so that a failed
// run can be replayed with the same delays.
uint64_t StressSeed(const char* testName);

// A delay drawn from [0, maxMicroseconds], waited for with a plain timed wait: it is the
// random moment, not a synchronisation.
void WaitRandomMoment(std::mt19937_64& random, int maxMicroseconds);

// keltrace generate running in the background until StopGenerator; returns once it has
// attached to the buffer (its start line).
void StartGenerator(StartedProgram& generator, int rate);
void StopGenerator(StartedProgram& generator);

// Which spooling mode a round runs.
enum StressMode { ASYNCHRONOUS, SYNCHRONOUS };

// Starts kelvard in `mode` with `arguments` and returns once it spools: asynchronously, its
// first "Sleep time" line (set-up copy done, loop entered); synchronously, its start-up lines
// and then the facility showing it as the reader, waiting for or having taken a block.
void StartSpooler(StartedProgram& spooler, StressMode mode,
                  const std::vector<std::string>& arguments);

// What the spool files of a run hold.
struct SpoolFilesSeen {
    int used = 0;   // valid header, whole payload, every STDA copy or block sound
    int unused = 0; // length 0
    int torn = 0;   // valid header but payload cut or damaged (only a kill mid-write)
    int bad = 0;    // anything else: fails the test unless allowed
};

// The state of spool file n: one of the four above; `why` says what is wrong.
enum SpoolFileState { FILE_USED, FILE_UNUSED, FILE_TORN, FILE_BAD, FILE_MISSING };
SpoolFileState CheckSpoolFile(StressMode mode, const std::string& path, std::string* why);

// Checks TRACEBUF.000 ... of the current directory; every file must be used or unused.
SpoolFilesSeen ExpectSpoolFilesComplete(StressMode mode, int fileCount);

// Runs kelvard /C in the current directory and expects a TRACEBUF.TRC made from the files as
// they are, which kelfmt reads without complaint. Returns the combine's output.
std::string ExpectCombineSucceeds();

// True when TRACEBUF.TRC of the current directory is what the spool files make: the newest
// file's header with the whole length, then the payloads oldest first (or a copy of a lone
// TRACEBUF.000).
bool CombinedFileMatchesSpoolFiles(int fileCount, std::string* why);

// The lines of `text` that begin with `prefix`.
int CountLines(const std::string& text, const std::string& prefix);
