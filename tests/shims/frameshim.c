/*
 * Frame shim: stands between the program and GLFW so that a test can make
 * frames repeatable and look at them.
 *
 *   VARNEL_CLOCK_START, VARNEL_CLOCK_STEP, VARNEL_CLOCK_READ
 *       (seconds, any one set: all default 0)
 *       glfwGetTime returns START + STEP * (buffer swaps so far) + READ *
 *       (readings taken since the last swap), so the r-th reading (r from 0)
 *       taken while frame n is drawn (n from 0) is START + n * STEP + r * READ.
 *       Without READ every reading of frame n is START + n * STEP.
 *   VARNEL_FRAMEBUFFER_SIZES="n:WxH,m:WxH,..."
 *       While frame n is drawn, glfwGetFramebufferSize reports W x H pixels
 *       (either may be 0, as a minimised window reports elsewhere) instead of
 *       the window's own size. Other frames, and captures, get the real size.
 *   VARNEL_CAPTURE_DIR, VARNEL_CAPTURE_FRAMES="n,m,..."
 *       Just before frame n is presented, its back buffer is written to
 *       DIR/frame-n.ppm (binary PPM, top row first).
 *   VARNEL_CLOSE_AFTER=n
 *       After the n-th swap the window is asked to close, so the program
 *       ends through its own loop.
 *   VARNEL_GATE_DIR, VARNEL_GATE_FRAMES="n,m,..."
 *       After frame n is presented and before the events that follow it are
 *       polled, DIR/paused-n is created and the program waits until DIR/go-n
 *       exists (or GATE_TIMEOUT_SECONDS pass). paused-n holds one line,
 *       "heap BYTES": what the process has allocated with malloc and not freed
 *       at that moment, in every arena. Input sent meanwhile is seen by
 *       that poll, so it acts from frame n + 1 on. (On Wayland, GLFW 3.4's
 *       poll reads the compositor's socket only when none of the events read
 *       before, by the buffer swap, is still waiting: those are handed out
 *       first here, so that the poll reads what came during the wait.)
 *   VARNEL_SHOW_EVERY_FRAME=1
 *       On Wayland, with every frame the shim asks the compositor for a
 *       frame callback of its own, and before the next buffer swap waits for
 *       its answer (at most PACE_TIMEOUT_SECONDS). GLFW 3.5 paces the swap
 *       itself: it waits at most 20 ms for the compositor to answer the
 *       frame before and, when no answer has come, returns without showing
 *       the frame. Under load a gated frame could then be one never shown,
 *       its buffer (fetched at the window's size then) taking the next frame
 *       too. Paced by the compositor, GLFW's own answer has come by the time
 *       GLFW waits for it, and every frame is shown, as with GLFW 3.3 and 3.4.
 *   VARNEL_RENDERER_LOG=path
 *       Once the program's context is current, its GL_RENDERER string is
 *       written to the file, so a test can tell which of Mesa's drivers drew:
 *       Mesa takes GALLIUM_DRIVER as a wish and says nothing when it cannot.
 *
 * The shim says nothing on stdout or stderr: tests watch the program's output.
 */
#define _GNU_SOURCE
#define GLFW_INCLUDE_GLCOREARB
#include <GLFW/glfw3.h>

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_LISTED_FRAMES 256
#define GATE_TIMEOUT_SECONDS 30.0
#define PACE_TIMEOUT_SECONDS 5.0

typedef void (*Function)(void);

struct FrameList {
    long frames[MAX_LISTED_FRAMES];
    int count;
};

struct SizeList {
    struct {
        long frame;
        int width, height;
    } sizes[MAX_LISTED_FRAMES];
    int count;
};

static struct {
    int initialised;
    int scriptedClock;
    double clockStart;
    double clockStep;
    double clockRead;
    long reads;
    struct SizeList framebufferSizes;
    const char* captureDir;
    struct FrameList captureFrames;
    long closeAfter;
    const char* gateDir;
    struct FrameList gateFrames;
    long swaps;
    int showEveryFrame;
} shim;

/* dlsym hands back an object pointer; copying it keeps ISO C's function
   pointer rules intact where a cast would not. */
