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
//   - hand on any variable of the caller's but the few it keeps, and those
//     only with values that name no file and no format: the names that make
//     a program load or run something of the caller's belong to every
//     program and library the script may start (the loader, the C library,
//     Python, OpenSSL, shells, pagers, editors, D-Bus, curl, wget, apt,
//     GnuPG, readline, Kerberos, ...), so no list of them can be complete.
//     The environment is built afresh from a keep-list, as sudo's env_reset
//     and doas build theirs; PATH is fixed, HOME, SHELL, USER and LOGNAME
//     are the effective user's own, so that programs the script starts read
//     that user's start-up files and not the caller's, and Python's user
//     site directory and the pagers' shell escapes are switched off;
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
#include <cstring>
#include <iterator>

// Fixed when the program is built (launcher/CMakeLists.txt).
static char script_path[] = LAUNCHER_SCRIPT_PATH;
static char interpreter_path[] = LAUNCHER_INTERPRETER_PATH;
static const char group_name[] = LAUNCHER_GROUP;

// The script's environment is built afresh: the entries set below, then the
// caller's entries of the kept variables whose values pass their checks,
// and nothing else, whatever its name. The environment points to these
// arrays, not to copies, so they are writable and live until the
// interpreter replaces this process; nothing is allocated for it.
static char def_PATH[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// From the effective user's password entry at start, so that programs the
// script starts read that user's start-up files. Without an entry HOME is
// "/", SHELL /bin/sh, and USER and LOGNAME are not set.
static char def_HOME[sizeof "HOME=" - 1 + PATH_MAX] = "HOME=/";
static char def_SHELL[sizeof "SHELL=" - 1 + PATH_MAX] = "SHELL=/bin/sh";
static char def_USER[sizeof "USER=" - 1 + LOGIN_NAME_MAX] = "USER=";
static char def_LOGNAME[sizeof "LOGNAME=" - 1 + LOGIN_NAME_MAX] = "LOGNAME=";
// Python would otherwise import usercustomize and .pth files from the
// user site directory under HOME; in the environment, the setting also
// reaches any Python the script itself starts.
static char def_PYTHONNOUSERSITE[] = "PYTHONNOUSERSITE=1";
// less, and systemd's tools through their pager, then refuse shell
// commands, input filters and editing: a pager the script starts for its
// caller cannot be turned into a shell of the script's user.
static char def_LESSSECURE[] = "LESSSECURE=1";
static char def_SYSTEMD_PAGERSECURE[] = "SYSTEMD_PAGERSECURE=1";

static char *const set_entries[] = {def_PATH, def_HOME, def_SHELL, def_PYTHONNOUSERSITE,
                                    def_LESSSECURE, def_SYSTEMD_PAGERSECURE};
// Set only when the effective user has a name.
static char *const name_entries[] = {def_USER, def_LOGNAME};

// Where time zone files live (the C library's built-in directory).
static const char zoneinfo_dir[] = "/usr/share/zoneinfo";

// A locale, language or terminal value that the C library, gettext or a
// terminal library could not take for a path, nor a program for a format
// (sudo's check).
static bool names_no_path_or_format(const char *value)
{
    return std::strpbrk(value, "/%") == nullptr;
}

// Whether a TZ value keeps the C library inside the time zone directory
// (sudo's check): no path (after an optional ':') outside it, no ".."
// element, no blank and no byte that is not printable ASCII, and shorter
// than PATH_MAX.
static bool safe_time_zone(const char *value)
{
    if (std::strlen(value) >= PATH_MAX)
        return false;
    if (*value == ':')
        ++value;
    const std::size_t dir_length = sizeof zoneinfo_dir - 1;
    if (*value == '/' && (std::strncmp(value, zoneinfo_dir, dir_length) != 0 || value[dir_length] != '/'))
        return false;
    for (const char *element = value;; ++element) {
        const std::size_t length = std::strcspn(element, "/");
        if (length == 2 && element[0] == '.' && element[1] == '.')
            return false;
        element += length;
        if (*element == '\0')
            break;
    }
    for (const char *c = value; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte <= ' ' || byte > '~')
            return false;
    }
    return true;
}

