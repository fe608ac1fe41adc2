// The argument vector the interpreter receives, and the process state that
// passes through (working directory) or is set (file-creation mask, signals,
// standard descriptors).

#include "support.h"

#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace launcher_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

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

// The probe's record, written to a file because standard output may be
// closed; the file is removed after reading.
std::optional<ProbeRecord> take_record(const std::string &path)
{
    std::ifstream file(path);
    std::ostringstream content;
    content << file.rdbuf();
    std::filesystem::remove(path);
    return parse_probe(content.str());
}

// "pipe:[1234]" and "pipe:[5678]" are the same kind of descriptor.
std::string kind_of(const std::string &fd)
{
    return fd.substr(0, fd.find('['));
}

struct CallerState {
    const char *name;
    std::vector<int> closed_fds;
};

void PrintTo(const CallerState &c, std::ostream *os)
{
    *os << c.name;
}

const CallerState caller_states[] = {
    {"InputClosed", {0}},
    {"OutputClosed", {1}},
    {"ErrorClosed", {2}},
    {"AllThreeClosed", {0, 1, 2}},
};

class HandedOver : public LauncherTest, public ::testing::WithParamInterface<CallerState> {};

// The caller's ignored and blocked signals do not reach the script, and the
// standard descriptors it closed are open on /dev/null; the others are left
// as they were. The probe started directly with the same state shows what
// the caller handed on.
TEST_P(HandedOver, SignalsAreDefaultAndStandardDescriptorsOpen)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    const std::string record_option = std::string("--probe-record=") + fixture_record;
    RunOptions caller;
    caller.closed_fds = GetParam().closed_fds;
    caller.ignored_signals = {SIGCHLD, SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM, SIGUSR1};
    caller.blocked_signals = {SIGALRM, SIGCHLD, SIGTERM, SIGUSR2};
    const auto is_closed = [&](int fd) {
        return std::find(caller.closed_fds.begin(), caller.closed_fds.end(), fd) != caller.closed_fds.end();
    };

    const Outcome direct = run(fixture_probe, {fixture_probe, record_option}, {}, caller);
    ASSERT_EQ(direct.exit_status, 0) << direct.describe();
    const auto as_handed = take_record(fixture_record);
    ASSERT_TRUE(as_handed) << direct.describe();
    ASSERT_THAT(as_handed->ignored_signals, IsSupersetOf(caller.ignored_signals));
    ASSERT_THAT(as_handed->blocked_signals, IsSupersetOf(caller.blocked_signals));
    for (int fd = 0; fd < 3; ++fd)
        ASSERT_EQ(as_handed->fds[fd] == "closed", is_closed(fd)) << "descriptor " << fd;

    const Outcome through = run(launcher, {"cli", record_option}, {}, caller);

    ASSERT_EQ(through.exit_status, 0) << through.describe();
    const auto record = take_record(fixture_record);
    ASSERT_TRUE(record) << through.describe();
    EXPECT_THAT(record->ignored_signals, IsEmpty());
    EXPECT_THAT(record->blocked_signals, IsEmpty());
    for (int fd = 0; fd < 3; ++fd) {
        if (is_closed(fd))
            EXPECT_EQ(record->fds[fd], "/dev/null") << "descriptor " << fd;
        else
            EXPECT_EQ(kind_of(record->fds[fd]), kind_of(as_handed->fds[fd])) << "descriptor " << fd;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HandedOver, ::testing::ValuesIn(caller_states), CaseName());

} // namespace
} // namespace launcher_test