static Function lookup(void* handle, const char* name)
{
    void* symbol = dlsym(handle, name);
    Function function = NULL;
    if (symbol)
        memcpy(&function, &symbol, sizeof function);
    return function;
}

static int parseDouble(const char* text, double* value)
{
    char* end = NULL;
    if (!text || !*text)
        return 0;
    errno = 0;
    *value = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

static long parseCount(const char* text, long fallback)
{
    char* end = NULL;
    long value;
    if (!text || !*text)
        return fallback;
    errno = 0;
    value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0 ? value : fallback;
}

static void parseFrameList(const char* text, struct FrameList* list)
{
    list->count = 0;
    while (text && *text && list->count < MAX_LISTED_FRAMES) {
        char* end = NULL;
        long frame = strtol(text, &end, 10);
        if (end == text)
            break;
        if (frame >= 0)
            list->frames[list->count++] = frame;
        text = end;
        while (*text == ',' || *text == ' ')
            ++text;
    }
}

static void parseSizeList(const char* text, struct SizeList* list)
{
    list->count = 0;
    while (text && *text && list->count < MAX_LISTED_FRAMES) {
        long frame, width, height;
        char* end = NULL;
        frame = strtol(text, &end, 10);
        if (end == text || *end != ':')
            break;
        text = end + 1;
        width = strtol(text, &end, 10);
        if (end == text || *end != 'x')
            break;
        text = end + 1;
        height = strtol(text, &end, 10);
        if (end == text)
            break;
        if (frame >= 0 && width >= 0 && height >= 0 && width <= INT_MAX && height <= INT_MAX) {
            list->sizes[list->count].frame = frame;
            list->sizes[list->count].width = (int)width;
            list->sizes[list->count].height = (int)height;
            ++list->count;
        }
        text = end;
        while (*text == ',' || *text == ' ')
            ++text;
    }
}

static int listed(const struct FrameList* list, long frame)
{
    int i;
    for (i = 0; i < list->count; ++i)
        if (list->frames[i] == frame)
            return 1;
    return 0;
}

static void initialise(void)
{
    const char* start = getenv("VARNEL_CLOCK_START");
    const char* step = getenv("VARNEL_CLOCK_STEP");
    const char* read = getenv("VARNEL_CLOCK_READ");
    if (shim.initialised)
        return;
    shim.initialised = 1;

    shim.scriptedClock = (start && *start) || (step && *step) || (read && *read);
    if (!parseDouble(start, &shim.clockStart))
        shim.clockStart = 0.0;
    if (!parseDouble(step, &shim.clockStep))
        shim.clockStep = 0.0;
    if (!parseDouble(read, &shim.clockRead))
        shim.clockRead = 0.0;
    parseSizeList(getenv("VARNEL_FRAMEBUFFER_SIZES"), &shim.framebufferSizes);

    shim.captureDir = getenv("VARNEL_CAPTURE_DIR");
    parseFrameList(shim.captureDir ? getenv("VARNEL_CAPTURE_FRAMES") : NULL, &shim.captureFrames);
    shim.closeAfter = parseCount(getenv("VARNEL_CLOSE_AFTER"), -1);
    shim.gateDir = getenv("VARNEL_GATE_DIR");
    parseFrameList(shim.gateDir ? getenv("VARNEL_GATE_FRAMES") : NULL, &shim.gateFrames);
    shim.showEveryFrame = parseCount(getenv("VARNEL_SHOW_EVERY_FRAME"), 0) == 1;
}

/* Reads of the default framebuffer depend on pack and read state the program
   may have changed; each piece is put back so later frames draw as before. */
struct ReadState {
    GLint readFramebuffer;
    GLint readBuffer;
    GLint packBuffer;
    GLint alignment;
    GLint rowLength;
    GLint skipRows;
    GLint skipPixels;
    GLint swapBytes;
};

/* GLFW's own answer, whatever size a frame is scripted to report. */
static void realFramebufferSize(GLFWwindow* window, int* width, int* height)
{
    static void (*real)(GLFWwindow*, int*, int*);
    if (!real)
        real = (void (*)(GLFWwindow*, int*, int*))lookup(RTLD_NEXT, "glfwGetFramebufferSize");
    if (real)
        real(window, width, height);
}

static void capture(GLFWwindow* window, long frame)
{
    GLFWglproc (*getProcAddress)(const char*) =
        (GLFWglproc(*)(const char*))lookup(RTLD_DEFAULT, "glfwGetProcAddress");
    PFNGLREADPIXELSPROC readPixels;
    PFNGLGETINTEGERVPROC getIntegerv;
    PFNGLPIXELSTOREIPROC pixelStorei;
    PFNGLREADBUFFERPROC readBuffer;
    PFNGLBINDFRAMEBUFFERPROC bindFramebuffer;
    PFNGLBINDBUFFERPROC bindBuffer;
    struct ReadState saved;
    int width = 0, height = 0, row;
    size_t rowBytes;
    unsigned char* pixels;
    char path[4096], partial[4096 + 16];
    FILE* file;

    if (!getProcAddress)
        return;
    realFramebufferSize(window, &width, &height);
    if (width <= 0 || height <= 0)
        return;

    readPixels = (PFNGLREADPIXELSPROC)getProcAddress("glReadPixels");
    getIntegerv = (PFNGLGETINTEGERVPROC)getProcAddress("glGetIntegerv");
    pixelStorei = (PFNGLPIXELSTOREIPROC)getProcAddress("glPixelStorei");
    readBuffer = (PFNGLREADBUFFERPROC)getProcAddress("glReadBuffer");
    bindFramebuffer = (PFNGLBINDFRAMEBUFFERPROC)getProcAddress("glBindFramebuffer");
    bindBuffer = (PFNGLBINDBUFFERPROC)getProcAddress("glBindBuffer");
    if (!readPixels || !getIntegerv || !pixelStorei || !readBuffer || !bindFramebuffer || !bindBuffer)
        return;

    rowBytes = (size_t)width * 3;
    pixels = malloc(rowBytes * (size_t)height);
    if (!pixels)
        return;

    getIntegerv(GL_READ_FRAMEBUFFER_BINDING, &saved.readFramebuffer);
    getIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &saved.packBuffer);
    getIntegerv(GL_PACK_ALIGNMENT, &saved.alignment);
    getIntegerv(GL_PACK_ROW_LENGTH, &saved.rowLength);
    getIntegerv(GL_PACK_SKIP_ROWS, &saved.skipRows);
    getIntegerv(GL_PACK_SKIP_PIXELS, &saved.skipPixels);
    getIntegerv(GL_PACK_SWAP_BYTES, &saved.swapBytes);
    bindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    /* The read buffer belongs to the bound framebuffer, so ask only once the
       default one is bound. */
    getIntegerv(GL_READ_BUFFER, &saved.readBuffer);
    bindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    pixelStorei(GL_PACK_ALIGNMENT, 1);
    pixelStorei(GL_PACK_ROW_LENGTH, 0);
    pixelStorei(GL_PACK_SKIP_ROWS, 0);
    pixelStorei(GL_PACK_SKIP_PIXELS, 0);
    pixelStorei(GL_PACK_SWAP_BYTES, GL_FALSE);
    readBuffer(GL_BACK);

    readPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels);

    readBuffer((GLenum)saved.readBuffer);
    pixelStorei(GL_PACK_SWAP_BYTES, saved.swapBytes);
    pixelStorei(GL_PACK_SKIP_PIXELS, saved.skipPixels);
    pixelStorei(GL_PACK_SKIP_ROWS, saved.skipRows);
    pixelStorei(GL_PACK_ROW_LENGTH, saved.rowLength);
    pixelStorei(GL_PACK_ALIGNMENT, saved.alignment);
    bindBuffer(GL_PIXEL_PACK_BUFFER, (GLuint)saved.packBuffer);
    bindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)saved.readFramebuffer);

    /* Written aside and renamed, so a reader never sees half a frame. */
    snprintf(path, sizeof path, "%s/frame-%ld.ppm", shim.captureDir, frame);
    snprintf(partial, sizeof partial, "%s.partial", path);
    file = fopen(partial, "wb");
    if (file) {
        int ok = fprintf(file, "P6\n%d %d\n255\n", width, height) > 0;
        /* GL counts rows from the bottom; the image format from the top. */
        for (row = height - 1; ok && row >= 0; --row)
            ok = fwrite(pixels + (size_t)row * rowBytes, 1, rowBytes, file) == rowBytes;
        if (fclose(file) == 0 && ok)
            rename(partial, path);
        else
            remove(partial);
    }
    free(pixels);
}

