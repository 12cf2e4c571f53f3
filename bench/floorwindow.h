/*
 * The viewer's window and context, opened the way the viewer opens them, for
 * both floor programs: GLFW with the same three hints and no others, an
 * 800 x 600 window titled like the viewer's, its context made current and
 * every entry point loaded through the same generated loader, which keeps
 * start-up comparable. NULL when a step fails, with GLFW let go of once it
 * was up.
 */
#ifndef FLOOR_WINDOW_H
#define FLOOR_WINDOW_H

#include <glad/glad.h>
/* The loader must come first: it keeps GLFW from including the system GL header. */
#include <GLFW/glfw3.h>

static GLFWwindow* openViewerWindow(void)
{
    if (!glfwInit())
        return NULL;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(800, 600, "Varnel Engine", NULL, NULL);
    if (!window) {
        glfwTerminate();
        return NULL;
    }
    glfwMakeContextCurrent(window);
    if (!gladLoadGLLoader((GLADloadproc)glfwGetProcAddress)) {
        glfwTerminate();
        return NULL;
    }
    return window;
}

#endif
