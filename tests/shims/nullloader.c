/* A loader that finds nothing: every GL entry point lookup comes back null. */
#include <GLFW/glfw3.h>

GLFWglproc glfwGetProcAddress(const char* name)
{
    (void)name;
    return NULL;
}
