// Linked into the fixture launchers of sanitizer builds. LeakSanitizer
// inspects a process by tracing it, which the kernel refuses for a
// set-user-ID process, and then reports a fatal error of its own on every
// refusal path. The launcher allocates nothing of its own and either exits
// or is replaced at once, so leak checking is switched off; the address and
// undefined-behaviour checks stay on.

extern "C" const char *__asan_default_options();

extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
