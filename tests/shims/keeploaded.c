/*
 * Preloaded into every client of a sanitized test run. At exit GLFW unloads
 * the GL and X libraries it opened, and Mesa its driver, before LeakSanitizer
 * looks at the heap: whatever those libraries still held from their globals
 * would then be counted as leaked, in code LeakSanitizer can no longer name,
 * so no suppression could tell it from a leak of the program's own. With
 * every library left mapped until the process ends, that memory stays
 * reachable, as it is for a library that is never unloaded, and anything
 * LeakSanitizer does report comes with the names of the libraries it is in.
 */
int dlclose(void* handle)
{
    (void)handle;
    return 0;
}
