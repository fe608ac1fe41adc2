// Helpers for the launcher tests: starting a program with an exact argument
// vector, environment, identity and process state, reading the probe's
// record, the fixture directory and the test accounts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_test {

// Paths and names fixed by tests/launcher/CMakeLists.txt.
inline constexpr const char *fixture_dir = LAUNCHER_TEST_DIR;
inline constexpr const char *fixture_script = LAUNCHER_TEST_DIR "/cli.py";
inline constexpr const char *fixture_probe = LAUNCHER_TEST_DIR "/probe";
inline constexpr const char *fixture_record = LAUNCHER_TEST_DIR "/probe-record";
inline constexpr const char *test_group = LAUNCHER_TEST_GROUP;
inline constexpr const char *absent_group = LAUNCHER_TEST_ABSENT_GROUP;
inline constexpr const char *service_user = LAUNCHER_TEST_SERVICE_USER;
inline constexpr const char *python = "/usr/bin/python3";
inline constexpr const char *default_path =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr const char *no_user_site = "PYTHONNOUSERSITE=1";
inline constexpr const char *less_secure = "LESSSECURE=1";
inline constexpr const char *pager_secure = "SYSTEMD_PAGERSECURE=1";

// The unprivileged caller of the identity tests: nobody, with a group list
// of its own that must survive the launcher.
inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nobody_gid = 65534;
inline constexpr gid_t caller_extra_gid = 60123;

struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

struct RunOptions {
    std::optional<Identity> as;          // switch to this identity first (needs root)
    mode_t umask = 022;
    std::string cwd;                     // empty: the test's own
    // Identity calls (setgroups, setregid, setreuid) made to fail with EPERM,
    // or to return success without doing anything, through a seccomp filter
    // (needs root, not with `as`).
    std::vector<std::string> failing_syscalls;
    std::vector<std::string> skipped_syscalls;
    // The process state a caller hands on: descriptors closed (of 0, 1 and
    // 2), signals ignored, signals blocked.
    std::vector<int> closed_fds;
    std::vector<int> ignored_signals;
    std::vector<int> blocked_signals;
    // Standard input and output on a new pseudo-terminal instead of
    // /dev/null and a pipe; `out` is what the terminal showed.
    bool terminal = false;
    // Lines added to the password database for this run only: the program
    // and all it starts see a copy of /etc/passwd ending with them, mounted
    // in a mount namespace of their own (needs root).
    std::string added_passwd_lines;
};

struct Outcome {
    int exit_status = -1;  // -1 when the program did not exit normally
    int signal = 0;
    std::string out;
    std::string err;
    std::string describe() const;
};

// Starts `path` with exactly `argv` (an empty list gives an empty vector) and
// exactly `env`, standard input from /dev/null, and collects both outputs.
Outcome run(const std::string &path, const std::vector<std::string> &argv,
            const std::vector<std::string> &env, const RunOptions &options = {});

struct ProbeRecord {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    std::vector<gid_t> groups;  // sorted
    unsigned umask = 0;
    std::string cwd;
    std::string fds[3];                // what descriptors 0 to 2 lead to, or "closed"
    std::vector<int> ignored_signals;  // ascending
    std::vector<int> blocked_signals;  // ascending
};

// The probe's record in `out`, if `out` holds exactly one complete record.
std::optional<ProbeRecord> parse_probe(std::string_view out);

// The test group and the service account. As root, the test program gives
// itself a private mount namespace in which copies of /etc/group and
// /etc/passwd holding them are mounted over the originals, so that the
// host's databases are never changed; every program the tests start
// inherits it. Each optional is empty when the account is missing, and
// `unavailable` then says why.
struct Accounts {
    std::optional<gid_t> test_gid;
    std::optional<uid_t> service_uid;
    gid_t service_gid = 0;
    std::string unavailable;
};
const Accounts &accounts();

// Why set-user-ID copies in the fixture directory cannot be exercised here,
// or nothing when they can (root, a suid-capable mount, the service account).
std::optional<std::string> setuid_unavailable();

// Why identity calls cannot be made to fail through seccomp here.
std::optional<std::string> seccomp_unavailable();

// A user id that has no password-database entry.
uid_t unknown_uid();

// Why the fixture directory cannot be used here, or nothing: the launcher
// starts only a script that nobody but root and the test's user can change,
// so every directory above it must be theirs and writable by them alone.
std::optional<std::string> fixture_dir_unusable();

// The fixture directory, emptied and made again (mode 0755), and removed.
void make_fixture_dir();
void remove_fixture_dir();

void write_file(const std::string &path, std::string_view content, mode_t mode);
void copy_file(const std::string &from, const std::string &to, mode_t mode);
void make_dirs(const std::string &path);  // mode 0755 each
// chown and then chmod (chown clears the set-id bits).
void set_owner_and_mode(const std::string &path, uid_t uid, gid_t gid, mode_t mode);
std::string login_name(uid_t uid);
// The entries the launcher sets for a script that runs as `uid`, a user
// with a password entry: PATH, HOME, SHELL, USER and LOGNAME from that
// entry, and the three switches.
std::vector<std::string> set_entries(uid_t uid);

} // namespace launcher_test

#include <gtest/gtest.h>

namespace launcher_test {

// Skips the running test, printing why, when `reason` holds one.
#define LAUNCHER_SKIP_IF(reason)                                                                   \
    if (const std::optional<std::string> why_skipped = (reason))                                   \
    GTEST_SKIP() << *why_skipped

std::optional<std::string> test_group_missing();
std::optional<std::string> not_root();

// Under user-mode emulation (the cross builds' tests, see target_exec.h),
// run() starts programs built for the target through the emulator. An
// emulated launcher cannot start the probe, itself a program for the target,
// without a binfmt_misc handler: why, or nothing when the probe can run.
std::optional<std::string> probe_unreachable();
// Why a program for the target cannot be given an empty argument vector
// here, or nothing when it can.
std::optional<std::string> empty_argv_unavailable();
// Why the build machine's Python cannot load a module built for the target,
// or nothing when it can.
std::optional<std::string> target_module_unloadable();

// Each test starts from a fresh fixture directory holding the probe (as the
// fixture launchers' interpreter) and a script owned by the test's user, and
// removes it at the end, set-user-ID copies included.
// Names parameterised cases after the `name` of their parameter.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &param_info) const
    {
        return param_info.param.name;
    }
};

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A copy of a built launcher in the fixture directory, where any caller
    // can reach it; owned by the test's user, mode 0755.
    static std::string install_launcher(const char *built, const std::string &name = "launcher");
};

} // namespace launcher_test
