/* Records every window hint the program gives GLFW, and the window it then asks
 * for, one line each, to the file named by VARNEL_HINT_LOG; GLFW still does the
 * work. Hint order and hints equal to GLFW's defaults never reach the window
 * system, so only here can a test see them. glfwDefaultWindowHints is left
 * alone: glfwInit calls it through the same exported symbol, and going back to
 * the defaults adds no hint anyway. */
#define _GNU_SOURCE
#include <GLFW/glfw3.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    real(hint, value);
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
    real(hint, value);
}

GLFWwindow* glfwCreateWindow(int width, int height, const char* title, GLFWmonitor* monitor, GLFWwindow* share)
{
    GLFWwindow* (*real)(int, int, const char*, GLFWmonitor*, GLFWwindow*);
    void* symbol = next("glfwCreateWindow");
    memcpy(&real, &symbol, sizeof real);
    FILE* log = open_log();
    if (log) {
        /* The title goes last so that no byte of it can be taken for a separator. */
        fprintf(log, "glfwCreateWindow\t%d\t%d\t%d\t%d\t%s\n", width, height, monitor != NULL, share != NULL,
                title ? title : "(null)");
        fclose(log);
    }
    return real(width, height, title, monitor, share);
}
