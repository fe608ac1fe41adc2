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
//     programs, the shell's option variables, PAGER and the like, and sudo's
//     list with what newer programs add: GIT_*, PERL5LIB, NODE_OPTIONS, ...),
//     nor locale, terminal and time-zone values that name files of the
//     caller's, nor let Python add the caller's user site directory;
//   - let programs the script starts read the caller's start-up files: HOME
//     is the effective user's home, and the XDG base directories are gone;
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
// The effective user's home, from its password entry at start; "/" when it
// has none.
static char def_HOME[sizeof "HOME=" - 1 + PATH_MAX] = "HOME=/";
// Python would otherwise import usercustomize and .pth files from the
// caller's $HOME; in the environment, the setting also reaches any Python
// the script itself starts.
static char def_PYTHONNOUSERSITE[] = "PYTHONNOUSERSITE=1";
// less, and systemd's tools through their pager, then refuse shell
// commands, input filters and editing: a pager the script starts for its
// caller cannot be turned into a shell of the script's user.
static char def_LESSSECURE[] = "LESSSECURE=1";
static char def_SYSTEMD_PAGERSECURE[] = "SYSTEMD_PAGERSECURE=1";

// Put into the environment after the rules below have been applied, in this
// order: each replaces its variable or adds it.
static char *const put_entries[] = {def_PATH, def_HOME, def_PYTHONNOUSERSITE, def_LESSSECURE,
                                    def_SYSTEMD_PAGERSECURE};

// Where time zone files live (the C library's built-in directory).
static const char zoneinfo_dir[] = "/usr/share/zoneinfo";

// A locale, language or terminal value that the C library, gettext or a
// terminal library could take for a path, or a program for a format.
static bool names_a_path_or_format(const char *value)
{
    return std::strpbrk(value, "/%") != nullptr;
}

// Whether a TZ value could make the C library read a file outside the time
// zone directory: a path (after an optional ':') outside it, a ".."
// element, a blank or a byte that is not printable ASCII, or a value of
// PATH_MAX bytes or more.
static bool unsafe_time_zone(const char *value)
{
    if (std::strlen(value) >= PATH_MAX)
        return true;
    if (*value == ':')
        ++value;
    const std::size_t dir_length = sizeof zoneinfo_dir - 1;
    if (*value == '/' && (std::strncmp(value, zoneinfo_dir, dir_length) != 0 || value[dir_length] != '/'))
        return true;
    for (const char *element = value;; ++element) {
        const std::size_t length = std::strcspn(element, "/");
        if (length == 2 && element[0] == '.' && element[1] == '.')
            return true;
        element += length;
        if (*element == '\0')
            break;
    }
    for (const char *c = value; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte <= ' ' || byte > '~')
            return true;
    }
    return false;
}

// A shell function exported in the old form, NAME=() { ...; }: a shell that
// still imports those runs it in place of the command NAME.
static bool shell_function(const char *value)
{
    return std::strncmp(value, "() {", 4) == 0;
}

// How each environment entry is treated: the first rule whose prefix matches
// the entry's first characters (case-sensitive), and whose value test, if it
// has one, holds for the entry's value, decides. A prefix that ends in '='
// names one variable exactly. A renamed variable keeps its value and place
// but has its first character turned into 'X', so LD_PRELOAD=... reaches the
// script as XD_PRELOAD=...; a replaced one has its slot pointed at a fixed
// entry (every PATH entry, not only the first: a shell takes the last one it
// sees); a removed one is taken out, the entries after it moving up.
// Renaming neutralises a name only when it begins with a letter other than
// X, and only when the name it makes is one of no meaning: every renamed
// prefix is fixed and begins with another letter, and names of the caller's
// choosing are removed, never renamed.
enum class env_action { rename, replace, remove };

struct env_rule {
    const char *prefix;
    env_action action;
    char *replacement;                         // for replace
    bool (*value_matches)(const char *value);  // nullptr: any value, or none
};

static constexpr env_rule renamed(const char *prefix) noexcept
{
    return {prefix, env_action::rename, nullptr, nullptr};
}

static constexpr env_rule renamed_if(const char *prefix, bool (*value_matches)(const char *)) noexcept
{
    return {prefix, env_action::rename, nullptr, value_matches};
}

static constexpr env_rule replaced(const char *prefix, char *replacement) noexcept
{
    return {prefix, env_action::replace, replacement, nullptr};
}

static constexpr env_rule removed(const char *prefix) noexcept
{
    return {prefix, env_action::remove, nullptr, nullptr};
}

static constexpr env_rule removed_if(const char *prefix, bool (*value_matches)(const char *)) noexcept
{
    return {prefix, env_action::remove, nullptr, value_matches};
}

