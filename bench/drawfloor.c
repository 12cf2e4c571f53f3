/*
 * The draw floor: the viewer's frame with nothing but what the driver has to
 * be asked for. The same window, context hints and generated loader; the same
 * two shader sources (taken from the viewer's source by the benchmark, which
 * passes them in as VIEWER_VERTEX_SHADER and VIEWER_FRAGMENT_SHADER); the same
 * two meshes, byte for byte; and every frame the same GL calls in the same
 * order with the same arguments, the three uniform look-ups and four matrix
 * uploads included. Plain C: no C++ runtime, no allocation after start-up,
 * matrices on the stack. Like the viewer it prints nothing, ignores its
 * command line and moves the square with W A S D Q E; the benchmark shim
 * counts and ends its frames.
 */
#include "floorwindow.h"

#include <math.h>

#include "viewer_shaders.h"

/* Column-major, as GL takes it untransposed. */
typedef float Matrix[16];

/* The polygon as the viewer's float arithmetic rounds it: a white centre and
 * four corners at radius 0.5. The near-zero entries are what cosine and sine
 * give for the corner angles after rounding to single precision. */
static const float polygonVertices[] = {
    0.0f,             0.0f,             0.0f, 1.0f,            1.0f,            1.0f,
    0.5f,             0.0f,             0.0f, 1.0f,            0.0f,            0.8f,
    -2.18556941e-08f, 0.5f,             0.0f, 4.37113883e-08f, 1.0f,            0.8f,
    -0.5f,            -4.37113883e-08f, 0.0f, 1.0f,            8.74227766e-08f, 0.8f,
    5.96244032e-09f,  -0.5f,            0.0f, 1.19248806e-08f, 1.0f,            0.8f,
};
static const GLuint polygonIndices[] = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 1};

static const float axesVertices[] = {
    -1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
    0.0f, -1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f,
    0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f,
};

static const GLchar* const vertexSource = VIEWER_VERTEX_SHADER;
static const GLchar* const fragmentSource = VIEWER_FRAGMENT_SHADER;

#define VERTEX_STRIDE (6 * sizeof(float))

static GLuint compileShader(GLenum kind, const GLchar* source)
{
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, NULL);
    glCompileShader(shader);
    return shader;
}

static GLuint createMesh(const float* vertices, GLsizeiptr verticesSize, const GLuint* indices,
                         GLsizeiptr indicesSize)
{
    GLuint vao = 0;
    GLuint buffers[2] = {0, 0};
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &buffers[0]);
    if (indices)
        glGenBuffers(1, &buffers[1]);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, verticesSize, vertices, GL_STATIC_DRAW);
    if (indices) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, indicesSize, indices, GL_STATIC_DRAW);
    }
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, VERTEX_STRIDE, NULL);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, VERTEX_STRIDE, (const void*)(3 * sizeof(float)));
    glEnableVertexAttribArray(1);
    glBindVertexArray(0);
    return vao;
}

static const Matrix identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

/* The same float operations in the same order as the viewer's matrix
 * library, so that the uploads match its bit for bit. */
static void normalise(float v[3])
{
    const float scale = 1.0f / sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    v[0] *= scale;
    v[1] *= scale;
    v[2] *= scale;
}

static void cross(const float a[3], const float b[3], float out[3])
{
    out[0] = a[1] * b[2] - b[1] * a[2];
    out[1] = a[2] * b[0] - b[2] * a[0];
    out[2] = a[0] * b[1] - b[0] * a[1];
}

