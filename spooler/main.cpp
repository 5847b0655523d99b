// kelvard: the trace spooler.
#include "platform/exitstatus.h"
#include "spooler/kelvard.h"

int main(int argc, char* argv[])
{
    return ExitStatusFromCode(RunKelvard(argc, argv));
}