// A terminal's width or height: 1 to 4 decimal digits.
static bool terminal_size(const char *value)
{
    const std::size_t digits = std::strspn(value, "0123456789");
    return digits >= 1 && digits <= 4 && value[digits] == '\0';
}

// The variables kept from the caller's environment: the terminal, colours,
// locale and time zone, which say how to show the output and nothing else.
struct kept_variable {
    const char *name;
    bool (*value_is_safe)(const char *value);
};

static const kept_variable kept_variables[] = {
    {"TERM", names_no_path_or_format},
    {"COLORTERM", names_no_path_or_format},
    {"NO_COLOR", names_no_path_or_format},
    {"COLUMNS", terminal_size},
    {"LINES", terminal_size},
    {"LANG", names_no_path_or_format},
    {"LANGUAGE", names_no_path_or_format},
    {"LINGUAS", names_no_path_or_format},
    // LC_ALL and every locale category the C library reads.
    {"LC_ALL", names_no_path_or_format},
    {"LC_CTYPE", names_no_path_or_format},
    {"LC_NUMERIC", names_no_path_or_format},
    {"LC_TIME", names_no_path_or_format},
    {"LC_COLLATE", names_no_path_or_format},
    {"LC_MONETARY", names_no_path_or_format},
    {"LC_MESSAGES", names_no_path_or_format},
    {"LC_PAPER", names_no_path_or_format},
    {"LC_NAME", names_no_path_or_format},
    {"LC_ADDRESS", names_no_path_or_format},
    {"LC_TELEPHONE", names_no_path_or_format},
    {"LC_MEASUREMENT", names_no_path_or_format},
    {"LC_IDENTIFICATION", names_no_path_or_format},
    {"TZ", safe_time_zone},
};

// The script's environment: room for every entry set, one entry of each kept
// variable and the terminator.
static char *script_environ[std::size(set_entries) + std::size(name_entries) +
                            std::size(kept_variables) + 1];

// The value of `entry` when it is an entry of the variable `name` (the name
// exactly, then '='), else nullptr.
static const char *value_of(const char *entry, const char *name)
{
    const std::size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) != 0 || entry[length] != '=')
        return nullptr;
    return entry + length + 1;
}

// Puts `value` after the '=' of `entry`, if it fits whole; otherwise leaves
// the entry as it is and returns false.
template <std::size_t size> static bool set_value(char (&entry)[size], const char *value)
{
    char *const start = std::strchr(entry, '=') + 1;
    const std::size_t room = size - static_cast<std::size_t>(start - entry);
    const std::size_t length = std::strlen(value);
    if (length >= room)
        return false;
    std::memcpy(start, value, length + 1);
    return true;
}

// Builds the script's environment in script_environ and makes it the
// process's: the entries set (the name entries only for a `named` user),
// then of each kept variable the caller's first entry whose value passes
// its check.
static void clean_environ(bool named)
{
    char **next = script_environ;
    for (char *const entry : set_entries)
        *next++ = entry;
    if (named) {
        for (char *const entry : name_entries)
            *next++ = entry;
    }
    for (const kept_variable &kept : kept_variables) {
        for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const char *const value = value_of(*entry, kept.name);
            if (value != nullptr && kept.value_is_safe(value)) {
                *next++ = *entry;
                break;
            }
        }
    }
    *next = nullptr;
    environ = script_environ;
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
    // The script's HOME, SHELL, USER and LOGNAME come from the same entry,
    // never cut short: a home that is not absolute (it would lead wherever
    // the caller's working directory is) or too long stays "/", an empty or
    // too long shell /bin/sh, and a name too long leaves USER and LOGNAME
    // out, as for a user without an entry.
    bool named = false;
    if (pw != nullptr) {
        if (pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
            static_cast<void>(set_value(def_HOME, pw->pw_dir));
        if (pw->pw_shell != nullptr && pw->pw_shell[0] != '\0')
            static_cast<void>(set_value(def_SHELL, pw->pw_shell));
        named = pw->pw_name != nullptr && set_value(def_USER, pw->pw_name) &&
                set_value(def_LOGNAME, pw->pw_name);
    }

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

    clean_environ(named);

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
