/* Writes the GL_RENDERER string of the program's context to the file named by
 * VARNEL_RENDERER_LOG, once the context is current, so a test can tell which
 * of Mesa's drivers really drew its frames: Mesa takes GALLIUM_DRIVER as a
 * wish and says nothing when it picks another. */
#define _GNU_SOURCE
#define GLFW_INCLUDE_GLCOREARB
#include <GLFW/glfw3.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*Function)(void);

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

void glfwMakeContextCurrent(GLFWwindow* window)
{
    void (*real)(GLFWwindow*) = (void (*)(GLFWwindow*))lookup(RTLD_NEXT, "glfwMakeContextCurrent");
    GLFWglproc (*getProcAddress)(const char*) =
        (GLFWglproc(*)(const char*))lookup(RTLD_DEFAULT, "glfwGetProcAddress");
    const char* path = getenv("VARNEL_RENDERER_LOG");
    PFNGLGETSTRINGPROC getString;
    const GLubyte* renderer;
    FILE* log;

    if (real)
        real(window);
    if (!window || !path || !getProcAddress)
        return;
    getString = (PFNGLGETSTRINGPROC)getProcAddress("glGetString");
    renderer = getString ? getString(GL_RENDERER) : NULL;
    log = fopen(path, "w");
    if (log) {
        fprintf(log, "%s\n", renderer ? (const char*)renderer : "");
        fclose(log);
    }
}
