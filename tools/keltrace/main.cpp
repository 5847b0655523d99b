// keltrace: the command that defines, removes and shows the system trace buffer and feeds it.
#include "tools/keltrace/keltrace.h"

int main(int argc, char** argv)
{
    KeltraceOptions options;
    int rc = ParseKeltraceOptions(argc, argv, options);
    if (rc != 0) {
        return rc;
    }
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
    }
    return KELTRACE_FAILED;
}
