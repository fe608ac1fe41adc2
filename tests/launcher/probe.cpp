// Stand-in interpreter for the launcher tests: it records how it was started
// (argument vector, raw environment in order, ids, groups, file-creation
// mask, working directory) on standard output, and exits 0.
//
// Every value is written escaped, so that entries holding newlines or tabs
// (the IFS default does) come back exactly: bytes outside printable ASCII and
// the backslash are written as \xHH. The record is framed by a first and a
// last line so a reader can tell a complete record from a cut one.

#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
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

    std::puts("probe-end");
    return std::fflush(stdout) == 0 ? 0 : 2;
}
