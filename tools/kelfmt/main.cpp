// kelfmt: the trace formatter. Reads the command line, then formats every file named.
#include "tools/kelfmt/kelfmt.h"

#include "tools/kelfmt/outputsink.h"

#include <cstdio>

int main(int argc, char** argv)
{
    KelfmtOptions options;
    int rc = ParseKelfmtOptions(argc, argv, options);
    if (rc != 0) {
        return rc;
    }
    if (options.help) {
        PrintKelfmtHelp();
        return fflush(stdout) == 0 ? KELFMT_OK : KELFMT_BAD_INPUT;
    }
    static OutputSink out;
    static OutputSink err;
    InitOutputSink(out, 1, nullptr, "standard output");
    InitOutputSink(err, 2, nullptr, "standard error");
    return RunKelfmt(options, out, err);
}
