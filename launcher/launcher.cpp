// launcher: start the board's command-line script under the identity this
// program was started with.
//
// The program is installed set-user-ID (see docs/launcher.md), so whoever
// may execute it can make it run with its owner's user id. The caller is
// trusted to choose the script's arguments and nothing else. The launcher
// must never:
//   - run anything but the interpreter at its built-in path, on the script at
//     its built-in path, and only while that script belongs to the effective
//     user and nobody else can change it: the script and every directory on
//     the way to it from /, those holding symbolic links included, belong to
//     root or to the effective user and are writable by that owner alone;
//   - search PATH for the interpreter, or let the caller pick the interpreter's
//     idea of where it lives (argument 0 decides where Python looks for its
//     library and for a pyvenv.cfg);
//   - hand on variables that make the loader, the C library, the interpreter,
//     OpenSSL, a shell or a pager, editor or browser started by the script
//     load or run code of the caller's choosing (LD_*, _RLD*, PYTHON*,
//     OPENSSL_*, BASH_*, IFS, CDPATH, ENV, any PATH, glibc's list for set-ID
//     programs, the shell's option variables, PAGER and the like), nor let
//     Python add the caller's user site directory under $HOME;
//   - hand on the caller's ignored or blocked signals, or closed standard
//     descriptors that the script's first files would take the place of;
//   - leave the caller's real or saved ids behind for the script to switch
//     back to, or start anything when they cannot be dropped;
//   - give the groups root and the access group to anyone but a superuser
//     caller;
//   - read past the argument vector, write a file, keep state, or fork.
// Every refusal is reported on standard error and ends with exit status 1.
//
// The checks of the script's path are made on the path, not on an open file:
// the interpreter is handed the path, which the script sees as its own name.
// The path resolves to the file that was checked for as long as the checked
// directories stay as they are, and only root and the effective user can
// change them; what those two do between the check and the interpreter's
// open is theirs to answer for.

#include <alloca.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Fixed when the program is built (launcher/CMakeLists.txt).
static char script_path[] = LAUNCHER_SCRIPT_PATH;
static char interpreter_path[] = LAUNCHER_INTERPRETER_PATH;
static const char group_name[] = LAUNCHER_GROUP;

