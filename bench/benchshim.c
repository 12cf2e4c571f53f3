/*
 * Benchmark shim, preloaded into the viewer and into the floor program alike,
 * so that neither needs any code, option or output of its own for the
 * benchmark.
 *
 *   VARNEL_BENCH_FRAMES=n        after the n-th buffer swap the window is asked
 *                                to close, so the program ends through its own
 *                                loop (default 2000)
 *   VARNEL_BENCH_STEADY_FROM=s   heap allocations are counted from the return
 *                                of swap s to the return of swap n (default 100)
 *   VARNEL_BENCH_SECONDS=t       instead of a count: the run ends at the first
 *                                swap that returns t seconds or more after swap
 *                                s did, so that programs of any speed draw
 *                                steady frames for as long as each other
 *   VARNEL_BENCH_OUT=path        written at exit: what was counted, and the
 *                                CLOCK_MONOTONIC times around every swap
 *   VARNEL_BENCH_CLOCK_STEP=t    glfwGetTime returns t seconds times the swaps
 *                                so far, so that every program draws the same
 *                                frames, whatever its speed (unset: GLFW's clock)
 *
 * Allocations are counted twice: all of them, from any thread and any library,
 * and those whose immediate caller is the program's own executable (malloc and
 * friends, and operator new, called from its code). The split tells a frame
 * cost the program's code asks for from one the GL driver makes on its behalf.
 *
 * Times are CLOCK_MONOTONIC because it is one clock for every process on the
 * machine: the driver stamps the moment just before exec with it, and the
 * difference to the first swap here is the start-up time.
 *
 * The allocator functions are taken over to count calls. They hand the work to
 * glibc's __libc_* entry points rather than to dlsym(RTLD_NEXT, "malloc"),
 * because dlsym may itself allocate and would recurse before it returns.
 */
#define _GNU_SOURCE
#include <GLFW/glfw3.h>

#include <dlfcn.h>
#include <link.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

/* Static, so recording a frame never allocates; only pages that are written are
 * resident, so both programs pay the same for the same frame count. */
#define MAX_FRAMES 200000

static struct {
    int configured;
    long frames;
    long steadyFrom;
    double seconds;
    int64_t steadyAt;
    long endedAt;
    const char* out;
    double clockStep;
    void (*swap)(GLFWwindow*);
    void (*setShouldClose)(GLFWwindow*, int);
    double (*getTime)(void);
    long swaps;
    int64_t before[MAX_FRAMES];
    int64_t after[MAX_FRAMES];
} bench;

/* Read by every thread on each allocation; written only by the thread that swaps. */
static volatile int counting;
static unsigned long allocations;
static unsigned long ownAllocations;
static unsigned long releases;
static unsigned long allocatedBytes;

/* Where the program's executable is mapped, found before counting starts. */
static uintptr_t programStart;
static uintptr_t programEnd;

static int64_t now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int fromProgram(const void* caller)
{
    const uintptr_t address = (uintptr_t)caller;
    return address >= programStart && address < programEnd;
}

/* Set while the runtime's operator new runs: one operator may tail-call
 * another and leave the program's return address in place, and one request
 * from the program is one allocation. */
static __thread int insideOperatorNew;

/* Inlined, so that __builtin_return_address(0) is the caller of the
 * interposed function itself. */
#define COUNT_ALLOCATION(size)                                                  \
    do {                                                                        \
        if (counting) {                                                         \
            __atomic_fetch_add(&allocations, 1, __ATOMIC_RELAXED);              \
            __atomic_fetch_add(&allocatedBytes, (size), __ATOMIC_RELAXED);      \
            if (!insideOperatorNew && fromProgram(__builtin_return_address(0))) \
                __atomic_fetch_add(&ownAllocations, 1, __ATOMIC_RELAXED);       \
        }                                                                       \
    } while (0)