static float dot(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

/* The camera at (3, 2.5, 3) looking at the origin, Y up. */
static void cameraView(Matrix m)
{
    const float eye[3] = {3.0f, 2.5f, 3.0f};
    const float up[3] = {0.0f, 1.0f, 0.0f};
    float f[3] = {-eye[0], -eye[1], -eye[2]};
    float s[3];
    float u[3];
    normalise(f);
    cross(f, up, s);
    normalise(s);
    cross(s, f, u);
    const Matrix view = {
        s[0], u[0], -f[0], 0.0f,
        s[1], u[1], -f[1], 0.0f,
        s[2], u[2], -f[2], 0.0f,
        -dot(s, eye), -dot(u, eye), dot(f, eye), 1.0f,
    };
    for (int i = 0; i < 16; ++i)
        m[i] = view[i];
}

/* 45 degrees vertically, depth from 0.1 to 100 mapped to -1..1. */
static void cameraProjection(float aspect, Matrix m)
{
    const float near = 0.1f;
    const float far = 100.0f;
    const float tanHalfFovy = tanf(45.0f * (float)0.01745329251994329576923690768489 / 2.0f);
    for (int i = 0; i < 16; ++i)
        m[i] = 0.0f;
    m[0] = 1.0f / (aspect * tanHalfFovy);
    m[5] = 1.0f / tanHalfFovy;
    m[10] = -(far + near) / (far - near);
    m[11] = -1.0f;
    m[14] = -(2.0f * far * near) / (far - near);
}

/* The identity moved by the position, then turned by the angle about Y, as
 * the viewer's matrix library multiplies it out. */
static void squareModel(const float position[3], float angle, Matrix m)
{
    const float c = cosf(angle);
    const float s = sinf(angle);
    const float axis[3] = {0.0f, 1.0f, 0.0f};
    const float temp[3] = {(1.0f - c) * axis[0], (1.0f - c) * axis[1], (1.0f - c) * axis[2]};
    const float turn[3][3] = {
        {c + temp[0] * axis[0], temp[0] * axis[1] + s * axis[2], temp[0] * axis[2] - s * axis[1]},
        {temp[1] * axis[0] - s * axis[2], c + temp[1] * axis[1], temp[1] * axis[2] + s * axis[0]},
        {temp[2] * axis[0] + s * axis[1], temp[2] * axis[1] - s * axis[0], c + temp[2] * axis[2]},
    };
    Matrix moved;
    for (int i = 0; i < 16; ++i)
        moved[i] = identity[i];
    for (int row = 0; row < 4; ++row)
        moved[12 + row] = identity[row] * position[0] + identity[4 + row] * position[1] +
                          identity[8 + row] * position[2] + identity[12 + row];
    for (int column = 0; column < 3; ++column)
        for (int row = 0; row < 4; ++row)
            m[4 * column + row] = moved[row] * turn[column][0] + moved[4 + row] * turn[column][1] +
                                  moved[8 + row] * turn[column][2];
    for (int row = 0; row < 4; ++row)
        m[12 + row] = moved[12 + row];
}

static int pressed(GLFWwindow* window, int key)
{
    return glfwGetKey(window, key) == GLFW_PRESS;
}

int main(void)
{
    GLFWwindow* window = openViewerWindow();
    if (!window)
        return -1;

    glEnable(GL_DEPTH_TEST);
    const GLuint vertexShader = compileShader(GL_VERTEX_SHADER, vertexSource);
    const GLuint fragmentShader = compileShader(GL_FRAGMENT_SHADER, fragmentSource);
    const GLuint program = glCreateProgram();
    glAttachShader(program, vertexShader);
    glAttachShader(program, fragmentShader);
    glLinkProgram(program);
    glDeleteShader(vertexShader);
    glDeleteShader(fragmentShader);
    const GLuint polygon = createMesh(polygonVertices, sizeof polygonVertices, polygonIndices,
                                      sizeof polygonIndices);
    const GLuint axes = createMesh(axesVertices, sizeof axesVertices, NULL, 0);

    Matrix view;
    cameraView(view);
    float position[3] = {0.0f, 0.0f, 0.0f};
    float lastFrame = 0.0f;

    while (!glfwWindowShouldClose(window)) {
        const float currentFrame = (float)glfwGetTime();
        const float step = currentFrame - lastFrame;
        lastFrame = currentFrame;
        if (pressed(window, GLFW_KEY_ESCAPE))
            glfwSetWindowShouldClose(window, GLFW_TRUE);
        if (pressed(window, GLFW_KEY_E))
            position[1] += step;
        if (pressed(window, GLFW_KEY_Q))
            position[1] -= step;
        if (pressed(window, GLFW_KEY_A))
            position[0] -= step;
        if (pressed(window, GLFW_KEY_D))
            position[0] += step;
        if (pressed(window, GLFW_KEY_W))
            position[2] -= step;
        if (pressed(window, GLFW_KEY_S))
            position[2] += step;

        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        if (height == 0)
            height = 1;
        glViewport(0, 0, width, height);
        glClearColor(0.0f, 0.192f, 0.325f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glUseProgram(program);

        Matrix projection;
        cameraProjection((float)width / (float)height, projection);
        const GLint viewLocation = glGetUniformLocation(program, "view");
        const GLint projectionLocation = glGetUniformLocation(program, "projection");
        glUniformMatrix4fv(viewLocation, 1, GL_FALSE, view);
        glUniformMatrix4fv(projectionLocation, 1, GL_FALSE, projection);

        Matrix model;
        squareModel(position, (float)glfwGetTime(), model);
        const GLint modelLocation = glGetUniformLocation(program, "model");
        glUniformMatrix4fv(modelLocation, 1, GL_FALSE, model);
        glBindVertexArray(polygon);
        glDrawElements(GL_TRIANGLES, 12, GL_UNSIGNED_INT, NULL);
        glUniformMatrix4fv(modelLocation, 1, GL_FALSE, identity);
        glBindVertexArray(axes);
        glDrawArrays(GL_LINES, 0, 6);

        glfwSwapBuffers(window);
        glfwPollEvents();
    }

    glfwTerminate();
    return 0;
}