// Values the environment is given. The environment keeps pointers to these
// arrays, not copies, so they are writable and live until the interpreter
// replaces this process.
static char def_IFS[] = "IFS= \t\n";
static char def_CDPATH[] = "CDPATH=.";
static char def_ENV[] = "ENV=:";
static char def_PATH[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Python would otherwise import usercustomize and .pth files from the
// caller's $HOME; in the environment, the setting also reaches any Python
// the script itself starts.
static char def_PYTHONNOUSERSITE[] = "PYTHONNOUSERSITE=1";

// How each environment entry is treated: the first rule whose prefix matches
// the entry's first characters (case-sensitive) decides. A rule without a
// replacement renames the variable in place by turning its first character
// into 'X', so LD_PRELOAD=... reaches the script as XD_PRELOAD=...; a rule
// with one points the entry's slot at the fixed value. A prefix that ends in
// '=' names one variable exactly. Every PATH entry is replaced, not only the
// first: a shell takes the last one it sees.
struct env_rule {
    const char *prefix;
    char *replacement;
};

static const env_rule env_rules[] = {
    {"LD_", nullptr},           {"_RLD", nullptr},          {"PYTHON", nullptr},
    {"IFS=", def_IFS},          {"CDPATH=", def_CDPATH},    {"ENV=", def_ENV},
    {"PATH=", def_PATH},        {"OPENSSL_", nullptr},      {"BASH_", nullptr},
    // A bash the script starts takes its options from these, and when it
    // traces runs the command substitutions in PS4.
    {"SHELLOPTS=", nullptr},    {"BASHOPTS=", nullptr},     {"PS4=", nullptr},
    // Once real and effective ids are equal, the C library no longer treats
    // the process as set-user-ID. These are the rest of what glibc removes
    // from such a process (its unsecure variables; LD_* are above): character
    // set modules (GCONV_PATH makes iconv load a library) and locales,
    // getconf, tunables, the resolver, message catalogues, malloc (every
    // MALLOC_ variable, its tunables, checking and tracing), and the
    // directories of temporary files and time zones.
    {"GCONV_PATH=", nullptr},   {"GETCONF_DIR=", nullptr},  {"GLIBC_TUNABLES=", nullptr},
    {"HOSTALIASES=", nullptr},  {"LOCALDOMAIN=", nullptr},  {"LOCPATH=", nullptr},
    {"MALLOC_", nullptr},       {"NIS_PATH=", nullptr},     {"NLSPATH=", nullptr},
    {"RESOLV_HOST_CONF=", nullptr}, {"RES_OPTIONS=", nullptr}, {"TMPDIR=", nullptr},
    {"TZDIR=", nullptr},
    // Python's tempfile also takes its directory from these two.
    {"TEMP=", nullptr},         {"TMP=", nullptr},
    // Commands run without asking by Python's own library (pydoc's pager,
    // webbrowser), by the editor step of Python command-line libraries, and
    // by Debian's sensible-pager, man and git; and every variable of less,
    // whose input filter runs even when it only copies to a pipe.
    {"PAGER=", nullptr},        {"MANPAGER=", nullptr},     {"EDITOR=", nullptr},
    {"VISUAL=", nullptr},       {"BROWSER=", nullptr},      {"LESS", nullptr},
};

// Edits the process environment in place by the rules above, then puts PATH
// (replacing or adding it) and switches off Python's user site directory.
// Returns 0, or -1 if one of the puts failed.
static int clean_environ()
{
    for (char **slot = environ; slot != nullptr && *slot != nullptr; ++slot) {
        for (const env_rule &rule : env_rules) {
            if (std::strncmp(*slot, rule.prefix, std::strlen(rule.prefix)) != 0)
                continue;
            if (rule.replacement == nullptr)
                (*slot)[0] = 'X';
            else
                *slot = rule.replacement;
            break;
        }
    }
    if (putenv(def_PATH) != 0)
        return -1;
    if (putenv(def_PYTHONNOUSERSITE) != 0)
        return -1;
    return 0;
}

// Opens /dev/null on each of the descriptors 0, 1 and 2 that the caller
// closed. Otherwise the next file opened, here or by the script, would take
// its number, and whatever is written to standard output or error (by the
// script or a program it starts) would land in that file. Returns 0, or -1.
static int open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so open() takes this one;
        // it stays open for the script.
        if (open("/dev/null", O_RDWR) != fd)
            return -1;
    }
    return 0;
}

// Whether nobody but root and the effective user can change `path`: its
// owner is one of them and neither its group nor others may write it (the
// sticky bit does not count: it still lets others add names). Says why not.
static bool owner_alone_can_change(const char *name, const char *path, const struct stat &status,
                                   uid_t euid)
{
    if (status.st_uid != 0 && status.st_uid != euid) {
        std::fprintf(stderr, "%s: %s is not owned by root or by the user the script runs as\n",
                     name, path);
        return false;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::fprintf(stderr, "%s: %s is writable by others than its owner\n", name, path);
        return false;
    }
    return true;
}

