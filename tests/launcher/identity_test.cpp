// Identities: the launcher run as root and as an unprivileged caller,
// directly and as a set-user-ID (and set-group-ID) copy owned by the service
// account, so the real transitions of the kernel are exercised. Needs root;
// skips with the reason otherwise.

#include "support.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>

namespace launcher_test {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

enum class Who { root, nobody, service };

uid_t uid_of(Who who)
{
    switch (who) {
    case Who::root: return 0;
    case Who::nobody: return nobody_uid;
    case Who::service: return *accounts().service_uid;
    }
    return 0;
}

gid_t gid_of(Who who)
{
    switch (who) {
    case Who::root: return 0;
    case Who::nobody: return nobody_gid;
    case Who::service: return accounts().service_gid;
    }
    return 0;
}

// The caller's identity, with supplementary groups of its own that a
// superuser caller must lose and any other caller must keep.
Identity caller(Who who)
{
    return Identity{uid_of(who), gid_of(who), {gid_of(who), caller_extra_gid}};
}

struct IdentityCase {
    const char *name;
    Who caller;
    mode_t copy_mode;  // set-id bits of the copy; a set-id copy belongs to the service account
    Who runs_as;       // expected real, effective and saved user id
    Who group;         // expected real, effective and saved group id
    bool root_groups;  // groups exactly {0, test group}; otherwise the caller's own
};

void PrintTo(const IdentityCase &c, std::ostream *os)
{
    *os << c.name;
}

const IdentityCase identity_cases[] = {
    {"SuperuserRunsPlainCopy", Who::root, 0755, Who::root, Who::root, true},
    {"SuperuserRunsSetuidCopy", Who::root, 04755, Who::service, Who::root, true},
    {"OtherCallerRunsSetuidCopy", Who::nobody, 04755, Who::service, Who::nobody, false},
    {"OtherCallerRunsSetuidSetgidCopy", Who::nobody, 06755, Who::service, Who::service, false},
};

class Identities : public LauncherTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identities, ScriptRunsAsTheEffectiveIdentityWithNoWayBack)
{
    LAUNCHER_SKIP_IF(setuid_unavailable());
    const IdentityCase &c = GetParam();
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    const Who owner = (c.copy_mode & 06000) != 0 ? Who::service : Who::root;
    set_owner_and_mode(launcher, uid_of(owner), gid_of(owner), c.copy_mode);
    set_owner_and_mode(fixture_script, uid_of(c.runs_as), 0, 0644);
    RunOptions options;
    options.as = caller(c.caller);
    options.umask = 022;

    const Outcome o = run(launcher, {"cli", "a"}, {"HOME=/home/brimvex-test-caller"}, options);

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    EXPECT_EQ(o.err, "");
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    const uid_t uid = uid_of(c.runs_as);
    const gid_t gid = gid_of(c.group);
    EXPECT_EQ(record->ruid, uid);
    EXPECT_EQ(record->euid, uid);
    EXPECT_EQ(record->suid, uid);
    EXPECT_EQ(record->rgid, gid);
    EXPECT_EQ(record->egid, gid);
    EXPECT_EQ(record->sgid, gid);
    if (c.root_groups)
        EXPECT_THAT(record->groups, UnorderedElementsAre(0u, *accounts().test_gid));
    else
        EXPECT_THAT(record->groups, UnorderedElementsAreArray(caller(c.caller).groups));
    EXPECT_EQ(record->umask, 077u);
    EXPECT_THAT(record->argv, ElementsAre(fixture_probe, fixture_script, "a"));
    // HOME and the rest are those of the user the script runs as, not the
    // caller's.
    EXPECT_THAT(record->env, UnorderedElementsAreArray(set_entries(uid)));
}

INSTANTIATE_TEST_SUITE_P(Table, Identities, ::testing::ValuesIn(identity_cases), CaseName());

using Ownership = LauncherTest;
using AccessGroup = LauncherTest;

