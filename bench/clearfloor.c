/*
 * The clear floor: the least a GLFW program with the viewer's window and
 * context can do each frame. Same size, same 3.3 core hints, the same
 * generated loader, and the viewer's loop without its scene: follow the
 * framebuffer, clear colour and depth as the viewer does, swap, poll. Beside
 * the draw floor it shows what the scene's shaders and draws cost the driver.
 * Like the viewer it prints nothing and takes no arguments; the benchmark
 * shim counts and ends its frames.
 */
#include "floorwindow.h"

int main(void)
{
    GLFWwindow* window = openViewerWindow();
    if (!window)
        return -1;

    while (!glfwWindowShouldClose(window)) {
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.0f, 0.192f, 0.325f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

        glfwSwapBuffers(window);
        glfwPollEvents();
    }

    glfwTerminate();
    return 0;
}
