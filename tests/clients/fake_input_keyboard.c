/*
 * A keyboard for tests on KDE's compositor: it types evdev key codes, the
 * codes a real keyboard's driver reports, through the compositor's fake
 * input protocol (org_kde_kwin_fake_input), which feeds them to the seat as
 * if they came from a device of its own; the compositor's keymap applies.
 * It lives until its input ends, so the compositor sees one fake device for a
 * whole test module: the device gives the seat a pointer as well, and a seat
 * that gains one while a window is open is a change some clients handle
 * badly (the Wayland build of GLFW 3.3 crashes), so the device is best there
 * before any window is.
 *
 * It reads its keys in the line protocol of key_lines.h, saying "ready" once
 * the device is accepted.
 *
 *   WAYLAND_DISPLAY=... fake_input_keyboard
 *
 * The compositor offers the protocol only to clients it trusts, or to all
 * when started with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
 */
#include "fake-input-client-protocol.h"
#include "key_lines.h"

#include <wayland-client.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Keys came with version 4; later versions only add requests this does not use. */
#define KEYBOARD_VERSION 4u

/* wl_keyboard's key states, which the protocol takes for its own. */
enum { RELEASED = 0, PRESSED = 1 };

static const char* const program = "fake_input_keyboard";

struct Globals {
    struct org_kde_kwin_fake_input* fakeInput;
    uint32_t offered;
};

static void announce(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version)
{
    struct Globals* globals = data;
    if (globals->fakeInput || strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0)
        return;
    globals->offered = version;
    if (version >= KEYBOARD_VERSION)
        globals->fakeInput = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, KEYBOARD_VERSION);
}

static void withdraw(void* data, struct wl_registry* registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registryListener = {announce, withdraw};

static void typeKey(void* fakeInput, uint32_t code, int pressed)
{
    org_kde_kwin_fake_input_keyboard_key(fakeInput, code, pressed ? PRESSED : RELEASED);
}

int main(void)
{
    struct Globals globals = {NULL, 0};
    struct wl_display* display = wl_display_connect(NULL);
    struct wl_registry* registry;
    int status;

    if (!display)
        return failKeyLines(program, "cannot connect to the Wayland display");
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &globals);
    if (wl_display_roundtrip(display) < 0)
        return failKeyLines(program, "the compositor hung up");
    if (!globals.fakeInput) {
        fprintf(stderr, "fake_input_keyboard: the compositor offers %s (version %u, keys need %u)\n",
                globals.offered ? "fake input too old for keys" : "no fake input", globals.offered,
                KEYBOARD_VERSION);
        return 1;
    }

    /* The compositor drops the events of a device that has not said who it is. */
    org_kde_kwin_fake_input_authenticate(globals.fakeInput, "varnel-engine tests", "types the tests' keys");
    if (wl_display_roundtrip(display) < 0)
        return failKeyLines(program, "the compositor refused the fake input device");
    status = serveKeyLines(program, display, typeKey, globals.fakeInput);
    /* Hanging up ends the device; its destroy request came after the
       version bound here. */
    wl_display_disconnect(display);
    return status;
}
