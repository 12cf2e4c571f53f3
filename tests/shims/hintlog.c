/* Records every window hint the program gives GLFW, and the window it then asks
 * for, one line each, to the file named by VARNEL_HINT_LOG; GLFW still does the
 * work. Hint order and hints equal to GLFW's defaults never reach the window
 * system, so only here can a test see them. glfwDefaultWindowHints is left
 * alone: glfwInit calls it through the same exported symbol, and going back to
 * the defaults adds no hint anyway.
 *
 * VARNEL_CALL_LOG names a second file, which gets a line for each call the
 * program makes to bring GLFW up and let it go: glfwInitHint, glfwInit, the
 * window hints, glfwCreateWindow, glfwMakeContextCurrent, glfwGetProcAddress,
 * glfwSwapInterval and glfwTerminate, written as C calls followed by what they
 * returned, pointers as %p or NULL:
 *     glfwInit() = 1
 *     glfwWindowHint(0x22002, 0x3)
 *     glfwCreateWindow(800, 600, "title", NULL, NULL) = 0x5581c2a0
 *     glfwGetProcAddress("glClear") = 0x7f2b10c0
 * GLFW calls some of these itself from inside others (it makes a new context
 * current while creating its window); those calls are not the program's and
 * are left out. A lookup that another preloaded shim makes through
 * glfwGetProcAddress is logged like the program's. */
#define _GNU_SOURCE
#include <GLFW/glfw3.h>

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define POINTER_TEXT 32

/* How many of the calls below are running: GLFW's calls from inside them are its own. */
static int depth;

static void* next(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        fprintf(stderr, "hintlog: no %s after the shim\n", name);
        abort();
    }
    return symbol;
}

static FILE* open_log(void)
{
    const char* path = getenv("VARNEL_HINT_LOG");
    return path ? fopen(path, "a") : NULL;
}

static void log_call(const char* format, ...)
{
    const char* path = getenv("VARNEL_CALL_LOG");
    FILE* log;
    va_list args;
    if (depth > 0 || !path || !(log = fopen(path, "a")))
        return;
    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    fputc('\n', log);
    fclose(log);
}

static const char* pointer(const void* address, char text[POINTER_TEXT])
{
    if (!address)
        return "NULL";
    snprintf(text, POINTER_TEXT, "%p", address);
    return text;
}

int glfwInit(void)
{
    int (*real)(void);
    void* symbol = next("glfwInit");
    int result;
    memcpy(&real, &symbol, sizeof real);
    ++depth;
    result = real();
    --depth;
    log_call("glfwInit() = %d", result);
    return result;
}

void glfwInitHint(int hint, int value)
{
    void (*real)(int, int);
    void* symbol = next("glfwInitHint");
    memcpy(&real, &symbol, sizeof real);
    ++depth;
    real(hint, value);
    --depth;
    log_call("glfwInitHint(0x%x, 0x%x)", (unsigned)hint, (unsigned)value);
}

void glfwTerminate(void)
{
    void (*real)(void);
    void* symbol = next("glfwTerminate");
    memcpy(&real, &symbol, sizeof real);
    ++depth;
    real();
    --depth;
    log_call("glfwTerminate()");
}

void glfwMakeContextCurrent(GLFWwindow* window)
{
    void (*real)(GLFWwindow*);
    void* symbol = next("glfwMakeContextCurrent");
    char text[POINTER_TEXT];
    memcpy(&real, &symbol, sizeof real);
    ++depth;
    real(window);
    --depth;
    log_call("glfwMakeContextCurrent(%s)", pointer(window, text));
}

GLFWglproc glfwGetProcAddress(const char* name)
{
    GLFWglproc (*real)(const char*);
    void* symbol = next("glfwGetProcAddress");
    GLFWglproc result;
    void* address = NULL;
    char text[POINTER_TEXT];
    memcpy(&real, &symbol, sizeof real);
    ++depth;
    result = real(name);
    --depth;
    memcpy(&address, &result, sizeof address);
    log_call("glfwGetProcAddress(\"%s\") = %s", name ? name : "(null)", pointer(address, text));
    return result;
}

void glfwSwapInterval(int interval)
{
    void (*real)(int);
    void* symbol = next("glfwSwapInterval");
    memcpy(&real, &symbol, sizeof real);
    ++depth;
    real(interval);
    --depth;
    log_call("glfwSwapInterval(%d)", interval);
}

void glfwWindowHint(int hint, int value)
{
    void (*real)(int, int);
    void* symbol = next("glfwWindowHint");
    memcpy(&real, &symbol, sizeof real);
    FILE* log = open_log();
    if (log) {
        fprintf(log, "glfwWindowHint\t0x%x\t0x%x\n", (unsigned)hint, (unsigned)value);
        fclose(log);
    }
    ++depth;
    real(hint, value);
    --depth;
    log_call("glfwWindowHint(0x%x, 0x%x)", (unsigned)hint, (unsigned)value);
}

void glfwWindowHintString(int hint, const char* value)
{
    void (*real)(int, const char*);
    void* symbol = next("glfwWindowHintString");
    memcpy(&real, &symbol, sizeof real);
    FILE* log = open_log();
    if (log) {
        fprintf(log, "glfwWindowHintString\t0x%x\t%s\n", (unsigned)hint, value ? value : "(null)");
        fclose(log);
    }
    ++depth;
    real(hint, value);
    --depth;
    log_call("glfwWindowHintString(0x%x, \"%s\")", (unsigned)hint, value ? value : "(null)");
}

GLFWwindow* glfwCreateWindow(int width, int height, const char* title, GLFWmonitor* monitor, GLFWwindow* share)
{
    GLFWwindow* (*real)(int, int, const char*, GLFWmonitor*, GLFWwindow*);
    void* symbol = next("glfwCreateWindow");
    GLFWwindow* window;
    char monitorText[POINTER_TEXT], shareText[POINTER_TEXT], windowText[POINTER_TEXT];
    memcpy(&real, &symbol, sizeof real);
    FILE* log = open_log();
    if (log) {
        /* The title goes last so that no byte of it can be taken for a separator. */
        fprintf(log, "glfwCreateWindow\t%d\t%d\t%d\t%d\t%s\n", width, height, monitor != NULL, share != NULL,
                title ? title : "(null)");
        fclose(log);
    }
    ++depth;
    window = real(width, height, title, monitor, share);
    --depth;
    log_call("glfwCreateWindow(%d, %d, \"%s\", %s, %s) = %s", width, height, title ? title : "(null)",
             pointer(monitor, monitorText), pointer(share, shareText), pointer(window, windowText));
    return window;
}
