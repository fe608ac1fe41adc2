// A shared object that announces itself on standard output as soon as it is
// loaded. The payload tests name it as an OpenSSL provider module: if the
// interpreter started by the launcher ever loads it, the marker appears.

#include <unistd.h>

namespace {

__attribute__((constructor)) void announce()
{
    static const char marker[] = "PAYLOAD-RAN openssl-module\n";
    if (write(STDOUT_FILENO, marker, sizeof marker - 1) < 0) {
        // nothing to do: the marker is simply missing
    }
}

} // namespace
