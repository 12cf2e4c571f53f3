// Varnel Engine: a spinning white-centred square over the world axes,
// moved with W A S D Q E under a fixed perspective camera.

#include <glad/glad.h>
// The loader must come first: it keeps GLFW from including the system GL header.
#include <GLFW/glfw3.h>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cmath>
#include <cstddef>
#include <vector>

// A GLFW that can be told which window system to use (3.4 on).
#ifdef GLFW_PLATFORM
#include <wayland-client.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#endif

namespace {

const int windowWidth = 800;
const int windowHeight = 600;
const char* const windowTitle = "Varnel Engine";

const glm::vec4 clearColor(0.0f, 0.192f, 0.325f, 1.0f);
const glm::vec3 cameraEye(3.0f, 2.5f, 3.0f);
const glm::vec3 cameraTarget(0.0f, 0.0f, 0.0f);
const glm::vec3 cameraUp(0.0f, 1.0f, 0.0f);
const float fieldOfViewDegrees = 45.0f;
const float nearPlane = 0.1f;
const float farPlane = 100.0f;

const int polygonSides = 4;
const float polygonRadius = 0.5f;
const glm::vec3 spinAxis(0.0f, 1.0f, 0.0f);
// Written out rather than computed so that every build rounds the step the same way.
const double twoPi = 6.283185307179586;
const float cornerBlue = 0.8f;

// Every mesh shares one vertex layout: position x y z, then colour r g b.
const GLsizei vertexStride = 6 * sizeof(float);
const std::size_t colorOffset = 3 * sizeof(float);

const char* const vertexShaderSource =
    "#version 330 core\n"
    "layout (location = 0) in vec3 aPos;\n"
    "layout (location = 1) in vec3 aColor;\n"
    "out vec3 vertexColor;\n"
    "uniform mat4 model;\n"
    "uniform mat4 view;\n"
    "uniform mat4 projection;\n"
    "void main()\n"
    "{\n"
    "   // The MVP Multiplication. Reads Right-to-Left.\n"
    "   gl_Position = projection * view * model * vec4(aPos, 1.0);\n"
    "   vertexColor = aColor;\n"
    "}";

const char* const fragmentShaderSource =
    "#version 330 core\n"
    "out vec4 FragColor;\n"
    "in vec3 vertexColor;\n"
    "void main()\n"
    "{\n"
    "   FragColor = vec4(vertexColor, 1.0f);\n"
    "}\n";

} // namespace

#ifdef GLFW_PLATFORM
void noteSeat(void* found, wl_registry*, std::uint32_t, const char* interface, std::uint32_t)
{
    if (std::strcmp(interface, "wl_seat") == 0)
        *static_cast<bool*>(found) = true;
}

void ignoreRemoval(void*, wl_registry*, std::uint32_t) {}

// GLFW 3.4 reads the version of the Wayland compositor's seat before it looks
// whether there is one, and so crashes in glfwInit where there is none: on a
// compositor with no input devices (a headless or kiosk one). The compositor
// the session names is asked here first, over a connection of the program's
// own; not one handed over in WAYLAND_SOCKET, which serves one connection
// only, GLFW's, nor where libwayland could not look (it would say so twice).
bool waylandWithoutSeat()
{
    int major = 0;
    int minor = 0;
    int revision = 0;
    glfwGetVersion(&major, &minor, &revision);
    if (major != 3 || minor != 4 || !std::getenv("WAYLAND_DISPLAY") || !std::getenv("XDG_RUNTIME_DIR") ||
        std::getenv("WAYLAND_SOCKET"))
        return false;
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return false;
    bool seat = false;
    const wl_registry_listener listener = {noteSeat, ignoreRemoval};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &seat);
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return answered && !seat;
}
#endif

GLFWwindow* initSystem()
{
#ifdef GLFW_PLATFORM
    // Without a seat the window goes to the X server such a compositor runs
    // for X clients, or start-up fails where there is none.
    if (waylandWithoutSeat())
        glfwInitHint(GLFW_PLATFORM, GLFW_PLATFORM_X11);
#endif
    if (!glfwInit())
        return nullptr;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);

    GLFWwindow* window = glfwCreateWindow(windowWidth, windowHeight, windowTitle, nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        return nullptr;
    }
    glfwMakeContextCurrent(window);

    if (!gladLoadGLLoader(reinterpret_cast<GLADloadproc>(glfwGetProcAddress))) {
        // Terminating closes the display connection the failed start-up opened.
        glfwTerminate();
        return nullptr;
    }
    return window;
}

GLuint compileShaders()
{
    const GLuint vertexShader = glCreateShader(GL_VERTEX_SHADER);
    glShaderSource(vertexShader, 1, &vertexShaderSource, nullptr);
    glCompileShader(vertexShader);

    const GLuint fragmentShader = glCreateShader(GL_FRAGMENT_SHADER);
    glShaderSource(fragmentShader, 1, &fragmentShaderSource, nullptr);
    glCompileShader(fragmentShader);

    const GLuint program = glCreateProgram();
    glAttachShader(program, vertexShader);
    glAttachShader(program, fragmentShader);
    glLinkProgram(program);

    // Attached shaders live on inside the program; these only drop our names for them.
    glDeleteShader(vertexShader);
    glDeleteShader(fragmentShader);
    return program;
}

// Binds the layout of a coloured vertex to the array buffer bound now.
void describeColoredVertex()
{
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, vertexStride, nullptr);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, vertexStride,
                          reinterpret_cast<const void*>(colorOffset));
    glEnableVertexAttribArray(1);
}

