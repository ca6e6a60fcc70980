// LeakSanitizer's built-in suppressions for every test program (a documented sanitizer hook,
// unused in builds without it).

// glibc's newlocale keeps the search path it builds from LOCPATH, set for the tests' locales.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}