// Walks the script path from / as the kernel resolves it, following every
// symbolic link, and checks the root directory, every directory looked in on
// the way (those holding the links too: a link can be swapped by whoever may
// write its directory) and the script. Returns 0 when only root and the
// effective user can change any of them; otherwise says why and returns -1.
static int check_script_path(const char *name, uid_t euid)
{
    char walked[PATH_MAX] = "";  // the way so far, free of links, all of it checked; "" is /
    char pending[PATH_MAX];      // what is left of the path once a link has been read
    char target[PATH_MAX];
    struct stat status;
    int links = 0;
    constexpr int max_links = 40;  // as the kernel allows

    if (lstat("/", &status) != 0) {
        std::perror("/");
        return -1;
    }
    if (!owner_alone_can_change(name, "/", status, euid))
        return -1;

    // "." and ".." are looked up like any other name: `walked` holds no
    // links, so they lead where the kernel would go.
    const char *rest = script_path;
    for (;;) {
        rest += std::strspn(rest, "/");
        if (*rest == '\0')
            return 0;
        const std::size_t length = std::strcspn(rest, "/");
        const char *const after = rest + length;

        char entry[PATH_MAX];
        if (std::snprintf(entry, sizeof entry, "%s/%.*s", walked, static_cast<int>(length), rest) >=
            static_cast<int>(sizeof entry)) {
            errno = ENAMETOOLONG;
            std::perror(script_path);
            return -1;
        }
        if (lstat(entry, &status) != 0) {
            std::perror(entry);
            return -1;
        }

        if (S_ISLNK(status.st_mode)) {
            // The link's own owner and mode do not matter: only whoever may
            // write its directory, checked already, can replace it.
            if (++links > max_links) {
                errno = ELOOP;
                std::perror(entry);
                return -1;
            }
            const ssize_t size = readlink(entry, target, sizeof target - 1);
            if (size < 0) {
                std::perror(entry);
                return -1;
            }
            target[size] = '\0';
            char next[PATH_MAX];
            if (std::snprintf(next, sizeof next, "%s%s", target, after) >= static_cast<int>(sizeof next)) {
                errno = ENAMETOOLONG;
                std::perror(entry);
                return -1;
            }
            std::memcpy(pending, next, sizeof pending);
            rest = pending;
            if (target[0] == '/')
                walked[0] = '\0';
            continue;
        }

        if (!owner_alone_can_change(name, entry, status, euid))
            return -1;
        std::memcpy(walked, entry, sizeof walked);
        rest = after;
    }
}

// Puts every signal back to its default action and blocks none: ignored
// signals and the blocked mask survive program replacement, and a script
// that finds SIGCHLD ignored takes every failed child for a success
// (Python's subprocess reports status 0 when it cannot collect a child).
// Returns 0, or -1.
static int reset_signals()
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        // SIGKILL, SIGSTOP and the C library's own signals cannot be set.
        if (sigaction(signal_number, &default_action, nullptr) != 0 && errno != EINVAL)
            return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    return sigprocmask(SIG_SETMASK, &none, nullptr);
}