// A regular polygon in the XY plane as a fan of triangles around a white centre.
GLuint createPolygon(int sides, float radius, int& indexCount)
{
    std::vector<float> vertices = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
    std::vector<GLuint> indices;

    // With no sides the step is infinite or negative, and the loops take no angle from it.
    const float step = static_cast<float>(twoPi / sides);
    for (int i = 0; i < sides; ++i) {
        const float angle = static_cast<float>(i) * step;
        const double c = std::cos(static_cast<double>(angle));
        const double s = std::sin(static_cast<double>(angle));
        vertices.insert(vertices.end(), {static_cast<float>(radius * c), static_cast<float>(radius * s), 0.0f,
                                         static_cast<float>(std::fabs(c)), static_cast<float>(std::fabs(s)),
                                         cornerBlue});
    }
    for (int j = 1; j <= sides; ++j) {
        const int next = j == sides ? 1 : j + 1;
        indices.insert(indices.end(), {0, static_cast<GLuint>(j), static_cast<GLuint>(next)});
    }
    indexCount = static_cast<int>(indices.size());

    GLuint vao = 0;
    GLuint vertexBuffer = 0;
    GLuint indexBuffer = 0;
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &vertexBuffer);
    glGenBuffers(1, &indexBuffer);
    glBindVertexArray(vao);

    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(float)), vertices.data(),
                 GL_STATIC_DRAW);
    // The vertex array records this binding, so the buffer stays reachable without its name.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices.size() * sizeof(GLuint)), indices.data(),
                 GL_STATIC_DRAW);

    describeColoredVertex();
    glBindVertexArray(0);
    return vao;
}

// The world axes, each from -1 to +1: X red, Y green, Z blue.
GLuint createAxes()
{
    const struct {
        float x, y, z;
        float r, g, b;
    } axesVertices[] = {
        {-1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
        {0.0f, -1.0f, 0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f},
        {0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f},
    };
    static_assert(sizeof(axesVertices) == 6 * vertexStride, "axes vertices must be tightly packed");

    GLuint vao = 0;
    GLuint vertexBuffer = 0;
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &vertexBuffer);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(axesVertices), axesVertices, GL_STATIC_DRAW);
    describeColoredVertex();
    glBindVertexArray(0);
    return vao;
}

// Moves along the world axes at one unit per second; the camera never moves.
void processInput(GLFWwindow* window, glm::vec3& position, float deltaTime)
{
    if (glfwGetKey(window, GLFW_KEY_ESCAPE) == GLFW_PRESS)
        glfwSetWindowShouldClose(window, GLFW_TRUE);
    if (glfwGetKey(window, GLFW_KEY_E) == GLFW_PRESS)
        position.y += deltaTime;
    if (glfwGetKey(window, GLFW_KEY_Q) == GLFW_PRESS)
        position.y -= deltaTime;
    if (glfwGetKey(window, GLFW_KEY_A) == GLFW_PRESS)
        position.x -= deltaTime;
    if (glfwGetKey(window, GLFW_KEY_D) == GLFW_PRESS)
        position.x += deltaTime;
    if (glfwGetKey(window, GLFW_KEY_W) == GLFW_PRESS)
        position.z -= deltaTime;
    if (glfwGetKey(window, GLFW_KEY_S) == GLFW_PRESS)
        position.z += deltaTime;
}

int main()
{
    GLFWwindow* window = initSystem();
    if (!window)
        return -1;

    glEnable(GL_DEPTH_TEST);
    const GLuint shaderProgram = compileShaders();
    int indexCount = 0;
    const GLuint polygonVAO = createPolygon(polygonSides, polygonRadius, indexCount);
    const GLuint axesVAO = createAxes();

    glm::vec3 position(0.0f, 0.0f, 0.0f);
    float deltaTime = 0.0f;
    float lastFrame = 0.0f;

    while (!glfwWindowShouldClose(window)) {
        const float currentFrame = static_cast<float>(glfwGetTime());
        deltaTime = currentFrame - lastFrame;
        lastFrame = currentFrame;

        processInput(window, position, deltaTime);

        // Resizing needs no callback: each frame follows the framebuffer it finds.
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        if (height == 0)
            height = 1;
        const float aspect = static_cast<float>(width) / static_cast<float>(height);
        glViewport(0, 0, width, height);

        glClearColor(clearColor.r, clearColor.g, clearColor.b, clearColor.a);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glUseProgram(shaderProgram);

        const glm::mat4 view = glm::lookAt(cameraEye, cameraTarget, cameraUp);
        const glm::mat4 projection = glm::perspective(glm::radians(fieldOfViewDegrees), aspect, nearPlane, farPlane);
        const GLint viewLoc = glGetUniformLocation(shaderProgram, "view");
        const GLint projectionLoc = glGetUniformLocation(shaderProgram, "projection");
        glUniformMatrix4fv(viewLoc, 1, GL_FALSE, glm::value_ptr(view));
        glUniformMatrix4fv(projectionLoc, 1, GL_FALSE, glm::value_ptr(projection));

        glm::mat4 model = glm::translate(glm::mat4(1.0f), position);
        model = glm::rotate(model, static_cast<float>(glfwGetTime()), spinAxis);
        const GLint modelLoc = glGetUniformLocation(shaderProgram, "model");
        glUniformMatrix4fv(modelLoc, 1, GL_FALSE, glm::value_ptr(model));

        glBindVertexArray(polygonVAO);
        glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_INT, nullptr);

        // The axes stay fixed in the world while the square moves and spins.
        const glm::mat4 identity(1.0f);
        glUniformMatrix4fv(modelLoc, 1, GL_FALSE, glm::value_ptr(identity));
        glBindVertexArray(axesVAO);
        glDrawArrays(GL_LINES, 0, 6);

        glfwSwapBuffers(window);
        glfwPollEvents();
    }

    glfwTerminate();
    return 0;
}