static int exists(const char* path)
{
    return access(path, F_OK) == 0;
}

#ifndef GLFW_PLATFORM_WAYLAND
#define GLFW_PLATFORM_WAYLAND 0x00060003 /* GLFW 3.4's, for a shim built against 3.3 */
#endif

/* Hands GLFW the Wayland events already read from the compositor's socket,
   as its poll would; nothing on X11, or where the symbols are missing. */
static void dispatchWaylandEventsRead(void)
{
    int (*getPlatform)(void) = (int (*)(void))lookup(RTLD_DEFAULT, "glfwGetPlatform");
    void* (*getDisplay)(void) = (void* (*)(void))lookup(RTLD_DEFAULT, "glfwGetWaylandDisplay");
    int (*dispatchPending)(void*);
    void *wayland, *display;

    /* GLFW 3.3's builds have one platform each; 3.4 says which it runs on. */
    if (getPlatform && getPlatform() != GLFW_PLATFORM_WAYLAND)
        return;
    if (!getDisplay || !(display = getDisplay()))
        return;
    /* GLFW 3.4 loads libwayland-client itself, out of the global scope. */
    wayland = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD);
    dispatchPending = (int (*)(void*))lookup(wayland ? wayland : RTLD_DEFAULT, "wl_display_dispatch_pending");
    if (dispatchPending)
        dispatchPending(display);
    if (wayland)
        dlclose(wayland);
}

