// Refusals: each one prints its exact lines on standard error, exits with
// status 1 and starts nothing (the probe writes nothing).

#include "support.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace launcher_test {
namespace {

using Refusal = LauncherTest;

const std::string script = fixture_script;

TEST_F(Refusal, MissingScriptGivesTheStatError)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    std::filesystem::remove(script);

    const Outcome o = run(launcher, {"cli"}, {});

    EXPECT_EQ(o.exit_status, 1) << o.describe();
    EXPECT_EQ(o.err, "stat: No such file or directory\n");
    EXPECT_EQ(o.out, "");
}

TEST_F(Refusal, ScriptOfAnotherOwnerIsRefusedNamingTheCallerAsInvoked)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(not_root());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    set_owner_and_mode(script, nobody_uid, 0, 0644);

    const Outcome o = run(launcher, {"--cli", "a"}, {});

    EXPECT_EQ(o.exit_status, 1) << o.describe();
    EXPECT_EQ(o.err, "--cli: " + script + " has the wrong owner\n" +
                         "The script should be owned by " + login_name(geteuid()) + ".\n");
    EXPECT_EQ(o.out, "");
}

// A build with a relative script path refuses, even when a file of that name
// and the right owner lies in the caller's working directory.
TEST_F(Refusal, RelativeScriptPathIsRefusedNamingTheCallerAsInvoked)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    const std::string launcher = install_launcher(LAUNCHER_RELATIVE);
    write_file(std::string(fixture_dir) + "/brimvex_cli.py", "print('SCRIPT-RAN')\n", 0644);
    RunOptions in_fixture_dir;
    in_fixture_dir.cwd = fixture_dir;

    const Outcome o = run(launcher, {"--cli"}, {}, in_fixture_dir);

    EXPECT_EQ(o.exit_status, 1) << o.describe();
    EXPECT_EQ(o.err, "--cli: brimvex_cli.py is not a full path name\n"
                     "You can only use this wrapper if you\n"
                     "compile it with an absolute path.\n");
    EXPECT_EQ(o.out, "");
}

TEST_F(Refusal, InterpreterThatCannotBeStartedIsReported)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    struct Breakage {
        const char *what;
        void (*apply)();
    };
    const Breakage breakages[] = {
        {"interpreter missing", [] { std::filesystem::remove(fixture_probe); }},
        {"interpreter not executable", [] { copy_file(PROBE_BINARY, fixture_probe, 0644); }},
    };
    for (const Breakage &b : breakages) {
        SCOPED_TRACE(b.what);
        b.apply();

        const Outcome o = run(launcher, {"cli"}, {});

        EXPECT_EQ(o.exit_status, 1) << o.describe();
        EXPECT_EQ(o.err, script + ": could not execute the script\n");
        EXPECT_EQ(o.out, "");
    }
}

// With execve a caller can pass no arguments at all; newer kernels turn that
// into a single empty string. Either way there is no name, and nothing past
// the end of the vector may be taken for one.
TEST_F(Refusal, EmptyArgumentVectorIsRefused)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{}, std::vector<std::string>{""}}) {
        SCOPED_TRACE(argv.empty() ? "no arguments" : "empty name");
        if (const std::optional<std::string> why = empty_argv_unavailable(); why && argv.empty()) {
            std::printf("note: no arguments not tried: %s\n", why->c_str());
            continue;
        }
        const Outcome o = run(launcher, argv, {"NAME=from-the-environment"});

        EXPECT_EQ(o.exit_status, 1) << o.describe();
        EXPECT_EQ(o.err, "launcher: called without a program name\n");
        EXPECT_EQ(o.out, "");
    }
}

} // namespace
} // namespace launcher_test
