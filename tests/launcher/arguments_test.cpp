// The argument vector the interpreter receives, and the process state that
// passes through (working directory) or is set (file-creation mask).

#include "support.h"

#include <gmock/gmock.h>

namespace launcher_test {
namespace {

using ::testing::ElementsAreArray;

struct ArgumentsCase {
    const char *name;
    std::vector<std::string> argv;  // as the launcher is called, name first
};

void PrintTo(const ArgumentsCase &c, std::ostream *os)
{
    for (const std::string &a : c.argv)
        *os << '"' << a << "\" ";
}

const ArgumentsCase argument_cases[] = {
    {"NoArguments", {"cli"}},
    {"OneWithABlank", {"cli", "a", "b c"}},
    // Only the name was ever subject to stripping; arguments pass unchanged.
    {"DashesAndEmpty", {"cli", "--cli", "", "-", "-s"}},
    // Whatever the name, the interpreter gets its own path as argument 0:
    // Python looks for its library and pyvenv.cfg relative to that name.
    {"NameWithDashes", {"--cli", "x"}},
    {"NameOnlyDashes", {"---"}},
    {"NameWithASlash", {"/home/caller/venv/bin/cli", "x"}},
    {"NameRelative", {"venv/bin/cli"}},
};

class Arguments : public LauncherTest, public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(Arguments, InterpreterGetsItsOwnPathTheScriptAndTheArgumentsInOrder)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::vector<std::string> &argv = GetParam().argv;
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    const Outcome o = run(launcher, argv, {});

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    EXPECT_EQ(o.err, "");
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    std::vector<std::string> expected = {fixture_probe, fixture_script};
    expected.insert(expected.end(), argv.begin() + 1, argv.end());
    EXPECT_THAT(record->argv, ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(Table, Arguments, ::testing::ValuesIn(argument_cases), CaseName());

using ArgumentCount = LauncherTest;

// The new vector is sized by the argument count, not by a fixed limit.
TEST_F(ArgumentCount, ManyArgumentsAllPassThrough)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    std::vector<std::string> argv = {"cli"};
    for (int i = 1; i <= 100000; ++i)
        argv.push_back(std::to_string(i));

    const Outcome o = run(launcher, argv, {});

    ASSERT_EQ(o.exit_status, 0) << o.exit_status << "\n" << o.err;
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.err;
    std::vector<std::string> expected = {fixture_probe, fixture_script};
    expected.insert(expected.end(), argv.begin() + 1, argv.end());
    EXPECT_TRUE(record->argv == expected) << "argument vector differs; " << record->argv.size()
                                          << " arguments arrived";
}

using ProcessState = LauncherTest;

TEST_F(ProcessState, WorkingDirectoryPassesThroughAndTheMaskBecomesPrivate)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    const std::string work = std::string(fixture_dir) + "/work";
    make_dirs(work);

    for (const mode_t caller_mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        RunOptions options;
        options.cwd = work;
        options.umask = caller_mask;
        const Outcome o = run(launcher, {"cli"}, {}, options);

        ASSERT_EQ(o.exit_status, 0) << o.describe();
        const auto record = parse_probe(o.out);
        ASSERT_TRUE(record) << o.describe();
        EXPECT_EQ(record->cwd, work);
        EXPECT_EQ(record->umask, 077u) << "caller's mask " << std::oct << caller_mask;
    }
}

} // namespace
} // namespace launcher_test
