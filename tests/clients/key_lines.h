/*
 * The line protocol the tests' Wayland keyboards speak, whatever protocol
 * they type through. Commands, one a line on stdin:
 *   press CODE      key CODE (an evdev code) goes down
 *   release CODE    key CODE comes up
 * Each is answered "ok" on stdout once the compositor has handed the key to
 * the focused client; "ready" comes first, once the keyboard exists. Errors
 * go to stderr with exit status 1.
 */
#ifndef KEY_LINES_H
#define KEY_LINES_H

#include <wayland-client.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef void (*TypeKey)(void* keyboard, uint32_t code, int pressed);

static int failKeyLines(const char* program, const char* what)
{
    fprintf(stderr, "%s: %s\n", program, what);
    return 1;
}

/* Says "ready", then types every key read until stdin ends, through `type`
   on `keyboard`. Returns the exit status. */
static int serveKeyLines(const char* program, struct wl_display* display, TypeKey type, void* keyboard)
{
    char line[64];
    puts("ready");
    fflush(stdout);
    while (fgets(line, sizeof line, stdin)) {
        char action[16];
        unsigned code;
        if (sscanf(line, "%15s %u", action, &code) != 2 ||
            (strcmp(action, "press") != 0 && strcmp(action, "release") != 0))
            return failKeyLines(program, "expected: press CODE or release CODE");
        type(keyboard, code, strcmp(action, "press") == 0);
        /* The first round trip returns once the compositor has read the key
           and queued it for the focused client; the second, once it has also
           flushed that client's queue, which it does before reading again. */
        if (wl_display_roundtrip(display) < 0 || wl_display_roundtrip(display) < 0)
            return failKeyLines(program, "the compositor hung up");
        puts("ok");
        fflush(stdout);
    }
    return 0;
}

#endif
