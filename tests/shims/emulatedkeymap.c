/* For an X server of another architecture run under user-mode emulation:
 * its keymap compiler must be of that architecture too, since the compiled
 * keymap it hands the server is written in the compiler's byte order.
 *
 * The server runs the compiler as a shell command, execl("/bin/sh", "sh",
 * "-c", "\"/usr/bin/xkbcomp\" ..."), and the emulator hands that exec to
 * this machine, whose shell would run this machine's xkbcomp, if any. Loaded
 * into the server, this shim rewrites such a command so that its first word,
 * the compiler, becomes VARNEL_KEYMAP_COMPILER: the target's xkbcomp, with
 * the emulator's command in front. Every other exec goes through unchanged.
 * The shim says nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_ARGUMENTS 64
#define COMPILER "xkbcomp\""

int execl(const char* path, const char* arg, ...)
{
    char* argv[MAX_ARGUMENTS + 1];
    const char* compiler = getenv("VARNEL_KEYMAP_COMPILER");
    int count = 0;
    va_list args;

    argv[count++] = (char*)arg;
    va_start(args, arg);
    while (argv[count - 1] && count <= MAX_ARGUMENTS)
        argv[count++] = va_arg(args, char*);
    va_end(args);
    if (argv[count - 1]) {
        errno = E2BIG;
        return -1;
    }

    /* The server quotes the compiler's path: "/usr/bin/xkbcomp" -w 1 ... */
    if (compiler && *compiler && count == 4 && strcmp(argv[1], "-c") == 0 && argv[2][0] == '"') {
        const char* end = strchr(argv[2] + 1, '"');
        size_t length = end ? (size_t)(end + 1 - argv[2]) : 0;
        char* command = NULL;
        if (length >= strlen(COMPILER) + 1 && memcmp(end + 1 - strlen(COMPILER), COMPILER, strlen(COMPILER)) == 0 &&
            asprintf(&command, "%s%s", compiler, end + 1) > 0) {
            argv[2] = command;
            /* Not for this machine's shell, which cannot load it. */
            unsetenv("LD_PRELOAD");
        }
    }
    return execv(path, argv);
}