// The owner check compares with the effective user the copy runs as, and the
// message names that user; the name shown is the one the caller invoked.
TEST_F(Ownership, SetuidCopyRefusesAScriptNotOwnedByItsOwner)
{
    LAUNCHER_SKIP_IF(setuid_unavailable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    set_owner_and_mode(launcher, uid_of(Who::service), gid_of(Who::service), 04755);
    RunOptions options;
    options.as = caller(Who::nobody);

    for (const Who script_owner : {Who::root, Who::nobody}) {
        set_owner_and_mode(fixture_script, uid_of(script_owner), 0, 0644);

        const Outcome o = run(launcher, {"--cli"}, {}, options);

        EXPECT_EQ(o.exit_status, 1) << o.describe();
        EXPECT_EQ(o.err, "--cli: " + std::string(fixture_script) + " has the wrong owner\n" +
                             "The script should be owned by " + service_user + ".\n");
        EXPECT_EQ(o.out, "");
    }
}

// A user id without a password entry is named by its number, and such a
// user can still run its own script.
TEST_F(Ownership, UserWithoutPasswordEntryIsShownByNumber)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(not_root());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    const uid_t stranger = unknown_uid();
    RunOptions options;
    options.as = Identity{stranger, nobody_gid, {nobody_gid}};

    set_owner_and_mode(fixture_script, 0, 0, 0644);
    const Outcome refused = run(launcher, {"cli"}, {}, options);
    EXPECT_EQ(refused.exit_status, 1) << refused.describe();
    EXPECT_EQ(refused.err, "cli: " + std::string(fixture_script) + " has the wrong owner\n" +
                               "The script should be owned by " + std::to_string(stranger) + ".\n");

    set_owner_and_mode(fixture_script, stranger, 0, 0644);
    const Outcome started = run(launcher, {"cli"}, {}, options);
    ASSERT_EQ(started.exit_status, 0) << started.describe();
    const auto record = parse_probe(started.out);
    ASSERT_TRUE(record) << started.describe();
    EXPECT_EQ(record->euid, stranger);
}

// Without its group the launcher refuses every caller, before it looks at
// the script: the script is missing here and no stat error appears.
TEST_F(AccessGroup, MissingGroupRefusesEveryCallerBeforeTheScriptIsLookedAt)
{
    LAUNCHER_SKIP_IF(setuid_unavailable());
    if (getgrnam(absent_group) != nullptr)
        GTEST_SKIP() << "group " << absent_group << " exists on this system";
    std::filesystem::remove(fixture_script);
    const std::string plain = install_launcher(LAUNCHER_NO_GROUP, "plain");
    const std::string setuid_copy = install_launcher(LAUNCHER_NO_GROUP, "setuid");
    set_owner_and_mode(setuid_copy, uid_of(Who::service), gid_of(Who::service), 04755);

    struct Call {
        const char *what;
        std::string launcher;
        Who caller;
    };
    for (const Call &call : {Call{"superuser", plain, Who::root},
                             Call{"superuser, set-user-ID copy", setuid_copy, Who::root},
                             Call{"other caller", plain, Who::nobody},
                             Call{"other caller, set-user-ID copy", setuid_copy, Who::nobody}}) {
        SCOPED_TRACE(call.what);
        RunOptions options;
        options.as = caller(call.caller);

        const Outcome o = run(call.launcher, {"cli"}, {}, options);

        EXPECT_EQ(o.exit_status, 1) << o.describe();
        EXPECT_THAT(o.err, MatchesRegex("getgrnam\\(\\) error: [^\n]+\n"));
        EXPECT_EQ(o.out, "");
    }
}

// Failures of the identity calls, forced through a seccomp filter on a
// superuser caller: each one is reported and ends the run before anything
// is started; the first failure is the only one tried.
struct SetidFailure {
    const char *name;
    std::vector<std::string> failing;
    const char *err;
};

void PrintTo(const SetidFailure &c, std::ostream *os)
{
    *os << c.name;
}

const SetidFailure setid_failures[] = {
    {"Setgroups", {"setgroups"}, "setgroups() error: Operation not permitted\n"},
    {"Setregid", {"setregid"}, "setregid: Operation not permitted\n"},
    {"Setreuid", {"setreuid"}, "setreuid: Operation not permitted\n"},
    {"Both", {"setregid", "setreuid"}, "setregid: Operation not permitted\n"},
};

class SetidFailures : public LauncherTest, public ::testing::WithParamInterface<SetidFailure> {};

TEST_P(SetidFailures, AreReportedAndStartNothing)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(seccomp_unavailable());
    const SetidFailure &c = GetParam();
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    set_owner_and_mode(fixture_script, 0, 0, 0644);
    RunOptions options;
    options.failing_syscalls = c.failing;

    const Outcome o = run(launcher, {"cli"}, {}, options);

    EXPECT_EQ(o.exit_status, 1) << o.describe();
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, SetidFailures, ::testing::ValuesIn(setid_failures), CaseName());