static const env_rule env_rules[] = {
    renamed("LD_"), renamed("_RLD"), renamed("PYTHON"),
    replaced("IFS=", def_IFS), replaced("CDPATH=", def_CDPATH), replaced("ENV=", def_ENV),
    replaced("PATH=", def_PATH),
    // HOME is the script's user's own, so that the programs it starts read
    // that user's start-up files; pagers run in their secure modes.
    replaced("HOME=", def_HOME), replaced("LESSSECURE=", def_LESSSECURE),
    replaced("SYSTEMD_PAGERSECURE=", def_SYSTEMD_PAGERSECURE),
    renamed("OPENSSL_"), renamed("BASH_"),
    // A bash the script starts takes its options from these, and when it
    // traces runs the command substitutions in PS4.
    renamed("SHELLOPTS="), renamed("BASHOPTS="), renamed("PS4="),
    // Once real and effective ids are equal, the C library no longer treats
    // the process as set-user-ID. These are the rest of what glibc removes
    // from such a process (its unsecure variables; LD_* are above): character
    // set modules (GCONV_PATH makes iconv load a library) and locales,
    // getconf, tunables, the resolver, message catalogues, malloc (every
    // MALLOC_ variable, its tunables, checking and tracing), and the
    // directories of temporary files and time zones.
    renamed("GCONV_PATH="), renamed("GETCONF_DIR="), renamed("GLIBC_TUNABLES="),
    renamed("HOSTALIASES="), renamed("LOCALDOMAIN="), renamed("LOCPATH="),
    renamed("MALLOC_"), renamed("NIS_PATH="), renamed("NLSPATH="),
    renamed("RESOLV_HOST_CONF="), renamed("RES_OPTIONS="), renamed("TMPDIR="),
    renamed("TZDIR="),
    // Python's tempfile also takes its directory from these two.
    renamed("TEMP="), renamed("TMP="),
    // Commands run without asking by Python's own library (pydoc's pager,
    // webbrowser), by the editor step of Python command-line libraries, and
    // by Debian's sensible-pager, man and git; and every other variable of
    // less, whose input filter runs even when it only copies to a pipe.
    renamed("PAGER="), renamed("MANPAGER="), renamed("EDITOR="),
    renamed("VISUAL="), renamed("BROWSER="), renamed("LESS"),
    // The XDG base directories, where programs find their start-up files
    // when HOME does not lead there. Their names begin with X already, so
    // renaming would leave them as they are.
    removed("XDG_CONFIG_HOME="), removed("XDG_CONFIG_DIRS="), removed("XDG_DATA_HOME="),
    removed("XDG_DATA_DIRS="), removed("XDG_STATE_HOME="), removed("XDG_CACHE_HOME="),
    removed("XDG_RUNTIME_DIR="),
    // The rest of the variables sudo removes: terminal descriptions, the
    // shells' function paths, start-up directories and commands, and the
    // options and module paths of Java, Perl, Ruby and Kerberos.
    renamed("TERMINFO="), renamed("TERMINFO_DIRS="), renamed("TERMPATH="),
    renamed("TERMCAP="), renamed("GLOBIGNORE="), renamed("JAVA_TOOL_OPTIONS="),
    renamed("PERLIO_DEBUG="), renamed("PERLLIB="), renamed("PERL5LIB="),
    renamed("PERL5OPT="), renamed("PERL5DB="), renamed("FPATH="),
    renamed("NULLCMD="), renamed("READNULLCMD="), renamed("ZDOTDIR="),
    renamed("TMPPREFIX="), renamed("RUBYLIB="), renamed("RUBYOPT="),
    renamed("KRB5_CONFIG"), renamed("KRB5_KTNAME="), renamed("PATH_LOCALE="),
    // And what newer programs run or load: Node's options and modules, every
    // variable of git (GIT_CONFIG_COUNT and its keys set any configuration,
    // core.fsmonitor a command), password prompts, systemd's pager and
    // editor, a shell's prompt command.
    renamed("NODE_OPTIONS="), renamed("NODE_PATH="), renamed("GIT_"),
    renamed("SSH_ASKPASS="), renamed("SUDO_ASKPASS="), renamed("SYSTEMD_PAGER="),
    renamed("SYSTEMD_EDITOR="), renamed("SYSTEMD_LESS="), renamed("PROMPT_COMMAND="),
    // Values checked as sudo checks them.
    renamed_if("LANG=", names_a_path_or_format), renamed_if("LANGUAGE=", names_a_path_or_format),
    renamed_if("LC_", names_a_path_or_format), renamed_if("LINGUAS=", names_a_path_or_format),
    renamed_if("TERM=", names_a_path_or_format), renamed_if("COLORTERM=", names_a_path_or_format),
    renamed_if("TZ=", unsafe_time_zone),
    // An old-form function under any other name. Renaming would leave a
    // name that begins with X as it is, and make one of any other (such as
    // ADG_CONFIG_HOME) the X name the caller chose.
    removed_if("", shell_function),
};

// The first rule that decides `entry`, or nullptr when none does.
static const env_rule *rule_for(const char *entry)
{
    const char *const equals = std::strchr(entry, '=');
    for (const env_rule &rule : env_rules) {
        if (std::strncmp(entry, rule.prefix, std::strlen(rule.prefix)) != 0)
            continue;
        if (rule.value_matches == nullptr || (equals != nullptr && rule.value_matches(equals + 1)))
            return &rule;
    }
    return nullptr;
}

// Edits the process environment in place by the rules above, then puts the
// fixed entries (replacing or adding each). Returns 0, or -1 if a put failed.
static int clean_environ()
{
    char **kept = environ;
    for (char **slot = environ; slot != nullptr && *slot != nullptr; ++slot) {
        char *const entry = *slot;
        const env_rule *const rule = rule_for(entry);
        if (rule == nullptr) {
            *kept++ = entry;
            continue;
        }
        switch (rule->action) {
        case env_action::rename:
            entry[0] = 'X';
            *kept++ = entry;
            break;
        case env_action::replace:
            *kept++ = rule->replacement;
            break;
        case env_action::remove:
            break;
        }
    }
    if (kept != nullptr)
        *kept = nullptr;
    for (char *const entry : put_entries) {
        if (putenv(entry) != 0)
            return -1;
    }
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
    // The script's HOME is this user's home from the same entry. One that is
    // not absolute (it would lead wherever the caller's working directory
    // is) or longer than a path may be stays "/", as for a user without an
    // entry: it is never cut short.
    if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
        const std::size_t home_length = std::strlen(pw->pw_dir);
        if (home_length < PATH_MAX)
            std::memcpy(def_HOME + sizeof "HOME=" - 1, pw->pw_dir, home_length + 1);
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
