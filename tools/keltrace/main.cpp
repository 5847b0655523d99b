// keltrace: the command that defines, removes and shows the system trace buffer and feeds it.
#include "tools/keltrace/keltrace.h"

#include "tools/keltrace/report.h"

// Runs the command the options name and returns its exit status.
static int RunCommand(const KeltraceOptions& options)
{
    switch (options.command) {
    case COMMAND_HELP:
        PrintKeltraceHelp();
        return 0;
    case COMMAND_ON:
        return RunOn(options);
    case COMMAND_OFF:
        return RunOff();
    case COMMAND_STATUS:
        return RunStatus(options);
    case COMMAND_EMIT:
        return RunEmit(options);
    case COMMAND_GENERATE:
        return RunGenerate(options);
    case COMMAND_KERNEL:
        return RunKernel(options);
    case COMMAND_LIST:
        return RunList(options);
    }
    return KELTRACE_FAILED;
}

int main(int argc, char** argv)
{
    KeltraceOptions options;
    int rc = ParseKeltraceOptions(argc, argv, options);
    if (rc != 0) {
        return rc;
    }
    // What a command printed is part of its result: output that could not be written fails it.
    return FinishStandardOutput(RunCommand(options));
}
