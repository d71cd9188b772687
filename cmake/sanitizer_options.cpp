// Linked only into the sanitizer build. A sanitizer finding ends the process
// with status 86, which the program never uses, so that no test can take it
// for an expected failure (the program's errors end with status 1).
extern "C" const char* __asan_default_options() { return "exitcode=86:detect_leaks=1:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