int main(int argc, char *argv[])
{
    // Before anything is opened or printed.
    if (open_standard_descriptors() != 0) {
        std::perror("/dev/null");
        return 1;
    }

    // The kernel lets a caller start a program with no arguments at all (and
    // newer kernels then pass a single empty string). There is no name to
    // print, and argv[1] would be the first environment entry: refuse.
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') {
        std::fputs("launcher: called without a program name\n", stderr);
        return 1;
    }

    // The identity this program was started with is the one the script runs
    // under. The login name is only used to tell who should own the script;
    // a user id with no password entry is shown as its number.
    const gid_t egid = getegid();
    const uid_t euid = geteuid();
    const passwd *const pw = getpwuid(euid);
    char uid_text[3 * sizeof(uid_t) + 1];
    // Three digits per byte always fit: the text is never cut short.
    static_cast<void>(
        std::snprintf(uid_text, sizeof uid_text, "%lu", static_cast<unsigned long>(euid)));
    const char *const owner_name = (pw != nullptr && pw->pw_name != nullptr) ? pw->pw_name : uid_text;

    // The access group must exist for every caller, before anything else is
    // looked at. errno is cleared because "not found" need not set it.
    errno = 0;
    const group *const gr = getgrnam(group_name);
    if (gr == nullptr) {
        std::perror("getgrnam() error");
        return 1;
    }
    const gid_t access_gid = gr->gr_gid;

    // A superuser caller gets exactly the groups root and the access group,
    // whatever it held before. Raising the effective id to 0 works because
    // the real id is 0; if it does not, setgroups fails and says so. Lowering
    // it again is made certain by setreuid below.
    if (getuid() == 0) {
        if (seteuid(0) != 0) {
            // reported by setgroups
        }
        const gid_t groups[2] = {0, access_gid};
        if (setgroups(2, groups) != 0) {
            std::perror("setgroups() error");
            return 1;
        }
        if (seteuid(euid) != 0) {
            // setreuid below sets it
        }
    }

    // A build with a relative script path would run whatever file of that
    // name lies in the caller's working directory.
    if (script_path[0] != '/') {
        std::fprintf(stderr, "%s: %s is not a full path name\n", argv[0], script_path);
        std::fputs("You can only use this wrapper if you\n", stderr);
        std::fputs("compile it with an absolute path.\n", stderr);
        return 1;
    }

    // Only a script that belongs to the user it will run as is started, and
    // only while nobody else can change it or any directory on its path:
    // others could otherwise replace or extend it, or add modules beside it
    // that Python imports before its own.
    struct stat script_status;
    if (stat(script_path, &script_status) != 0) {
        std::perror("stat");
        return 1;
    }
    if (script_status.st_uid != euid) {
        std::fprintf(stderr, "%s: %s has the wrong owner\n", argv[0], script_path);
        std::fprintf(stderr, "The script should be owned by %s.\n", owner_name);
        return 1;
    }
    if (!S_ISREG(script_status.st_mode)) {
        std::fprintf(stderr, "%s: %s is not a regular file\n", argv[0], script_path);
        return 1;
    }
    if (check_script_path(argv[0], euid) != 0)
        return 1;

    // Drop to the effective identity: with real and saved ids equal to it,
    // the script cannot switch back to the caller's identity. Nothing is
    // started unless every one of them is the effective id.
    if (setregid(egid, egid) != 0) {
        std::perror("setregid");
        return 1;
    }
    if (setreuid(euid, euid) != 0) {
        std::perror("setreuid");
        return 1;
    }
    uid_t ruid_now = 0;
    uid_t euid_now = 0;
    uid_t suid_now = 0;
    gid_t rgid_now = 0;
    gid_t egid_now = 0;
    gid_t sgid_now = 0;
    if (getresuid(&ruid_now, &euid_now, &suid_now) != 0 ||
        getresgid(&rgid_now, &egid_now, &sgid_now) != 0 || ruid_now != euid || euid_now != euid ||
        suid_now != euid || rgid_now != egid || egid_now != egid || sgid_now != egid) {
        std::fprintf(stderr, "%s: real, effective and saved ids are not all the effective ones\n",
                     argv[0]);
        return 1;
    }

    if (clean_environ() != 0) {
        std::perror("putenv");
        return 1;
    }

    // Files the script creates are private to its user.
    umask(077);

    if (reset_signals() != 0) {
        std::perror("sigaction");
        return 1;
    }

    // The interpreter is given its own path as argument 0, never the name the
    // launcher was called by: Python finds its library and any pyvenv.cfg
    // relative to argument 0, and a caller chooses that name freely. The
    // script path comes next, then the caller's arguments and the terminator.
    // The vector lives on the stack: the kernel already fitted argc pointers
    // and their strings there within a quarter of the stack limit, so argc + 2
    // more pointers fit too (and the build probes each page it grows into).
    const std::size_t slots = static_cast<std::size_t>(argc) + 2;
    // cppcheck-suppress allocaCalled ; on the stack by design, as said above
    char **const new_argv = static_cast<char **>(alloca(slots * sizeof(char *)));
    new_argv[0] = interpreter_path;
    new_argv[1] = script_path;
    for (int i = 1; i <= argc; ++i)
        new_argv[i + 1] = argv[i];

    execv(interpreter_path, new_argv);
    std::fprintf(stderr, "%s: could not execute the script\n", script_path);
    return 1;
}
