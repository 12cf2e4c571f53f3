/* Runs the generated GL loader and reports what it found, one fact a line:
 *
 *   result <what gladLoadGLLoader returned>
 *   version <GLVersion.major>.<GLVersion.minor>
 *   flag GL_VERSION_x_y <0|1>
 *   null <command>              (each command pointer left null)
 *
 *   loader_check glfw           hidden GLFW window, 3.3 core, glfwGetProcAddress
 *   loader_check null           a loader that finds nothing
 *   loader_check fake V...      glGetString(GL_VERSION) answers V, one load per
 *                               V ("NULL" answers a null string); every other
 *                               name resolves to a dummy address
 *
 * The versions and commands to report come from loader_names.h, written by the
 * test from its own reading of the registry as CHECK_VERSION(GL_VERSION_1_0)
 * and CHECK_COMMAND(glCullFace) lines, so a command the loader fails to
 * declare breaks the build instead of going unreported.
 */
#include <glad/glad.h>
#include <GLFW/glfw3.h>

#include <stdio.h>
#include <string.h>

static const char *scripted_version;
static char dummy;

static const GLubyte *APIENTRY fake_get_string(GLenum name)
{
    return name == GL_VERSION ? (const GLubyte *)scripted_version : NULL;
}

static void *fake_load(const char *name)
{
    PFNGLGETSTRINGPROC get_string = fake_get_string;
    void *address = &dummy;
    if (strcmp(name, "glGetString") == 0)
        memcpy(&address, &get_string, sizeof address);
    return address;
}

static void *null_load(const char *name)
{
    (void)name;
    return NULL;
}

static void report(int result)
{
    printf("result %d\nversion %d.%d\n", result, GLVersion.major, GLVersion.minor);
#define CHECK_VERSION(v) printf("flag %s %d\n", #v, GLAD_##v);
#define CHECK_COMMAND(c) if (!c) printf("null %s\n", #c);
#include "loader_names.h"
}

static int with_glfw(void)
{
    GLFWwindow *window;
    if (!glfwInit()) {
        fprintf(stderr, "loader_check: glfwInit failed\n");
        return 2;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window = glfwCreateWindow(64, 64, "loader_check", NULL, NULL);
    if (!window) {
        fprintf(stderr, "loader_check: no 3.3 core context\n");
        glfwTerminate();
        return 2;
    }
    glfwMakeContextCurrent(window);
    report(gladLoadGLLoader((GLADloadproc)glfwGetProcAddress));
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

int main(int argc, char **argv)
{
    int i;
    if (argc >= 2 && strcmp(argv[1], "glfw") == 0)
        return with_glfw();
    if (argc >= 2 && strcmp(argv[1], "null") == 0) {
        report(gladLoadGLLoader(null_load));
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "fake") == 0) {
        for (i = 2; i < argc; ++i) {
            scripted_version = strcmp(argv[i], "NULL") == 0 ? NULL : argv[i];
            report(gladLoadGLLoader(fake_load));
        }
        return 0;
    }
    fprintf(stderr, "usage: loader_check glfw | null | fake VERSION...\n");
    return 2;
}