/* libwayland's client calls the pacing makes, looked up where GLFW or Mesa
   loaded the library. */
struct Wayland {
    void* (*createQueue)(void*);
    void* (*createWrapper)(void*);
    void (*setQueue)(void*, void*);
    unsigned (*getVersion)(void*);
    void* (*marshalFlags)(void*, unsigned, const void*, unsigned, unsigned, ...);
    int (*addListener)(void*, void (**)(void), void*);
    void (*destroy)(void*);
    int (*prepareRead)(void*, void*);
    int (*dispatchPending)(void*, void*);
    int (*readEvents)(void*);
    void (*cancelRead)(void*);
    int (*flush)(void*);
    int (*getFd)(void*);
    const void* callbackInterface;
};

static struct {
    int ready;
    struct Wayland wl;
    void* display;
    void* queue;
    void* surface;
    void* callback;
    int answered;
} pace;

#define WL_SURFACE_FRAME 3

static void frameAnswered(void* data, void* callback, unsigned time)
{
    (void)data;
    (void)time;
    pace.answered = 1;
    pace.wl.destroy(callback);
    pace.callback = NULL;
}

static void (*const callbackListener[])(void) = {(void (*)(void))frameAnswered};

/* The window's surface, through a queue of the shim's own so that GLFW's and
   Mesa's events are left to them; 0 on X11 or without the symbols. */
