// The environment the script receives: each entry renamed, replaced or left
// alone in its own place, PATH forced, and the user site switched off.
//
// These runs start the launcher as the test's own user, not set-user-ID, so
// the dynamic loader passes LD_* entries on to the launcher unfiltered and
// the launcher's own cleaning is what is seen.

#include "support.h"

#include <gmock/gmock.h>

namespace launcher_test {
namespace {

using ::testing::ElementsAreArray;

struct CleaningCase {
    const char *name;
    const char *entry;
    const char *expected;  // what the script sees in the same place
};

void PrintTo(const CleaningCase &c, std::ostream *os)
{
    *os << c.entry;
}

const CleaningCase cleaning_cases[] = {
    // Renamed in place: first character turned into X, value kept.
    {"LdPreload", "LD_PRELOAD=/nonexistent/x.so", "XD_PRELOAD=/nonexistent/x.so"},
    {"LdLibraryPath", "LD_LIBRARY_PATH=/tmp", "XD_LIBRARY_PATH=/tmp"},
    {"LdAlone", "LD_", "XD_"},
    {"RldRoot", "_RLD_ROOT=/x", "XRLD_ROOT=/x"},
    {"RldAlone", "_RLD", "XRLD"},
    {"PythonPath", "PYTHONPATH=/tmp", "XYTHONPATH=/tmp"},
    {"PythonHome", "PYTHONHOME=/tmp", "XYTHONHOME=/tmp"},
    {"CallersNoUserSite", "PYTHONNOUSERSITE=", "XYTHONNOUSERSITE="},
    {"OpensslConf", "OPENSSL_CONF=/x.cnf", "XPENSSL_CONF=/x.cnf"},
    {"OpensslModules", "OPENSSL_MODULES=/x", "XPENSSL_MODULES=/x"},
    {"BashEnv", "BASH_ENV=/x.sh", "XASH_ENV=/x.sh"},
    {"BashFunc", "BASH_FUNC_ls%%=() {  id\n}", "XASH_FUNC_ls%%=() {  id\n}"},
    // A shell's options and trace prompt.
    {"Shellopts", "SHELLOPTS=xtrace", "XHELLOPTS=xtrace"},
    {"Bashopts", "BASHOPTS=dotglob", "XASHOPTS=dotglob"},
    {"Ps4", "PS4=$(id)", "XS4=$(id)"},
    // What glibc removes for a set-user-ID program.
    {"GconvPath", "GCONV_PATH=/x", "XCONV_PATH=/x"},
    {"GetconfDir", "GETCONF_DIR=/x", "XETCONF_DIR=/x"},
    {"GlibcTunables", "GLIBC_TUNABLES=glibc.malloc.check=3", "XLIBC_TUNABLES=glibc.malloc.check=3"},
    {"Hostaliases", "HOSTALIASES=/x", "XOSTALIASES=/x"},
    {"Localdomain", "LOCALDOMAIN=x", "XOCALDOMAIN=x"},
    {"Locpath", "LOCPATH=/x", "XOCPATH=/x"},
    {"MallocTrace", "MALLOC_TRACE=/x", "XALLOC_TRACE=/x"},
    {"MallocCheck", "MALLOC_CHECK_=3", "XALLOC_CHECK_=3"},
    {"MallocArenaMax", "MALLOC_ARENA_MAX=1", "XALLOC_ARENA_MAX=1"},
    {"NisPath", "NIS_PATH=/x", "XIS_PATH=/x"},
    {"Nlspath", "NLSPATH=/x", "XLSPATH=/x"},
    {"ResolvHostConf", "RESOLV_HOST_CONF=/x", "XESOLV_HOST_CONF=/x"},
    {"ResOptions", "RES_OPTIONS=debug", "XES_OPTIONS=debug"},
    {"Tmpdir", "TMPDIR=/x", "XMPDIR=/x"},
    {"Tzdir", "TZDIR=/x", "XZDIR=/x"},
    {"Temp", "TEMP=/x", "XEMP=/x"},
    {"Tmp", "TMP=/x", "XMP=/x"},
    // Commands that Python's library and the usual helpers run.
    {"Pager", "PAGER=x", "XAGER=x"},
    {"Manpager", "MANPAGER=x", "XANPAGER=x"},
    {"Editor", "EDITOR=x", "XDITOR=x"},
    {"Visual", "VISUAL=x", "XISUAL=x"},
    {"Browser", "BROWSER=x", "XROWSER=x"},
    {"Less", "LESS=+!x", "XESS=+!x"},
    {"Lessopen", "LESSOPEN=|x %s", "XESSOPEN=|x %s"},
    {"Lesskeyin", "LESSKEYIN=/x", "XESSKEYIN=/x"},
    // Replaced by the fixed entries.
    {"Ifs", "IFS=abc", "IFS= \t\n"},
    {"IfsEmpty", "IFS=", "IFS= \t\n"},
    {"Cdpath", "CDPATH=/x", "CDPATH=."},
    {"Env", "ENV=/x", "ENV=:"},
    {"Path", "PATH=/x:/y", default_path},
    // Near misses: case differs, or the '=' that is part of a prefix is missing.
    {"LowerLd", "ld_preload=x", "ld_preload=x"},
    {"LdWithoutUnderscore", "LD=1", "LD=1"},
    {"LdInside", "MY_LD_PRELOAD=1", "MY_LD_PRELOAD=1"},
    {"IfsLonger", "IFSX=1", "IFSX=1"},
    {"IfsNoValue", "IFS", "IFS"},
    {"CdpathLonger", "CDPATHS=1", "CDPATHS=1"},
    {"EnvLonger", "ENVIRONMENT=1", "ENVIRONMENT=1"},
    {"PathLonger", "PATHS=1", "PATHS=1"},
    {"ManPath", "MANPATH=/x", "MANPATH=/x"},
    {"LowerPath", "path=/x", "path=/x"},
    {"PythoShort", "PYTHO=1", "PYTHO=1"},
    {"OpensslNoUnderscore", "OPENSSL=1", "OPENSSL=1"},
    {"BashItself", "BASH=/bin/bash", "BASH=/bin/bash"},
    {"ShelloptsLonger", "SHELLOPTSX=1", "SHELLOPTSX=1"},
    {"Ps4NoValue", "PS4", "PS4"},
    {"Ps1", "PS1=$ ", "PS1=$ "},
    {"TmpdirLonger", "TMPDIRS=1", "TMPDIRS=1"},
    {"TempLonger", "TEMPLATE=1", "TEMPLATE=1"},
    {"MallocWithoutUnderscore", "MALLOC=1", "MALLOC=1"},
    {"PagerLonger", "PAGERS=1", "PAGERS=1"},
    // Passed on by choice (see docs/launcher.md).
    {"Home", "HOME=/home/x", "HOME=/home/x"},
    {"Tz", "TZ=UTC", "TZ=UTC"},
    {"Lang", "LANG=C.UTF-8", "LANG=C.UTF-8"},
    {"GitPager", "GIT_PAGER=x", "GIT_PAGER=x"},
    {"SelectedEditor", "SELECTED_EDITOR=x", "SELECTED_EDITOR=x"},
};

class Cleaning : public LauncherTest, public ::testing::WithParamInterface<CleaningCase> {};

// Each entry between two harmless neighbours: the neighbours must stay where
// they are, the entry must come out as the table says in its own place, and
// PATH is added at the end when the caller had none, with the user-site
// switch after it.
TEST_P(Cleaning, EntryReachesTheScriptAsTheTableSays)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const CleaningCase &c = GetParam();
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    const Outcome o = run(launcher, {"cli"}, {"A=1", c.entry, "Z=2"});

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    std::vector<std::string> expected = {"A=1", c.expected, "Z=2"};
    if (std::string_view(c.expected).substr(0, 5) != "PATH=")
        expected.push_back(default_path);
    expected.push_back(no_user_site);
    EXPECT_THAT(record->env, ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(Table, Cleaning, ::testing::ValuesIn(cleaning_cases), CaseName());

using Environment = LauncherTest;

// A whole environment at once: every entry keeps its place, and every PATH
// entry is replaced, not just the first (a shell takes the last one).
TEST_F(Environment, EveryEntryKeepsItsPlaceAndEveryPathIsReplaced)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    const Outcome o = run(launcher, {"cli"},
                          {"LD_PRELOAD=/nonexistent/x.so", "PATH=/first", "HOME=/home/caller",
                           "LD_LIBRARY_PATH=/tmp", "_RLD_ROOT=/x", "IFS=abc", "PYTHONPATH=/tmp",
                           "TERM=dumb", "PATH=/second", "BASH_ENV=/x.sh", "CDPATH=/x", "ENV=/x"});

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    EXPECT_THAT(record->env,
                ElementsAreArray<std::string>(
                    {"XD_PRELOAD=/nonexistent/x.so", default_path, "HOME=/home/caller",
                     "XD_LIBRARY_PATH=/tmp", "XRLD_ROOT=/x", "IFS= \t\n", "XYTHONPATH=/tmp",
                     "TERM=dumb", default_path, "XASH_ENV=/x.sh", "CDPATH=.", "ENV=:",
                     no_user_site}));
}

TEST_F(Environment, EmptyEnvironmentGetsPathAndTheUserSiteSwitch)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    const Outcome o = run(launcher, {"cli"}, {});

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    EXPECT_THAT(record->env, ElementsAreArray<std::string>({default_path, no_user_site}));
}

} // namespace
} // namespace launcher_test