// An identity call that reports success without doing its work (a filter
// here; a kernel module or a sandbox elsewhere): the ids are read back, and
// a real or saved id other than the effective one stops the run. The copy is
// set-user-ID (or set-group-ID) so that the ids really differ.
struct SilentSetid {
    const char *name;
    const char *skipped;
    mode_t copy_mode;
};

void PrintTo(const SilentSetid &c, std::ostream *os)
{
    *os << c.name;
}

const SilentSetid silent_setids[] = {
    {"SetreuidLeavesTheRealUser", "setreuid", 04755},
    {"SetregidLeavesTheRealGroup", "setregid", 02755},
};

class SilentSetids : public LauncherTest, public ::testing::WithParamInterface<SilentSetid> {};

TEST_P(SilentSetids, AreFoundByReadingTheIdsBack)
{
    LAUNCHER_SKIP_IF(setuid_unavailable());
    LAUNCHER_SKIP_IF(seccomp_unavailable());
    const SilentSetid &c = GetParam();
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    set_owner_and_mode(launcher, uid_of(Who::service), gid_of(Who::service), c.copy_mode);
    const Who runs_as = (c.copy_mode & 04000) != 0 ? Who::service : Who::root;
    set_owner_and_mode(fixture_script, uid_of(runs_as), 0, 0644);
    RunOptions options;

    // Without the filter the same copy starts the script.
    const Outcome started = run(launcher, {"cli"}, {}, options);
    ASSERT_EQ(started.exit_status, 0) << started.describe();
    ASSERT_TRUE(parse_probe(started.out)) << started.describe();

    options.skipped_syscalls = {c.skipped};
    const Outcome o = run(launcher, {"cli"}, {}, options);

    EXPECT_EQ(o.exit_status, 1) << o.describe();
    EXPECT_EQ(o.err, "cli: real, effective and saved ids are not all the effective ones\n");
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, SilentSetids, ::testing::ValuesIn(silent_setids), CaseName());

} // namespace
} // namespace launcher_test

