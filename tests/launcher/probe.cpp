// Stand-in interpreter for the launcher tests: it records how it was started
// (argument vector, raw environment in order, ids, groups, file-creation
// mask, working directory, what descriptors 0 to 2 are, ignored and blocked
// signals) on standard output, and exits 0. Given an argument
// --probe-record=FILE it writes the record to FILE instead, for callers that
// close standard output.
//
// Every value is written escaped, so that entries holding newlines or tabs
// (the IFS default does) come back exactly: bytes outside printable ASCII and
// the backslash are written as \xHH. The record is framed by a first and a
// last line so a reader can tell a complete record from a cut one.

#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put_escaped(const char *label, const char *text)
{
    std::fputs(label, stdout);
    std::fputc(' ', stdout);
    for (const char *p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte >= 0x7f || byte == '\\')
            std::printf("\\x%02x", byte);
        else
            std::fputc(byte, stdout);
    }
    std::fputc('\n', stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    // Looked at before this program opens anything of its own.
    std::string standard_fds[3];
    for (int fd = 0; fd < 3; ++fd) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        standard_fds[fd] = n < 0 ? "closed" : std::string(target, static_cast<std::size_t>(n));
    }

    constexpr char record_option[] = "--probe-record=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], record_option, sizeof record_option - 1) == 0 &&
            std::freopen(argv[i] + sizeof record_option - 1, "w", stdout) == nullptr)
            return 2;
    }

    std::puts("probe-record 1");
    for (int i = 0; i < argc; ++i)
        put_escaped("arg", argv[i]);
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        put_escaped("env", *entry);

    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return 2;
    std::printf("uid %lu %lu %lu\n", static_cast<unsigned long>(ruid),
                static_cast<unsigned long>(euid), static_cast<unsigned long>(suid));
    std::printf("gid %lu %lu %lu\n", static_cast<unsigned long>(rgid),
                static_cast<unsigned long>(egid), static_cast<unsigned long>(sgid));

    const int count = getgroups(0, nullptr);
    if (count < 0)
        return 2;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgroups(count, groups.data()) != count)
        return 2;
    std::fputs("groups", stdout);
    for (const gid_t g : groups)
        std::printf(" %lu", static_cast<unsigned long>(g));
    std::fputc('\n', stdout);

    const mode_t mask = umask(0);
    umask(mask);
    std::printf("umask %03o\n", static_cast<unsigned>(mask));

    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return 2;
    put_escaped("cwd", cwd);

    for (int fd = 0; fd < 3; ++fd) {
        const std::string label = "fd" + std::to_string(fd);
        put_escaped(label.c_str(), standard_fds[fd].c_str());
    }

    sigset_t blocked;
    if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0)
        return 2;
    std::fputs("sigign", stdout);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            std::printf(" %d", sig);
    }
    std::fputs("\nsigblk", stdout);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&blocked, sig) == 1)
            std::printf(" %d", sig);
    std::fputc('\n', stdout);

    std::puts("probe-end");
    return std::fflush(stdout) == 0 ? 0 : 2;
}
