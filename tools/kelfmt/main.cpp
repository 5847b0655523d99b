// kelfmt: the trace formatter. Reads the command line, then formats every file named.
#include "tools/kelfmt/kelfmt.h"

#include "tools/kelfmt/outputsink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    KelfmtOptions options;
    int rc = ParseKelfmtOptions(argc, argv, options);
    if (rc != 0) {
        return rc;
    }
    if (options.help) {
        PrintKelfmtHelp();
        // fflush sets errno only when it fails itself, while an earlier failed write may leave
        // just ferror's flag. Clearing errno keeps a stale value out of the message; EIO stands in
        // when it is still 0.
        errno = 0;
        if (fflush(stdout) != 0 || ferror(stdout)) {
            fprintf(stderr, "kelfmt: standard output: cannot write: %s\n",
                    strerror(errno != 0 ? errno : EIO));
            return KELFMT_BAD_INPUT;
        }
        return KELFMT_OK;
    }
    // Static, so both sinks last until the process exits.
    static OutputSink out;
    static OutputSink err;
    InitOutputSink(out, 1, nullptr, "standard output");
    InitOutputSink(err, 2, nullptr, "standard error");
    return RunKelfmt(options, out, err);
}
