/*
 * A keyboard for tests on wlroots compositors: it joins the compositor's seat
 * through the virtual keyboard protocol and types evdev key codes, the codes a
 * real keyboard's driver reports, with the standard US keymap or the one in
 * KEYMAP, an XKB keymap in text form (xkbcli compile-keymap writes them), which
 * it hands the compositor as it stands. It lives until its input ends, so the
 * compositor sees one keyboard for a whole test rather than a new one, with a
 * keymap of its own, for every key.
 * It reads its keys in the line protocol of key_lines.h.
 *
 *   WAYLAND_DISPLAY=... virtual_keyboard [KEYMAP]
 */
#define _GNU_SOURCE
#include "key_lines.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

/* Debian ships no description of the protocol, so its two interfaces are
   written out here: requests only, in the protocol's order, since neither
   object sends events. */
enum { KEYMAP_REQUEST, KEY_REQUEST, MODIFIERS_REQUEST, DESTROY_REQUEST };
enum { CREATE_KEYBOARD_REQUEST };

static const struct wl_interface* noTypes[4];

static const struct wl_message keyboardRequests[] = {
    {"keymap", "uhu", noTypes},
    {"key", "uuu", noTypes},
    {"modifiers", "uuuu", noTypes},
    {"destroy", "", noTypes},
};

static const struct wl_interface keyboardInterface = {"zwp_virtual_keyboard_v1", 1, 4, keyboardRequests, 0, NULL};

static const struct wl_interface* createTypes[] = {&wl_seat_interface, &keyboardInterface};

static const struct wl_message managerRequests[] = {
    {"create_virtual_keyboard", "on", createTypes},
};

static const struct wl_interface managerInterface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, managerRequests, 0, NULL};

struct Globals {
    struct wl_seat* seat;
    struct wl_proxy* manager;
};

static void announce(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version)
{
    struct Globals* globals = data;
    (void)version;
    if (!globals->seat && strcmp(interface, wl_seat_interface.name) == 0)
        globals->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    else if (!globals->manager && strcmp(interface, managerInterface.name) == 0)
        globals->manager = wl_registry_bind(registry, name, &managerInterface, 1);
}

static void withdraw(void* data, struct wl_registry* registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registryListener = {announce, withdraw};

static const char* const program = "virtual_keyboard";

/* The keyboard as the compositor has it: its keymap, and the state of its
   modifiers, which a virtual keyboard reports itself (the compositor works
   out none from its keys). */
struct Keyboard {
    struct wl_proxy* proxy;
    struct xkb_context* context;
    struct xkb_keymap* keymap;
    struct xkb_state* state;
};

/* The standard US keymap, as text ending in NUL; NULL if it cannot be made. */
static char* usKeymap(struct xkb_context* context)
{
    struct xkb_rule_names names = {"evdev", "pc105", "us", NULL, NULL};
    struct xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : NULL;
    xkb_keymap_unref(keymap);
    return text;
}

/* The whole of a keymap file, as text ending in NUL; NULL if it cannot be read. */
static char* readKeymap(const char* path)
{
    FILE* file = fopen(path, "rb");
    long size = file && fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
    char* text = size >= 0 && fseek(file, 0, SEEK_SET) == 0 ? malloc((size_t)size + 1) : NULL;

    if (text && fread(text, 1, (size_t)size, file) != (size_t)size) {
        free(text);
        text = NULL;
    }
    if (text)
        text[size] = '\0';
    if (file)
        fclose(file);
    return text;
}

/* Gives the keyboard its keymap, the US one or the one in the file at
   `path`: to the compositor as a file it maps, text ending in NUL, and to
   the state that follows its modifiers, compiled from the same text. */
static int setKeymap(struct Keyboard* keyboard, const char* path)
{
    char* text = path ? readKeymap(path) : usKeymap(keyboard->context);
    size_t size = text ? strlen(text) + 1 : 0;
    int fd = text ? memfd_create("keymap", MFD_CLOEXEC) : -1;
    int ok = fd >= 0 && write(fd, text, size) == (ssize_t)size;

    keyboard->keymap = ok ? xkb_keymap_new_from_string(keyboard->context, text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                       XKB_KEYMAP_COMPILE_NO_FLAGS)
                          : NULL;
    keyboard->state = keyboard->keymap ? xkb_state_new(keyboard->keymap) : NULL;
    ok = keyboard->state != NULL;
    if (ok)
        wl_proxy_marshal_flags(keyboard->proxy, KEYMAP_REQUEST, NULL, 1, 0, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                               (uint32_t)size);
    if (fd >= 0)
        close(fd);
    free(text);
    return ok;
}

static uint32_t milliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

/* XKB numbers keys from 8 on: the evdev code plus 8. */
#define XKB_EVDEV_OFFSET 8

static void typeKey(void* data, uint32_t code, int pressed)
{
    struct Keyboard* keyboard = data;
    wl_proxy_marshal_flags(keyboard->proxy, KEY_REQUEST, NULL, 1, 0, milliseconds(), code,
                           pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (xkb_state_update_key(keyboard->state, code + XKB_EVDEV_OFFSET, pressed ? XKB_KEY_DOWN : XKB_KEY_UP))
        wl_proxy_marshal_flags(keyboard->proxy, MODIFIERS_REQUEST, NULL, 1, 0,
                               xkb_state_serialize_mods(keyboard->state, XKB_STATE_MODS_DEPRESSED),
                               xkb_state_serialize_mods(keyboard->state, XKB_STATE_MODS_LATCHED),
                               xkb_state_serialize_mods(keyboard->state, XKB_STATE_MODS_LOCKED),
                               xkb_state_serialize_layout(keyboard->state, XKB_STATE_LAYOUT_EFFECTIVE));
}

int main(int argc, char** argv)
{
    struct Globals globals = {NULL, NULL};
    struct Keyboard keyboard = {NULL, xkb_context_new(XKB_CONTEXT_NO_FLAGS), NULL, NULL};
    struct wl_display* display = wl_display_connect(NULL);
    struct wl_registry* registry;
    int status;

    if (argc > 2)
        return failKeyLines(program, "usage: virtual_keyboard [KEYMAP]");
    if (!display)
        return failKeyLines(program, "cannot connect to the Wayland display");
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &globals);
    if (wl_display_roundtrip(display) < 0)
        return failKeyLines(program, "the compositor hung up");
    if (!globals.seat || !globals.manager)
        return failKeyLines(program, "the compositor offers no seat or no virtual keyboard manager");

    keyboard.proxy = wl_proxy_marshal_flags(globals.manager, CREATE_KEYBOARD_REQUEST, &keyboardInterface, 1, 0,
                                            globals.seat, NULL);
    if (!keyboard.proxy || !keyboard.context || !setKeymap(&keyboard, argc == 2 ? argv[1] : NULL))
        return failKeyLines(program, "cannot create the keyboard or read its keymap");
    if (wl_display_roundtrip(display) < 0)
        return failKeyLines(program, "the compositor refused the keyboard");
    status = serveKeyLines(program, display, typeKey, &keyboard);
    wl_proxy_marshal_flags(keyboard.proxy, DESTROY_REQUEST, NULL, 1, WL_MARSHAL_FLAG_DESTROY);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    xkb_state_unref(keyboard.state);
    xkb_keymap_unref(keyboard.keymap);
    xkb_context_unref(keyboard.context);
    return status;
}
