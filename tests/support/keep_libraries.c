/* Preloaded into every process of the sanitizer pass (scripts/test.sh): dlclose keeps each
 * library mapped. The Vulkan loader unloads the driver and the layers with their last instance,
 * long before the leak check at exit, and LeakSanitizer can then no longer name the library an
 * allocation came from, so its suppressions (scripts/lsan_suppressions.txt) could not match. */

int dlclose(void* handle) {
    (void)handle;
    return 0;
}