void* malloc(size_t size)
{
    COUNT_ALLOCATION(size);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    COUNT_ALLOCATION(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    COUNT_ALLOCATION(size);
    return __libc_realloc(pointer, size);
}

void free(void* pointer)
{
    if (pointer && counting)
        __atomic_fetch_add(&releases, 1, __ATOMIC_RELAXED);
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size)
{
    COUNT_ALLOCATION(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    COUNT_ALLOCATION(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    COUNT_ALLOCATION(size);
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return ENOMEM;
    *result = pointer;
    return 0;
}

/* C++ code allocates through operator new, whose own call to malloc comes from
 * the C++ runtime; the program's calls are seen here. The runtime's operator
 * does the work, so failure still throws as the program expects. */
static void* runtimeOperator(const char* symbol)
{
    /* A runtime that only a dlopen'ed driver brought in is not in the global
     * scope that RTLD_NEXT searches, so it is asked for by name. */
    void* runtime = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* function = runtime ? dlsym(runtime, symbol) : NULL;
    return function ? function : dlsym(RTLD_NEXT, symbol);
}

/* Runs on return and, as the shim is built with -fexceptions, also when a
 * failed operator new throws through here, so the flag never stays set. */
static void leaveOperatorNew(int* guard)
{
    (void)guard;
    --insideOperatorNew;
}

#define FORWARD_NEW(symbol, parameters, arguments)                              \
    void* symbol parameters                                                     \
    {                                                                           \
        static void* (*real) parameters;                                        \
        if (!real)                                                              \
            *(void**)&real = runtimeOperator(#symbol);                          \
        if (counting && !insideOperatorNew && fromProgram(__builtin_return_address(0))) \
            __atomic_fetch_add(&ownAllocations, 1, __ATOMIC_RELAXED);           \
        if (!real)                                                              \
            abort();                                                            \
        ++insideOperatorNew;                                                    \
        int guard __attribute__((cleanup(leaveOperatorNew))) = 0;               \
        (void)guard;                                                            \
        return real arguments;                                                  \
    }

FORWARD_NEW(_Znwm, (size_t size), (size))
FORWARD_NEW(_Znam, (size_t size), (size))
FORWARD_NEW(_ZnwmRKSt9nothrow_t, (size_t size, const void* tag), (size, tag))
FORWARD_NEW(_ZnamRKSt9nothrow_t, (size_t size, const void* tag), (size, tag))
FORWARD_NEW(_ZnwmSt11align_val_t, (size_t size, size_t alignment), (size, alignment))
FORWARD_NEW(_ZnamSt11align_val_t, (size_t size, size_t alignment), (size, alignment))
FORWARD_NEW(_ZnwmSt11align_val_tRKSt9nothrow_t, (size_t size, size_t alignment, const void* tag),
            (size, alignment, tag))
FORWARD_NEW(_ZnamSt11align_val_tRKSt9nothrow_t, (size_t size, size_t alignment, const void* tag),
            (size, alignment, tag))

/* The first object dl_iterate_phdr reports is the executable itself. */
static int findProgram(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    (void)data;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD)
            continue;
        const uintptr_t start = info->dlpi_addr + segment->p_vaddr;
        const uintptr_t end = start + segment->p_memsz;
        if (programStart == 0 || start < programStart)
            programStart = start;
        if (end > programEnd)
            programEnd = end;
    }
    return 1;
}

static long envLong(const char* name, long fallback)
{
    const char* text = getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = NULL;
    long value = strtol(text, &end, 10);
    return (*end == '\0' && value > 0) ? value : fallback;
}

static void configure(void)
{
    bench.frames = envLong("VARNEL_BENCH_FRAMES", 2000);
    if (bench.frames > MAX_FRAMES)
        bench.frames = MAX_FRAMES;
    bench.steadyFrom = envLong("VARNEL_BENCH_STEADY_FROM", 100);
    const char* seconds = getenv("VARNEL_BENCH_SECONDS");
    bench.seconds = seconds ? strtod(seconds, NULL) : 0.0;
    if (bench.seconds <= 0.0 && bench.steadyFrom >= bench.frames)
        bench.steadyFrom = bench.frames / 2;
    bench.out = getenv("VARNEL_BENCH_OUT");
    const char* step = getenv("VARNEL_BENCH_CLOCK_STEP");
    bench.clockStep = step ? strtod(step, NULL) : 0.0;
    *(void**)&bench.getTime = dlsym(RTLD_NEXT, "glfwGetTime");
    *(void**)&bench.swap = dlsym(RTLD_NEXT, "glfwSwapBuffers");
    *(void**)&bench.setShouldClose = dlsym(RTLD_NEXT, "glfwSetWindowShouldClose");
    dl_iterate_phdr(findProgram, NULL);
    bench.configured = 1;
}

void glfwSwapBuffers(GLFWwindow* window)
{
    if (!bench.configured)
        configure();
    const int64_t before = now();
    if (bench.swap)
        bench.swap(window);
    const int64_t after = now();

    if (bench.swaps < MAX_FRAMES) {
        bench.before[bench.swaps] = before;
        bench.after[bench.swaps] = after;
    }
    ++bench.swaps;
    if (bench.swaps == bench.steadyFrom) {
        counting = 1;
        bench.steadyAt = after;
    }
    const int enough = bench.seconds > 0.0
        ? bench.swaps > bench.steadyFrom && after - bench.steadyAt >= (int64_t)(bench.seconds * 1e9)
        : bench.swaps == bench.frames;
    if (!bench.endedAt && (enough || bench.swaps == MAX_FRAMES)) {
        counting = 0;
        bench.endedAt = bench.swaps;
        if (bench.setShouldClose)
            bench.setShouldClose(window, GLFW_TRUE);
    }
}

double glfwGetTime(void)
{
    if (!bench.configured)
        configure();
    if (bench.clockStep > 0.0 || !bench.getTime)
        return bench.clockStep * (double)bench.swaps;
    return bench.getTime();
}

static void put(int fd, const char* text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= (size_t)written;
    }
}

/* A field of /proc/self/status in kB: VmHWM is the high-water mark of
 * resident memory as the kernel keeps it; RssAnon and RssFile split what is
 * resident at exit into heap and stacks, and mapped files such as code. */
static long statusKb(const char* status, const char* field)
{
    const char* line = strstr(status, field);
    return line ? strtol(line + strlen(field), NULL, 10) : -1;
}

/* Runs from exit(), after the program's own glfwTerminate; raw write(2) and a
 * static buffer keep the report from allocating or touching stdio state. */
__attribute__((destructor)) static void report(void)
{
    if (!bench.configured || !bench.out)
        return;
    counting = 0;
    int fd = open(bench.out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    static char status[8192];
    int statusFd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t length = statusFd >= 0 ? read(statusFd, status, sizeof status - 1) : -1;
    if (statusFd >= 0)
        close(statusFd);
    status[length > 0 ? length : 0] = '\0';

    static char line[512];
    const long steadyFrames = bench.endedAt > bench.steadyFrom ? bench.endedAt - bench.steadyFrom : 0;
    int n = snprintf(line, sizeof line,
                     "swaps %ld\nsteady_frames %ld\nallocations %lu\nown_allocations %lu\nfrees %lu\n"
                     "allocated_bytes %lu\npeak_resident_kb %ld\nexit_anon_kb %ld\nexit_file_kb %ld\n",
                     bench.swaps, steadyFrames, allocations, ownAllocations, releases, allocatedBytes,
                     statusKb(status, "VmHWM:"), statusKb(status, "RssAnon:"), statusKb(status, "RssFile:"));
    put(fd, line, (size_t)n);
    const long recorded = bench.swaps < MAX_FRAMES ? bench.swaps : MAX_FRAMES;
    for (long i = 0; i < recorded; ++i) {
        n = snprintf(line, sizeof line, "swap %ld %lld %lld\n", i, (long long)bench.before[i],
                     (long long)bench.after[i]);
        put(fd, line, (size_t)n);
    }
    close(fd);
}