static int startPacing(GLFWwindow* window)
{
    int (*getPlatform)(void) = (int (*)(void))lookup(RTLD_DEFAULT, "glfwGetPlatform");
    void* (*getDisplay)(void) = (void* (*)(void))lookup(RTLD_DEFAULT, "glfwGetWaylandDisplay");
    void* (*getWindow)(GLFWwindow*) = (void* (*)(GLFWwindow*))lookup(RTLD_DEFAULT, "glfwGetWaylandWindow");
    void* library = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD);
    struct Wayland* wl = &pace.wl;
    void* surface;

    if (pace.ready)
        return pace.ready > 0;
    pace.ready = -1;
    if ((getPlatform && getPlatform() != GLFW_PLATFORM_WAYLAND) || !getDisplay || !getWindow || !library)
        return 0;
    if (!(pace.display = getDisplay()) || !(surface = getWindow(window)))
        return 0;
    wl->createQueue = (void* (*)(void*))lookup(library, "wl_display_create_queue");
    wl->createWrapper = (void* (*)(void*))lookup(library, "wl_proxy_create_wrapper");
    wl->setQueue = (void (*)(void*, void*))lookup(library, "wl_proxy_set_queue");
    wl->getVersion = (unsigned (*)(void*))lookup(library, "wl_proxy_get_version");
    wl->marshalFlags = (void* (*)(void*, unsigned, const void*, unsigned, unsigned, ...))lookup(
        library, "wl_proxy_marshal_flags");
    wl->addListener = (int (*)(void*, void (**)(void), void*))lookup(library, "wl_proxy_add_listener");
    wl->destroy = (void (*)(void*))lookup(library, "wl_proxy_destroy");
    wl->prepareRead = (int (*)(void*, void*))lookup(library, "wl_display_prepare_read_queue");
    wl->dispatchPending = (int (*)(void*, void*))lookup(library, "wl_display_dispatch_queue_pending");
    wl->readEvents = (int (*)(void*))lookup(library, "wl_display_read_events");
    wl->cancelRead = (void (*)(void*))lookup(library, "wl_display_cancel_read");
    wl->flush = (int (*)(void*))lookup(library, "wl_display_flush");
    wl->getFd = (int (*)(void*))lookup(library, "wl_display_get_fd");
    wl->callbackInterface = dlsym(library, "wl_callback_interface");
    if (!wl->createQueue || !wl->createWrapper || !wl->setQueue || !wl->getVersion || !wl->marshalFlags ||
        !wl->addListener || !wl->destroy || !wl->prepareRead || !wl->dispatchPending || !wl->readEvents ||
        !wl->cancelRead || !wl->flush || !wl->getFd || !wl->callbackInterface)
        return 0;
    if (!(pace.queue = wl->createQueue(pace.display)) || !(pace.surface = wl->createWrapper(surface)))
        return 0;
    wl->setQueue(pace.surface, pace.queue);
    pace.ready = 1;
    return 1;
}

static double secondsSince(const struct timespec* start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) * 1e-9;
}

/* Until the compositor has answered the frame callback asked for with the
   frame before, reading the compositor's socket as GLFW's own poll does. */
static void waitForAnswer(void)
{
    struct Wayland* wl = &pace.wl;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (pace.callback && !pace.answered) {
        double left = PACE_TIMEOUT_SECONDS - secondsSince(&start);
        struct pollfd socket = {wl->getFd(pace.display), POLLIN, 0};
        if (left <= 0.0)
            break;
        if (wl->prepareRead(pace.display, pace.queue) != 0) {
            wl->dispatchPending(pace.display, pace.queue);
            continue;
        }
        wl->flush(pace.display);
        if (poll(&socket, 1, (int)(left * 1000.0) + 1) > 0)
            wl->readEvents(pace.display);
        else
            wl->cancelRead(pace.display);
        wl->dispatchPending(pace.display, pace.queue);
    }
    if (pace.callback) {
        /* Never answered: a hidden window's. Its answer, should one come,
           goes nowhere. */
        wl->destroy(pace.callback);
        pace.callback = NULL;
    }
}

/* Asks, with the frame about to be swapped, to be told when the compositor
   has shown it. */
static void askForAnswer(void)
{
    struct Wayland* wl = &pace.wl;
    pace.answered = 0;
    pace.callback = wl->marshalFlags(pace.surface, WL_SURFACE_FRAME, wl->callbackInterface,
                                     wl->getVersion(pace.surface), 0, NULL);
    if (pace.callback)
        wl->addListener(pace.callback, (void (**)(void))callbackListener, NULL);
}

