/*
 * Lets a GL tracer that stands in for libGL.so.1 see GLX through GLFW 3.4.
 *
 * A tracer such as apitrace is preloaded and wraps the GLX entry points; it
 * hands a program that opens libGL.so.1 itself a handle to its own library.
 * GLFW 3.4 opens libGLX.so.0 first, whose entry points the tracer never
 * sees, so no call would be recorded. Here, a dlopen of libGLX.so.0 opens
 * instead the library whose glXGetProcAddressARB comes first in the process
 * (the tracer's), when that library is not libGLX.so.0 itself. Without a
 * tracer nothing changes: no library loaded so far defines it. GLFW 3.3
 * opens libGL.so.1 and is not affected.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

static const char* const vendorGlx = "libGLX.so.0";

void* dlopen(const char* filename, int flags)
{
    void* (*next)(const char*, int) = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    if (filename && strcmp(filename, vendorGlx) == 0) {
        Dl_info wrapper;
        void* getProcAddress = dlsym(RTLD_DEFAULT, "glXGetProcAddressARB");
        if (getProcAddress && dladdr(getProcAddress, &wrapper) && wrapper.dli_fname &&
            !strstr(wrapper.dli_fname, vendorGlx))
            return next(wrapper.dli_fname, flags);
    }
    return next(filename, flags);
}
