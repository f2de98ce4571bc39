// Linked into every test program (not through the support archive, whose members the
// linker would skip): the sanitizer runtimes look these hooks up at start-up.

extern "C" {

// Leaks inside system libraries we do not own; our own code gets no exemption. OpenSSL keeps an
// error state per thread that a web-service worker still running at exit never frees.
const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n"
           "leak:libQt6\n"
           "leak:libglib\n"
           "leak:libdbus\n"
           "leak:libEGL\n"
           "leak:libGL\n"
           "leak:libpython\n"
           "leak:libcrypto\n";
}

const char* __asan_default_options() {
    return "detect_stack_use_after_return=0";
}

const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
}
