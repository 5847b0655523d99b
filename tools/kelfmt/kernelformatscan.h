// A first walk over the inputs that takes the kernel event formats they carry, so that every
// raw kernel event can be printed, also those that come before their format's record.
#pragma once

#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/inputfile.h"

#include <vector>

// Takes the formats into run.kernelFormats; reports nothing (the walk that shows the events
// reports what is wrong with the inputs).
void TakeKernelFormatsOfInputs(FormatRun& run, std::vector<InputFile>& inputs,
                               const std::vector<bool>& opened);
