/*
 * Starts programs for the launcher tests with an exact argument vector, environment, identity and
 * inherited process state, and reads back what the probe program reports. run() builds everything
 * before fork: the argument vector (wrapped in the emulator's command for target programs), a
 * seccomp program, a signal set, an optional pseudo-terminal and the pipes. The child then applies
 * that state in a fixed order and calls execve, while the parent drains both outputs under a 60 s
 * deadline and reaps the child. accounts() finds or adds the test group and service account once
 * per process, and the *_unavailable checks build on it and on run() to decide which tests to
 * skip. The remaining helpers make the fixture directory and its files.
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "target_exec.h"

namespace launcher_test {

namespace {

// The message reads errno when called, so callers must call this before anything else that can
// change errno.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. The trailing null is the terminator execve needs, and an empty input gives just
// {nullptr}, an empty vector.
std::vector<char *> c_vector(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// --- seccomp: make chosen identity calls fail, or do nothing ------------

#if defined(__x86_64__)
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_I386;
#else
#error "no seccomp architecture for this target"
#endif

// An unknown name throws here, in the parent, before any fork. A misspelt option therefore fails
// the test instead of leaving a call unfiltered.
std::vector<long> syscall_numbers(const std::string &name)
{
    // 32-bit ARM and i386 also have the 32-bit-id variants, which glibc uses.
    if (name == "setgroups") {
        return {SYS_setgroups,
#ifdef SYS_setgroups32
                SYS_setgroups32
#endif
        };
    }
    if (name == "setregid") {
        return {SYS_setregid,
#ifdef SYS_setregid32
                SYS_setregid32
#endif
        };
    }
    if (name == "setreuid") {
        return {SYS_setreuid,
#ifdef SYS_setreuid32
                SYS_setreuid32
#endif
        };
    }
    throw std::invalid_argument("no syscall numbers known for " + name);
}

// jt and jf are counts of instructions to skip after this one, taken when the comparison holds or
// fails.
sock_filter bpf(unsigned code, std::uint32_t k, unsigned char jt = 0, unsigned char jf = 0)
{
    return sock_filter{static_cast<std::uint16_t>(code), jt, jf, k};
}

// The calls named in `failing` return EPERM, those in `skipped` return 0
// without doing anything (an error number of 0 is a success).
std::vector<sock_filter> identity_call_filter(const std::vector<std::string> &failing,
                                              const std::vector<std::string> &skipped)
{
    // With failing = {"setreuid"} and one number per name, the program has six instructions: load
    // arch; if native skip 1, else RET ALLOW; load nr; JEQ nr (jt 0, jf 1); RET ERRNO|EPERM; RET
    // ALLOW.
    std::vector<sock_filter> prog;
    prog.push_back(bpf(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A call from another ABI is allowed unchecked, because its numbers stand for different calls.
    prog.push_back(bpf(BPF_JMP | BPF_JEQ | BPF_K, native_audit_arch, 1, 0));
    prog.push_back(bpf(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    prog.push_back(bpf(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // Failing names are tested first, so a name in both lists gets EPERM. Skipped names use error
    // 0, which the kernel returns as a success without running the call.
    for (const auto &[names, error] : {std::pair{&failing, EPERM}, std::pair{&skipped, 0}}) {
        for (const std::string &name : *names) {
            for (const long nr : syscall_numbers(name)) {
                // A match falls through into the next return; a mismatch skips over it to the next
                // test.
                prog.push_back(bpf(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
                prog.push_back(bpf(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)));
            }
        }
    }
    // Every call not listed runs normally.
    prog.push_back(bpf(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return prog;
}

// --- programs for the target, under an emulator -------------------------

// The ELF machine of a file, or 0 when it is not an ELF file.
unsigned elf_machine(const std::string &path)
{
    // A missing or shorter file leaves the stream failed and gives 0. e_machine is the two bytes
    // at offset 18, so bytes 0x3e, 0x00 give 0x003e.
    unsigned char header[20] = {};
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char *>(header), sizeof header);
    if (!file || std::memcmp(header, "\x7f" "ELF", 4) != 0)
        return 0;
    // Little-endian on every target.
    return static_cast<unsigned>(header[18]) | (static_cast<unsigned>(header[19]) << 8U);
}

// The emulator's command for `path` when it is a program for the target
// (the machine this test program is built for) and tests run under an
// emulator; empty when the kernel starts `path` itself.
std::vector<std::string> emulator_for(const std::string &path)
{
    // A script or other non-ELF file gives 0, never this process's machine, so the kernel starts
    // it directly.
    std::vector<std::string> emulator = vboard::TargetEmulator();
    if (emulator.empty() || elf_machine(path) != elf_machine("/proc/self/exe"))
        return {};
    // execve does not search PATH, so a bare emulator name is resolved against this process's
    // PATH. If no directory has it, the bare name stays and execve fails in the child, which exits
    // 125.
    if (emulator[0].find('/') == std::string::npos) {
        // The child's environment is the test's choice; look it up here.
        std::istringstream directories(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
        for (std::string directory; std::getline(directories, directory, ':');) {
            if (access((directory + "/" + emulator[0]).c_str(), X_OK) == 0) {
                emulator[0] = directory + "/" + emulator[0];
                break;
            }
        }
    }
    return emulator;
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void child_fail(const char *what)
{
    // errno is saved first because the writes below may change it. Exit status 125 marks a failure
    // of the runner rather than of the program; the 13 is the length of "test runner: ".
    const int saved = errno;
    const char *text = std::strerror(saved);
    (void)!write(STDERR_FILENO, "test runner: ", 13);
    (void)!write(STDERR_FILENO, what, std::strlen(what));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, text, std::strlen(text));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(125);
}

// Writes a copy of the database file `path` with `lines` appended to a new
// file in /tmp and returns the copy's path.
std::string extended_copy(const char *path, const std::string &lines)
{
    // A missing original reads as empty, so the copy then holds only `lines`. A final newline is
    // added where needed so that the first appended line starts a line of its own.
    std::ifstream original(path, std::ios::binary);
    std::ostringstream content;
    content << original.rdbuf();
    std::string text = content.str();
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += lines;

    char copy[] = "/tmp/brimvex-launcher-accounts-XXXXXX";
    const int fd = mkstemp(copy);
    if (fd < 0)
        fail("mkstemp");
    // A short write counts as a failure. mkstemp creates the file with mode 0600, and 0644 lets a
    // program running as another user read the database.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fchmod(fd, 0644) == 0;
    // errno is kept across close and unlink so that fail reports the write or chmod error.
    const int saved = errno;
    close(fd);
    if (!written) {
        unlink(copy);
        errno = saved;
        fail(std::string("writing a copy of ") + path);
    }
    return copy;
}

} // namespace

// The output streams are printed whole, for the message of a failed assertion.
std::string Outcome::describe() const
{
    std::ostringstream s;
    s << "exit status " << exit_status;
    if (signal != 0)
        s << ", signal " << signal;
    s << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err << "\n---";
    return s.str();
}

Outcome run(const std::string &path, const std::vector<std::string> &argv,
            const std::vector<std::string> &env, const RunOptions &options)
{
    // Installing a filter needs root when no_new_privs is not set, and a child switched to `as`
    // has already given that up.
    const bool filtered = !options.failing_syscalls.empty() || !options.skipped_syscalls.empty();
    if (options.as && filtered)
        throw std::invalid_argument("a seccomp filter needs the runner's own privileges");
    // The copy is made in the parent, before fork, and unlinked once the child has been reaped.
    const std::string passwd_copy =
        options.added_passwd_lines.empty() ? "" : extended_copy("/etc/passwd", options.added_passwd_lines);

    // Everything the child needs is prepared before fork.
    std::string exec_path = path;
    std::vector<std::string> argv_copy = argv;
    // With emulator {"/e", "-L", "/s"}, argv {"n", "a"} and path "/p", the program started is "/e"
    // with {"/e", "-L", "/s", "-0", "n", "/p", "a"}.
    if (std::vector<std::string> emulator = emulator_for(path); !emulator.empty()) {
        // qemu's -0 gives the program its argument 0; there is none to give
        // for an empty vector (see empty_argv_unavailable).
        if (argv.empty())
            throw std::invalid_argument("an emulated program cannot get an empty argument vector");
        exec_path = emulator[0];
        argv_copy = emulator;
        argv_copy.insert(argv_copy.end(), {"-0", argv[0], path});
        argv_copy.insert(argv_copy.end(), argv.begin() + 1, argv.end());
    }
    std::vector<std::string> env_copy = env;
    // These pointers lead into argv_copy and env_copy, which must not change before execve.
    std::vector<char *> c_argv = c_vector(argv_copy);
    std::vector<char *> c_env = c_vector(env_copy);
    std::vector<sock_filter> filter = identity_call_filter(options.failing_syscalls, options.skipped_syscalls);
    // prog points into `filter`. The program is built even when nothing is filtered, but it is
    // installed only when `filtered` is true.
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    // Copied before fork, so the child only reads data prepared here.
    std::vector<gid_t> groups = options.as ? options.as->groups : std::vector<gid_t>{};
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : options.blocked_signals)
        sigaddset(&blocked, sig);

    int terminal = -1;
    char terminal_name[64] = "";
    if (options.terminal) {
        // O_NOCTTY keeps the runner from taking the terminal as its own. The child opens the slave
        // by the name from ptsname_r after setsid, which makes it the child's controlling
        // terminal.
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
            ptsname_r(terminal, terminal_name, sizeof terminal_name) != 0)
            fail("pseudo-terminal");
    }

    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps these ends out of the started program; dup2 clears the flag on the copies at
    // 0, 1 and 2, so only those reach it.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        fail("pipe2");
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0)
        fail("open /dev/null");

    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    // Failures before stderr is redirected exit 125 without a message.
    if (pid == 0) {
        if (options.terminal) {
            // A session of its own, with the terminal as its controlling one.
            const int side = setsid() < 0 ? -1 : open(terminal_name, O_RDWR);
            if (side < 0 || dup2(side, STDIN_FILENO) < 0 || dup2(side, STDOUT_FILENO) < 0)
                _exit(125);
            // The slave descriptor is closed only when it is not itself one of 0 to 2.
            if (side > STDERR_FILENO)
                close(side);
        } else if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(out_pipe[1], STDOUT_FILENO) < 0) {
            _exit(125);
        }
        if (dup2(err_pipe[1], STDERR_FILENO) < 0)
            _exit(125);
        // The mask survives execve, so the program starts with it.
        umask(options.umask);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            child_fail("chdir");
        if (!passwd_copy.empty()) {
            // The namespace is unshared in the child only, so the runner and later runs keep their
            // own view.
            if (unshare(CLONE_NEWNS) != 0)
                child_fail("unshare(CLONE_NEWNS)");
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                child_fail("making / private");
            // The copy of the test accounts, if mounted there, is unlinked
            // already, and nothing can be mounted on an unlinked file; the
            // new copy holds the accounts too.
            while (umount2("/etc/passwd", MNT_DETACH) == 0) {
            }
            // The copy was built from /etc/passwd as the runner sees it, so it also holds any
            // accounts that accounts() added.
            if (mount(passwd_copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                child_fail("bind mount over /etc/passwd");
        }
        if (options.as) {
            // Group changes need root, so they come before setresuid; after it all three user ids
            // are the new one and cannot be changed back.
            if (setgroups(groups.size(), groups.data()) != 0)
                child_fail("setgroups");
            if (setresgid(options.as->gid, options.as->gid, options.as->gid) != 0)
                child_fail("setresgid");
            if (setresuid(options.as->uid, options.as->uid, options.as->uid) != 0)
                child_fail("setresuid");
        }
        // Installed after the identity change so that the runner's own setgroups, setresgid and
        // setresuid are not filtered. The filter stays in force across execve.
        if (filtered && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            child_fail("seccomp");
        // Ignored dispositions and the blocked mask survive execve, which is how they reach the
        // program as inherited state.
        for (const int sig : options.ignored_signals)
            if (signal(sig, SIG_IGN) == SIG_ERR)
                child_fail("signal");
        if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0)
            child_fail("sigprocmask");
        // Last: a failure after this may have nowhere to be reported.
        for (const int fd : options.closed_fds)
            close(fd);
        execve(exec_path.c_str(), c_argv.data(), c_env.data());
        child_fail("execve");
    }

    // The write ends are closed here so that reads see the end once the child and everything it
    // started have closed theirs.
    close(null_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (options.terminal) {
        // The terminal's other side stands for standard output; it reports
        // an error instead of the end once the last program lets go of it.
        close(out_pipe[0]);
        // On Linux the master reports EIO once no one holds the slave any more, and the read loop
        // below treats that error as the end.
        out_pipe[0] = terminal;
    }

    Outcome outcome;
    // Each pass polls both streams and reads at most 4096 bytes from each ready one. A read of 0
    // or an error other than EINTR closes that stream, and the loop ends when both are closed or
    // the single 60 s deadline for both has passed.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    int open_fds = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timed_out = false;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // The timeout is recomputed on each pass, e.g. 59500 ms after half a second of output.
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fail("poll");
        for (int i = 0; i < 2; ++i) {
            // POLLHUP also sets revents, so a hung-up pipe is read, returns 0 and is closed.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    // After SIGKILL, waitpid reports signal 9 and exit_status keeps its -1.
    if (timed_out)
        kill(pid, SIGKILL);

    int status = 0;
    // The child is always reaped, retrying when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid");
    }
    // The mount in the child's namespace had kept the copy in use; once the child is gone, nothing
    // needs the name.
    if (!passwd_copy.empty())
        unlink(passwd_copy.c_str());
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    if (timed_out)
        outcome.err += "\n[test runner: killed after 60 s]";
    return outcome;
}

namespace {

// The probe writes bytes that cannot stand in a line as \xHH. For example, "a\x20b" becomes "a b".
// The condition requires both hex digits to be present, and i skips four characters in all.
std::string unescape(std::string_view text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            result.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
            i += 3;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

template <typename T> T number(const std::string &text)
{
    // std::stoul throws on text that does not start with a number; larger values are cut to T.
    return static_cast<T>(std::stoul(text));
}

// "real effective saved", as the probe writes a uid or gid line.
template <typename Id> void read_ids(std::istream &fields, Id &real, Id &effective, Id &saved)
{
    // A missing field leaves its id at 0.
    unsigned long r = 0, e = 0, s = 0;
    fields >> r >> e >> s;
    real = static_cast<Id>(r);
    effective = static_cast<Id>(e);
    saved = static_cast<Id>(s);
}

} // namespace

std::optional<ProbeRecord> parse_probe(std::string_view out)
{
    constexpr std::string_view first = "probe-record 1\n";
    constexpr std::string_view last = "probe-end\n";
    // The length check comes before the trailer test, so output shorter than header and trailer
    // together never reaches a substr with an underflowed start. Text before the header or after
    // the trailer makes the record invalid.
    if (out.substr(0, first.size()) != first || out.size() < first.size() + last.size() ||
        out.substr(out.size() - last.size()) != last)
        return std::nullopt;
    ProbeRecord record;
    // Only the body between header and trailer is split into lines; values holding newlines must
    // therefore arrive escaped.
    std::istringstream lines(std::string(out.substr(first.size(), out.size() - first.size() - last.size())));
    std::string line;
    while (std::getline(lines, line)) {
        // A line without a space has the whole line as its key and an empty rest, so a bare "arg"
        // gives an empty argument.
        const std::size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        std::istringstream fields(rest);
        if (key == "arg") {
            record.argv.push_back(unescape(rest));
        } else if (key == "env") {
            record.env.push_back(unescape(rest));
        } else if (key == "uid") {
            read_ids(fields, record.ruid, record.euid, record.suid);
        } else if (key == "gid") {
            read_ids(fields, record.rgid, record.egid, record.sgid);
        } else if (key == "groups") {
            std::string g;
            while (fields >> g)
                record.groups.push_back(number<gid_t>(g));
            // Sorted so that tests can compare with a sorted list, whatever order the probe wrote.
            std::sort(record.groups.begin(), record.groups.end());
        } else if (key == "umask") {
            // Read as octal: "022" gives 18.
            record.umask = static_cast<unsigned>(std::stoul(rest, nullptr, 8));
        } else if (key == "cwd") {
            record.cwd = unescape(rest);
        } else if (key.size() == 3 && key.substr(0, 2) == "fd" && key[2] >= '0' && key[2] <= '2') {
            record.fds[key[2] - '0'] = unescape(rest);
        } else if (key == "sigign" || key == "sigblk") {
            // Numbers are kept in the order the probe wrote them.
            std::vector<int> &signals = key == "sigign" ? record.ignored_signals : record.blocked_signals;
            int sig = 0;
            while (fields >> sig)
                signals.push_back(sig);
        } else {
            // An unknown key rejects the whole record, so each new probe line needs a branch here.
            return std::nullopt;
        }
    }
    return record;
}

// --- accounts -----------------------------------------------------------

namespace {

Accounts look_up_accounts()
{
    Accounts found;
    // The service account's group is the primary group of its password entry.
    if (const group *g = getgrnam(test_group))
        found.test_gid = g->gr_gid;
    if (const passwd *p = getpwnam(service_user)) {
        found.service_uid = p->pw_uid;
        found.service_gid = p->pw_gid;
    }
    return found;
}

// An id above the system range that neither database uses, counting down
// from `from`, other than `taken`.
unsigned free_id(unsigned from, unsigned taken)
{
    // An id is accepted only when it is free both as a user id and as a group id, so either kind
    // can use it. From 59990 with 59990 free, the result is 59990; a second call passing 59990 as
    // `taken` goes on to 59989 if that is free.
    for (unsigned id = from; id > 1000; --id)
        if (id != taken && id != caller_extra_gid && getpwuid(id) == nullptr && getgrgid(id) == nullptr)
            return id;
    throw std::runtime_error("no free id between 1001 and " + std::to_string(from));
}

// Mounts a copy of the database file `path` with `lines` appended over it.
// The copy is unlinked at once: the mount keeps it for as long as the
// namespace lives, and nothing is left behind.
std::string mount_extended_copy(const char *path, const std::string &lines)
{
    // Returns an empty string on success, otherwise the reason, with extended_copy's exception
    // turned into text.
    std::string copy;
    try {
        copy = extended_copy(path, lines);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    // The copy is unlinked even after a successful bind, since the mount keeps the file itself.
    const bool mounted = mount(copy.c_str(), path, nullptr, MS_BIND, nullptr) == 0;
    const int saved = errno;
    unlink(copy.c_str());
    if (!mounted)
        return std::string("bind mount over ") + path + ": " + std::strerror(saved);
    return {};
}

// Adds what is missing of the test group and the service account inside a
// private mount namespace of this process; says why it could not.
std::string add_accounts_privately(const Accounts &found)
{
    // A mount namespace alone, not a user namespace as well: the tests need
    // the real ids root, nobody and the service account, which one user
    // namespace made without privilege cannot map, and under user-mode
    // emulation the emulator's own threads make the kernel refuse a new user
    // namespace (a mount namespace it allows).
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Nothing mounted here may reach the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);

    // Lines for /etc/group and /etc/passwd, collected first and each mounted in one step.
    std::string groups;
    std::string users;
    unsigned test_gid = 0;
    if (!found.test_gid) {
        // 0 as `taken` excludes nothing more here.
        test_gid = free_id(59990, 0);
        groups += std::string(test_group) + ":x:" + std::to_string(test_gid) + ":\n";
    }
    if (!found.service_uid) {
        unsigned service_gid = 0;
        // An existing group named after the service account becomes its primary group.
        if (const group *g = getgrnam(service_user)) {
            service_gid = g->gr_gid;
        } else {
            // The databases do not list the new test group yet, so passing it as `taken` keeps the
            // two new groups apart.
            service_gid = free_id(59990, test_gid);
            groups += std::string(service_user) + ":x:" + std::to_string(service_gid) + ":\n";
        }
        // The new user id is chosen to differ from the account's group id.
        const unsigned service_uid = free_id(59990, service_gid);
        users += std::string(service_user) + ":x:" + std::to_string(service_uid) + ":" +
                 std::to_string(service_gid) +
                 ":brimvex launcher test fixture:/nonexistent/" + service_user + ":/usr/sbin/nologin\n";
    }
    // The group file is mounted first; if that fails, /etc/passwd is left as it is.
    if (!groups.empty())
        if (std::string why = mount_extended_copy("/etc/group", groups); !why.empty())
            return why;
    if (!users.empty())
        if (std::string why = mount_extended_copy("/etc/passwd", users); !why.empty())
            return why;
    return {};
}

} // namespace

const Accounts &accounts()
{
    // The lambda runs once per process and every later call returns the cached result. Because the
    // namespace belongs to this process, every program the tests start afterwards sees the added
    // accounts.
    static const Accounts result = [] {
        Accounts found = look_up_accounts();
        if (found.test_gid && found.service_uid)
            return found;
        if (geteuid() != 0) {
            found.unavailable = "needs root, to add them in a private mount namespace";
            return found;
        }
        if (std::string why = add_accounts_privately(found); !why.empty()) {
            found.unavailable = "cannot add them in a private mount namespace: " + why;
            return found;
        }
        // A second lookup checks that name lookups now show the mounted copies.
        Accounts added = look_up_accounts();
        if (!added.test_gid || !added.service_uid)
            added.unavailable = "added in a private mount namespace, but the user and group "
                                "lookups do not show them (a caching daemon such as nscd?)";
        return added;
    }();
    return result;
}

std::optional<std::string> setuid_unavailable()
{
    // The cheap checks come first; the live check below runs only when all of them pass.
    if (!vboard::TargetEmulator().empty())
        return std::string("under user-mode emulation the kernel starts the emulator, not the "
                           "set-user-ID program, so its bit has no effect");
    if (geteuid() != 0)
        return "needs root, to make set-user-ID copies owned by the service account";
    const Accounts &a = accounts();
    if (!a.service_uid)
        return std::string("service account ") + service_user + " is missing: " + a.unavailable;
    if (!a.test_gid)
        return std::string("group ") + test_group + " is missing: " + a.unavailable;
    struct statvfs fs;
    if (statvfs(fixture_dir, &fs) != 0)
        fail(std::string("statvfs ") + fixture_dir);
    if ((fs.f_flag & ST_NOSUID) != 0)
        return std::string(fixture_dir) +
               " is on a nosuid mount; configure LAUNCHER_TEST_DIR elsewhere";

    // The mount may still not honour it (no_new_privs, a sandbox): try it
    // with the probe itself.
    const std::string check = std::string(fixture_dir) + "/suid-check";
    // A copy of the probe owned by the service account with the set-user-ID bit is run as nobody;
    // it passes only when the probe reports the service account's uid as its effective uid.
    copy_file(fixture_probe, check, 0755);
    set_owner_and_mode(check, *a.service_uid, a.service_gid, 04755);
    RunOptions as_nobody;
    as_nobody.as = Identity{nobody_uid, nobody_gid, {nobody_gid}};
    const Outcome o = run(check, {check}, {}, as_nobody);
    // The copy is removed before the output is examined, whatever the result.
    std::filesystem::remove(check);
    const std::optional<ProbeRecord> record = parse_probe(o.out);
    if (!record || record->euid != *a.service_uid)
        return "a set-user-ID program does not change its effective user id here:\n" + o.describe();
    return std::nullopt;
}

std::optional<std::string> seccomp_unavailable()
{
    if (!vboard::TargetEmulator().empty())
        return std::string("under user-mode emulation a filter would see the emulator's system "
                           "calls, numbered for the build machine, not the program's");
    if (geteuid() != 0)
        return std::string("needs root, to install a seccomp filter without no_new_privs");
    // /bin/true need not call setreuid: the check is whether the filter installs, since a failed
    // prctl makes the child exit 125.
    RunOptions options;
    options.failing_syscalls = {"setreuid"};
    const Outcome o = run("/bin/true", {"true"}, {}, options);
    if (o.exit_status != 0)
        return "cannot install a seccomp filter here:\n" + o.describe();
    return std::nullopt;
}

uid_t unknown_uid()
{
    // Only the password database is checked, unlike free_id.
    for (uid_t uid = 59999; uid > 1000; --uid)
        if (getpwuid(uid) == nullptr)
            return uid;
    throw std::runtime_error("no free user id between 1001 and 59999");
}

// --- files ----------------------------------------------------------------

std::optional<std::string> fixture_dir_unusable()
{
    // Walks from the fixture directory's parent up to the root, with stat following links. Each
    // directory must belong to root or this effective user and must not be writable by group or
    // others.
    const std::filesystem::path parent = std::filesystem::path(fixture_dir).parent_path();
    for (std::filesystem::path p = parent;; p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0)
            return "cannot look at " + p.string() + ": " + std::strerror(errno);
        if (st.st_uid != 0 && st.st_uid != geteuid())
            return p.string() + ", above the fixture directory, belongs to another user; the "
                                "launcher would refuse the script (configure LAUNCHER_TEST_DIR)";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return p.string() + ", above the fixture directory, is writable by others; the "
                                "launcher would refuse the script (configure LAUNCHER_TEST_DIR)";
        // The walk ends at the root path, after the root has been checked too.
        if (p == p.root_path())
            break;
    }
    // The parent must be writable for make_fixture_dir to create the directory.
    if (access(parent.c_str(), W_OK) != 0)
        return "cannot make the fixture directory in " + parent.string() +
               " (run as root, or configure LAUNCHER_TEST_DIR)";
    return std::nullopt;
}

void make_fixture_dir()
{
    // The directory sits in a shared place: never follow a link there, and
    // only ever remove a directory that is our own.
    struct stat st;
    // lstat does not follow a link, so a link at this name is refused instead of being removed
    // through.
    if (lstat(fixture_dir, &st) == 0) {
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            throw std::runtime_error(std::string(fixture_dir) +
                                     " exists and is not a directory of this user");
        std::filesystem::remove_all(fixture_dir);
    }
    // mkdir applies the umask, so chmod sets exactly 0755.
    if (mkdir(fixture_dir, 0755) != 0)
        fail(std::string("mkdir ") + fixture_dir);
    if (chmod(fixture_dir, 0755) != 0)
        fail(std::string("chmod ") + fixture_dir);
}

void remove_fixture_dir()
{
    std::error_code ignored;
    // Errors go into `ignored` instead of being thrown, so tear-down cannot fail here.
    std::filesystem::remove_all(fixture_dir, ignored);
}

void write_file(const std::string &path, std::string_view content, mode_t mode)
{
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!file)
            throw std::runtime_error("cannot write " + path);
    }
    // A new file gets its mode from the umask; chmod sets exactly `mode`.
    if (chmod(path.c_str(), mode) != 0)
        fail("chmod " + path);
}

void copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    // An existing target is replaced; chmod then sets exactly `mode`, whatever mode the copy got.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    if (chmod(to.c_str(), mode) != 0)
        fail("chmod " + to);
}

void make_dirs(const std::string &path)
{
    // create_directories applies the umask, so each new level is set to 0755 below.
    std::filesystem::create_directories(path);
    // Only paths longer than fixture_dir are changed. With fixture_dir "/d" and path "/d/a/b",
    // "/d/a/b" and "/d/a" are changed and the loop stops at "/d".
    for (std::filesystem::path p = path; p.string().size() > std::strlen(fixture_dir); p = p.parent_path())
        if (chmod(p.c_str(), 0755) != 0)
            fail("chmod " + p.string());
}

void set_owner_and_mode(const std::string &path, uid_t uid, gid_t gid, mode_t mode)
{
    // With mode 04755 the bit survives only because chmod comes after chown.
    if (chown(path.c_str(), uid, gid) != 0)
        fail("chown " + path);
    if (chmod(path.c_str(), mode) != 0)
        fail("chmod " + path);
}

std::string login_name(uid_t uid)
{
    const passwd *p = getpwuid(uid);
    if (p == nullptr)
        throw std::runtime_error("no password entry for uid " + std::to_string(uid));
    // Copied into a string because getpwuid's entry may be overwritten by the next lookup.
    return p->pw_name;
}

std::vector<std::string> set_entries(uid_t uid)
{
    const passwd *p = getpwuid(uid);
    if (p == nullptr)
        throw std::runtime_error("no password entry for uid " + std::to_string(uid));
    // The name is copied before the entry is used further.
    const std::string name = p->pw_name;
    return {default_path,
            std::string("HOME=") + p->pw_dir,
            std::string("SHELL=") + p->pw_shell,
            "USER=" + name,
            "LOGNAME=" + name,
            no_user_site,
            less_secure,
            pager_secure};
}

} // namespace launcher_test

namespace launcher_test {

std::optional<std::string> test_group_missing()
{
    // The first call to accounts() may create the private mount namespace.
    if (accounts().test_gid)
        return std::nullopt;
    return std::string("group ") + test_group + " is missing: " + accounts().unavailable;
}

std::optional<std::string> not_root()
{
    // Checks the effective uid, the one file and identity changes depend on.
    if (geteuid() == 0)
        return std::nullopt;
    return std::string("needs root to change the owner of fixture files and the caller's identity");
}

std::optional<std::string> probe_unreachable()
{
    // Natively the launcher starts the probe itself.
    if (vboard::TargetEmulator().empty())
        return std::nullopt;
    return std::string("under user-mode emulation the launcher cannot start the probe, a "
                       "program for the target, without a binfmt_misc handler; the tests "
                       "of the native builds run it");
}

std::optional<std::string> empty_argv_unavailable()
{
    // Natively execve accepts an empty vector.
    if (vboard::TargetEmulator().empty())
        return std::nullopt;
    return std::string("under user-mode emulation the emulator has no way to start a program "
                       "with an empty argument vector");
}

std::optional<std::string> target_module_unloadable()
{
    // Natively the module matches the Python that loads it.
    if (vboard::TargetEmulator().empty())
        return std::nullopt;
    return std::string("under user-mode emulation the payload module is built for the target, "
                       "and the build machine's Python cannot load it");
}

void LauncherTest::SetUp()
{
    // A skip here returns before the fixture directory is touched, so the test body does not run.
    LAUNCHER_SKIP_IF(fixture_dir_unusable());
    make_fixture_dir();
    // The probe comes from the build's PROBE_BINARY; the script only prints a marker line.
    copy_file(PROBE_BINARY, fixture_probe, 0755);
    write_file(fixture_script, "print('SCRIPT-RAN')\n", 0644);
}

void LauncherTest::TearDown()
{
    // Runs after failed tests as well, removing set-user-ID copies with everything else.
    remove_fixture_dir();
}

std::string LauncherTest::install_launcher(const char *built, const std::string &name)
{
    // An existing file of that name is overwritten.
    const std::string path = std::string(fixture_dir) + "/" + name;
    copy_file(built, path, 0755);
    return path;
}

} // namespace launcher_test
