/*
 * Lets a GL tracer that stands in for libGL.so.1 see GLX through GLFW 3.4.
 *
 * A tracer such as apitrace is preloaded in front of everything else and
 * catches dlopen: a program that opens libGL.so.1 gets a handle to the
 * tracer, which wraps every GLX and GL entry point and loads the real
 * library for itself. GLFW 3.4 opens libGLX.so.0 first, which the tracer
 * lets through, so nothing would be recorded. Here a dlopen of libGLX.so.0
 * that the tracer let through is asked of the tracer again as one of
 * libGL.so.1. Without a dlopen in front of this one nothing changes, and
 * GLFW 3.3, which opens libGL.so.1, is not affected.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

typedef void* (*Open)(const char*, int);

static const char vendorGlx[] = "libGLX.so.0";

static Open symbol(void* handle)
{
    void* found = dlsym(handle, "dlopen");
    Open open = NULL;
    memcpy(&open, &found, sizeof open);
    return open;
}

/* Whether a dlopen is this library's own. Its own name for dlopen would not
   tell: that binds to the first dlopen in the process, like anyone else's. */
static int ours(Open open)
{
    Dl_info theirs, here;
    void* address;
    memcpy(&address, &open, sizeof address);
    return dladdr(address, &theirs) && dladdr(vendorGlx, &here) && theirs.dli_fbase == here.dli_fbase;
}

void* dlopen(const char* filename, int flags)
{
    const Open first = symbol(RTLD_DEFAULT);
    if (filename && strcmp(filename, vendorGlx) == 0 && first && !ours(first))
        return first("libGL.so.1", flags);
    return symbol(RTLD_NEXT)(filename, flags);
}