static void waitAtGate(long frame)
{
    char partial[4096], paused[4096], go[4096];
    const struct timespec pause = {0, 1000000};
    struct timespec start;
    FILE* file;

    snprintf(partial, sizeof partial, "%s/paused-%ld.partial", shim.gateDir, frame);
    snprintf(paused, sizeof paused, "%s/paused-%ld", shim.gateDir, frame);
    snprintf(go, sizeof go, "%s/go-%ld", shim.gateDir, frame);
    /* Renamed into place, so that it is never read half written. */
    file = fopen(partial, "w");
    if (file) {
        const struct mallinfo2 heap = mallinfo2();
        fprintf(file, "heap %zu\n", heap.uordblks + heap.hblkhd);
        fclose(file);
        rename(partial, paused);
    }

    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!exists(go) && secondsSince(&start) <= GATE_TIMEOUT_SECONDS)
        nanosleep(&pause, NULL);
    dispatchWaylandEventsRead();
}

double glfwGetTime(void)
{
    static double (*real)(void);
    initialise();
    if (shim.scriptedClock) {
        double now = shim.clockStart + shim.clockStep * (double)shim.swaps;
        /* Added only when asked for, so that a clock without it reads exactly as before. */
        if (shim.clockRead != 0.0)
            now += shim.clockRead * (double)shim.reads;
        ++shim.reads;
        return now;
    }
    if (!real)
        real = (double (*)(void))lookup(RTLD_NEXT, "glfwGetTime");
    return real ? real() : 0.0;
}

void glfwSwapBuffers(GLFWwindow* window)
{
    static void (*real)(GLFWwindow*);
    static void (*setWindowShouldClose)(GLFWwindow*, int);
    const long frame = shim.swaps;
    initialise();
    if (!real)
        real = (void (*)(GLFWwindow*))lookup(RTLD_NEXT, "glfwSwapBuffers");

    if (listed(&shim.captureFrames, frame))
        capture(window, frame);
    if (shim.showEveryFrame && startPacing(window)) {
        waitForAnswer();
        askForAnswer();
    }
    if (real)
        real(window);
    ++shim.swaps;
    shim.reads = 0;

    if (shim.closeAfter >= 0 && shim.swaps >= shim.closeAfter) {
        if (!setWindowShouldClose)
            setWindowShouldClose = (void (*)(GLFWwindow*, int))lookup(RTLD_DEFAULT, "glfwSetWindowShouldClose");
        if (setWindowShouldClose)
            setWindowShouldClose(window, GLFW_TRUE);
    }
}

void glfwGetFramebufferSize(GLFWwindow* window, int* width, int* height)
{
    int i;
    initialise();
    for (i = 0; i < shim.framebufferSizes.count; ++i) {
        if (shim.framebufferSizes.sizes[i].frame == shim.swaps) {
            if (width)
                *width = shim.framebufferSizes.sizes[i].width;
            if (height)
                *height = shim.framebufferSizes.sizes[i].height;
            return;
        }
    }
    realFramebufferSize(window, width, height);
}

void glfwPollEvents(void)
{
    static void (*real)(void);
    initialise();
    if (!real)
        real = (void (*)(void))lookup(RTLD_NEXT, "glfwPollEvents");

    /* The frame just presented is the one whose events this poll gathers. */
    if (shim.swaps > 0 && listed(&shim.gateFrames, shim.swaps - 1))
        waitAtGate(shim.swaps - 1);
    if (real)
        real();
}

void glfwMakeContextCurrent(GLFWwindow* window)
{
    static void (*real)(GLFWwindow*);
    GLFWglproc (*getProcAddress)(const char*);
    PFNGLGETSTRINGPROC getString;
    const char* path = getenv("VARNEL_RENDERER_LOG");
    const GLubyte* renderer;
    FILE* file;

    if (!real)
        real = (void (*)(GLFWwindow*))lookup(RTLD_NEXT, "glfwMakeContextCurrent");
    if (real)
        real(window);
    getProcAddress = (GLFWglproc(*)(const char*))lookup(RTLD_DEFAULT, "glfwGetProcAddress");
    if (!window || !path || !*path || !getProcAddress)
        return;
    getString = (PFNGLGETSTRINGPROC)getProcAddress("glGetString");
    renderer = getString ? getString(GL_RENDERER) : NULL;
    file = fopen(path, "w");
    if (file) {
        fprintf(file, "%s\n", renderer ? (const char*)renderer : "");
        fclose(file);
    }
}
