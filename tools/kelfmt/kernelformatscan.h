// The kernel event formats of the inputs, and what reads kernel pages. The walk that shows the
// events takes each as it comes; a raw kernel event met before its format, or a kernel page met
// before any page format, makes one first walk over all inputs, through inputs of its own, that
// takes every event format they carry, and the first page format and clock record.
#pragma once

#include "tools/kelfmt/formatrun.h"
#include "tools/kelfmt/inputfile.h"
#include "tools/kelfmt/kernelpayload.h"

#include <cstddef>
#include <vector>

// The inputs of the run, for that walk; set before the events are walked.
void SetKernelFormatInputs(FormatRun& run, std::vector<InputFile>& inputs,
                           const std::vector<bool>& opened);

// That walk, once.
void WalkInputsForKernelDescriptions(FormatRun& run);

// The format of the event data (by its common_type), walking the inputs once when its id has
// not been met; null when the inputs hold none that is used.
const KernelFormat* FindKernelFormatOfData(FormatRun& run, const uint8_t* data, size_t size,
                                           uint64_t* id);

// The fields of a raw kernel event as ftrace prints them, walking the inputs for formats once
// when its own has not been met yet; false when its format is not in the inputs.
bool PrintKernelFields(FormatRun& run, const KernelEvent& kernel, const char** text,
                       size_t* length);
