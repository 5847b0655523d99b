// The kernel event formats of the inputs. The walk that shows the events takes each format as
// it comes; a raw kernel event met before its format makes one first walk over all inputs,
// through inputs of its own, that takes every format they carry.
#pragma once

#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/inputfile.h"
#include "tools/kelfmt/kernelpayload.h"

#include <cstddef>
#include <vector>

// The inputs of the run, for that walk; set before the events are walked.
void SetKernelFormatInputs(FormatRun& run, std::vector<InputFile>& inputs,
                           const std::vector<bool>& opened);

// The fields of a raw kernel event as ftrace prints them, walking the inputs for formats once
// when its own has not been met yet; false when its format is not in the inputs.
bool PrintKernelFields(FormatRun& run, const KernelEvent& kernel, const char** text,
                       size_t* length);
