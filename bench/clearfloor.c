/*
 * The clear floor: the least a GLFW program with the viewer's window and
 * context can do each frame. Same size, same 3.3 core hints, the same
 * generated loader, and the viewer's loop without its scene: follow the
 * framebuffer, clear colour and depth as the viewer does, swap, poll. Beside
 * the draw floor it shows what the scene's shaders and draws cost the driver.
 * Like the viewer it prints nothing and takes no arguments; the benchmark
 * shim counts and ends its frames.
 */
#include <glad/glad.h>
/* The loader must come first: it keeps GLFW from including the system GL header. */
#include <GLFW/glfw3.h>

int main(void)
{
    if (!glfwInit())
        return -1;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);

    GLFWwindow* window = glfwCreateWindow(800, 600, "Varnel Engine", NULL, NULL);
    if (!window) {
        glfwTerminate();
        return -1;
    }
    glfwMakeContextCurrent(window);
    /* Loading every entry point, as the viewer does, keeps start-up comparable. */
    if (!gladLoadGLLoader((GLADloadproc)glfwGetProcAddress)) {
        glfwTerminate();
        return -1;
    }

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