namespace launcher_test {
namespace {

// The script's HOME, SHELL, USER and LOGNAME come from the password entry
// of the user it runs as, whatever the caller's. The user is added to the
// password database for the run. Never relative to the caller's working
// directory, never cut short: without an entry, with a home that is not
// absolute or longer than a path may be, HOME is "/"; without an entry, with
// an empty shell or one longer than a path, SHELL is /bin/sh; without an
// entry, or with a name longer than a login name may be, there is no USER
// and no LOGNAME.
struct PasswordEntryCase {
    const char *name;
    bool has_entry;
    std::string login;  // in the password entry
    std::string home;
    std::string shell;
    std::string expected_home;
    std::string expected_shell;
    std::string expected_name;  // "(none)": neither USER nor LOGNAME
};

void PrintTo(const PasswordEntryCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string entry_user = "brimvex-test-home";
const std::string entry_home = "/home/brimvex-test-user";
const std::string entry_shell = "/bin/bash";
const std::string longest_path = "/" + std::string(PATH_MAX - 2, 'h');
const std::string too_long_path = "/" + std::string(PATH_MAX - 1, 'h');
const std::string longest_login = std::string(LOGIN_NAME_MAX - 1, 'u');
const std::string too_long_login = std::string(LOGIN_NAME_MAX, 'u');

// Each row: the entry (name, home, shell), then HOME, SHELL and the name seen.
const PasswordEntryCase password_entry_cases[] = {
    {"OrdinaryEntry", true, entry_user, entry_home, entry_shell,
     entry_home, entry_shell, entry_user},
    {"LongestHome", true, entry_user, longest_path, entry_shell,
     longest_path, entry_shell, entry_user},
    {"NoPasswordEntry", false, "", "", "",
     "/", "/bin/sh", "(none)"},
    {"RelativeHome", true, entry_user, "home/brimvex-test-user", entry_shell,
     "/", entry_shell, entry_user},
    {"EmptyHome", true, entry_user, "", entry_shell,
     "/", entry_shell, entry_user},
    {"HomeLongerThanAPath", true, entry_user, too_long_path, entry_shell,
     "/", entry_shell, entry_user},
    {"EmptyShell", true, entry_user, entry_home, "",
     entry_home, "/bin/sh", entry_user},
    {"LongestShell", true, entry_user, entry_home, longest_path,
     entry_home, longest_path, entry_user},
    {"ShellLongerThanAPath", true, entry_user, entry_home, too_long_path,
     entry_home, "/bin/sh", entry_user},
    {"LongestName", true, longest_login, entry_home, entry_shell,
     entry_home, entry_shell, longest_login},
    {"NameLongerThanALoginName", true, too_long_login, entry_home, entry_shell,
     entry_home, entry_shell, "(none)"},
};

class PasswordEntryOfTheEffectiveUser : public LauncherTest,
                                        public ::testing::WithParamInterface<PasswordEntryCase> {};

TEST_P(PasswordEntryOfTheEffectiveUser, GivesTheScriptsHomeShellAndName)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(not_root());
    const PasswordEntryCase &c = GetParam();
    const std::string launcher = install_launcher(LAUNCHER_TO_PYTHON);
    const uid_t uid = unknown_uid();
    write_file(fixture_script,
               "import os\n"
               "for name in ('HOME', 'SHELL', 'USER', 'LOGNAME'):\n"
               "    print(name + '=' + os.environ.get(name, '(none)'))\n",
               0644);
    set_owner_and_mode(fixture_script, uid, nobody_gid, 0644);
    RunOptions options;
    options.as = Identity{uid, nobody_gid, {nobody_gid}};
    if (c.has_entry)
        options.added_passwd_lines = c.login + ":x:" + std::to_string(uid) + ":" +
                                     std::to_string(nobody_gid) + ":launcher test fixture:" + c.home +
                                     ":" + c.shell + "\n";

    const Outcome o = run(launcher, {"cli"},
                          {"HOME=/home/brimvex-test-caller", "SHELL=/bin/caller-shell",
                           "USER=brimvex-test-caller", "LOGNAME=brimvex-test-caller"},
                          options);

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    EXPECT_EQ(o.out, "HOME=" + c.expected_home + "\nSHELL=" + c.expected_shell +
                         "\nUSER=" + c.expected_name + "\nLOGNAME=" + c.expected_name + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordEntryOfTheEffectiveUser,
                         ::testing::ValuesIn(password_entry_cases), CaseName());

// An identity call that reports success but leaves the caller's id in one
// of the effective or saved slots (a sandbox or kernel module that gets it
// wrong): each id read back is compared, so each such call stops the run.
// The real ids left behind are the cases above, where the call does nothing.
struct LeftBehind {
    const char *name;
    const char *id;
    mode_t copy_mode;
};

void PrintTo(const LeftBehind &c, std::ostream *os)
{
    *os << c.name;
}

const LeftBehind left_behind_cases[] = {
    {"EffectiveUser", "effective-user", 04755},
    {"SavedUser", "saved-user", 04755},
    {"EffectiveGroup", "effective-group", 02755},
    {"SavedGroup", "saved-group", 02755},
};

class IdsLeftBehind : public LauncherTest, public ::testing::WithParamInterface<LeftBehind> {};

TEST_P(IdsLeftBehind, AreFoundByReadingTheIdsBack)
{
    LAUNCHER_SKIP_IF(setuid_unavailable());
    const LeftBehind &c = GetParam();
    const std::string launcher = install_launcher(LAUNCHER_IDS_LEFT_BEHIND);
    set_owner_and_mode(launcher, uid_of(Who::service), gid_of(Who::service), c.copy_mode);
    const Who runs_as = (c.copy_mode & 04000) != 0 ? Who::service : Who::root;
    set_owner_and_mode(fixture_script, uid_of(runs_as), 0, 0644);
    RunOptions options;
    options.as = caller(Who::root);

    // Without the fault the same copy starts the script, with every id the
    // effective one.
    const Outcome started = run(launcher, {"cli"}, {}, options);
    ASSERT_EQ(started.exit_status, 0) << started.describe();
    const auto record = parse_probe(started.out);
    ASSERT_TRUE(record) << started.describe();
    const uid_t uid = uid_of(runs_as);
    const gid_t gid = (c.copy_mode & 02000) != 0 ? gid_of(Who::service) : gid_of(Who::root);
    EXPECT_THAT((std::vector<uid_t>{record->ruid, record->euid, record->suid}), ElementsAre(uid, uid, uid));
    EXPECT_THAT((std::vector<gid_t>{record->rgid, record->egid, record->sgid}), ElementsAre(gid, gid, gid));

    const Outcome o = run(launcher, {"cli"}, {std::string("BRIMVEX_TEST_ID_LEFT_BEHIND=") + c.id}, options);

    EXPECT_EQ(o.exit_status, 1) << o.describe();
    EXPECT_EQ(o.err, "cli: real, effective and saved ids are not all the effective ones\n");
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, IdsLeftBehind, ::testing::ValuesIn(left_behind_cases), CaseName());

} // namespace
} // namespace launcher_test
