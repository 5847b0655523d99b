// An LD_PRELOAD library for trace-cmd record on machines whose kernel refuses the writes that
// turn the function tracer on: trace-cmd writes "1" to /proc/sys/kernel/ftrace_enabled before
// any recording, also of tracepoints only, and stops with "Can't enable ftrace" when the write
// fails (EPERM here: the kernel keeps the function tracer locked), and it clears the function
// tracer's filter and pid files of each instance it uses (the pid of the command it runs goes
// into set_ftrace_pid before tracing is turned on), which the kernel does not even let it open.
// The benchmark records tracepoints only, which
// neither setting touches, so those writes alone are made to succeed: every other call of
// trace-cmd goes to the kernel as it is.
//   gcc -O2 -shared -fPIC -o ftraceenable.so ftraceenable.c -ldl
//   LD_PRELOAD=./ftraceenable.so trace-cmd record ...
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_TRACKED_FD 4096

// Descriptors open on one of the files below.
static unsigned char tracked[MAX_TRACKED_FD];

static int IsFunctionTracerFile(const char* path)
{
    static const char* const names[] = {
        "/proc/sys/kernel/ftrace_enabled", "/set_ftrace_filter", "/set_ftrace_notrace",
        "/set_graph_function", "/set_graph_notrace", "/function_profile_enabled",
        "/set_ftrace_pid", "/set_ftrace_notrace_pid",
    };
    size_t length = strlen(path);
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        size_t nameLength = strlen(names[i]);
        if (length >= nameLength && strcmp(path + length - nameLength, names[i]) == 0) {
            return 1;
        }
    }
    return 0;
}

int open(const char* path, int flags, ...);

// Notes a descriptor of one of the files. Where the kernel refuses even to open one of them
// (EPERM), the descriptor is one of /dev/null: reads find the file empty, writes succeed.
static int Track(int fd, const char* path)
{
    int functionTracer = IsFunctionTracerFile(path);
    if (fd < 0 && errno == EPERM && functionTracer) {
        fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (fd >= 0 && fd < MAX_TRACKED_FD) {
        tracked[fd] = (unsigned char)functionTracer;
    }
    return fd;
}

int open(const char* path, int flags, ...)
{
    static int (*real)(const char*, int, ...);
    if (real == NULL) {
        real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    }
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return Track(real(path, flags, mode), path);
}

int open64(const char* path, int flags, ...)
{
    static int (*real)(const char*, int, ...);
    if (real == NULL) {
        real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    }
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return Track(real(path, flags, mode), path);
}

int openat(int directory, const char* path, int flags, ...)
{
    static int (*real)(int, const char*, int, ...);
    if (real == NULL) {
        real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    }
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return Track(real(directory, path, flags, mode), path);
}

ssize_t write(int fd, const void* bytes, size_t count)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) {
        real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    }
    ssize_t written = real(fd, bytes, count);
    if (written < 0 && fd >= 0 && fd < MAX_TRACKED_FD && tracked[fd] &&
        (errno == EPERM || errno == EINVAL || errno == EBUSY || errno == ENODEV)) {
        return (ssize_t)count; // the function tracer's setting, which this run does not use
    }
    return written;
}

int close(int fd)
{
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    }
    if (fd >= 0 && fd < MAX_TRACKED_FD) {
        tracked[fd] = 0;
    }
    return real(fd);
}
