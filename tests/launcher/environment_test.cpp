// The environment the script receives: each entry renamed, replaced or left
// alone in its own place, or removed; PATH, HOME and the switches of
// Python's user site and of the pagers' secure modes set.
//
// These runs start the launcher as the test's own user, not set-user-ID, so
// the dynamic loader passes LD_* entries on to the launcher unfiltered and
// the launcher's own cleaning is what is seen.

#include "support.h"

#include <gmock/gmock.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

namespace launcher_test {
namespace {

using ::testing::ElementsAreArray;

// The entries the launcher sets, in the order it puts them: each replaces
// the caller's entries of its name in place, and is added at the end when
// the caller had none.
std::vector<std::string> with_fixed_entries(std::vector<std::string> env)
{
    const std::string fixed[] = {default_path, "HOME=" + home_directory(geteuid()), no_user_site,
                                 less_secure, pager_secure};
    for (const std::string &entry : fixed) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string &e) { return e.rfind(name, 0) == 0; }))
            env.push_back(entry);
    }
    return env;
}

struct CleaningCase {
    const char *name;
    const char *entry;
    const char *expected;  // what the script sees in the same place; nullptr: nothing
};

void PrintTo(const CleaningCase &c, std::ostream *os)
{
    *os << c.entry;
}

// Stands for HOME= and the home directory of the user the script runs as.
constexpr const char *own_home = "HOME=(the effective user's home)";

// Time zones at the longest length allowed and one byte over it.
const std::string longest_tz = "TZ=" + std::string(PATH_MAX - 1, 'A');
const std::string longest_tz_renamed = "XZ=" + std::string(PATH_MAX - 1, 'A');
const std::string too_long_tz = "TZ=" + std::string(PATH_MAX, 'A');
const std::string too_long_tz_renamed = "XZ=" + std::string(PATH_MAX, 'A');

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
    // The rest of what sudo removes, renamed.
    {"Terminfo", "TERMINFO=/x", "XERMINFO=/x"},
    {"TerminfoDirs", "TERMINFO_DIRS=/x", "XERMINFO_DIRS=/x"},
    {"Termpath", "TERMPATH=/x", "XERMPATH=/x"},
    {"Termcap", "TERMCAP=/x", "XERMCAP=/x"},
    {"Globignore", "GLOBIGNORE=*", "XLOBIGNORE=*"},
    {"JavaToolOptions", "JAVA_TOOL_OPTIONS=-javaagent:/x.jar", "XAVA_TOOL_OPTIONS=-javaagent:/x.jar"},
    {"PerlioDebug", "PERLIO_DEBUG=/x", "XERLIO_DEBUG=/x"},
    {"Perllib", "PERLLIB=/x", "XERLLIB=/x"},
    {"Perl5lib", "PERL5LIB=/x", "XERL5LIB=/x"},
    {"Perl5opt", "PERL5OPT=-Mx", "XERL5OPT=-Mx"},
    {"Perl5db", "PERL5DB=x", "XERL5DB=x"},
    {"Fpath", "FPATH=/x", "XPATH=/x"},
    {"Nullcmd", "NULLCMD=x", "XULLCMD=x"},
    {"Readnullcmd", "READNULLCMD=x", "XEADNULLCMD=x"},
    {"Zdotdir", "ZDOTDIR=/x", "XDOTDIR=/x"},
    {"Tmpprefix", "TMPPREFIX=/x", "XMPPREFIX=/x"},
    {"Rubylib", "RUBYLIB=/x", "XUBYLIB=/x"},
    {"Rubyopt", "RUBYOPT=-rx", "XUBYOPT=-rx"},
    {"Krb5Config", "KRB5_CONFIG=/x", "XRB5_CONFIG=/x"},
    {"Krb5ConfigAnySuffix", "KRB5_CONFIG_X=/x", "XRB5_CONFIG_X=/x"},
    {"Krb5Ktname", "KRB5_KTNAME=/x", "XRB5_KTNAME=/x"},
    {"PathLocale", "PATH_LOCALE=/x", "XATH_LOCALE=/x"},
    // What newer programs run or load.
    {"NodeOptions", "NODE_OPTIONS=--require=/x.js", "XODE_OPTIONS=--require=/x.js"},
    {"NodePath", "NODE_PATH=/x", "XODE_PATH=/x"},
    {"GitConfigCount", "GIT_CONFIG_COUNT=1", "XIT_CONFIG_COUNT=1"},
    {"GitConfigKey", "GIT_CONFIG_KEY_0=core.fsmonitor", "XIT_CONFIG_KEY_0=core.fsmonitor"},
    {"GitPager", "GIT_PAGER=x", "XIT_PAGER=x"},
    {"GitSshCommand", "GIT_SSH_COMMAND=x", "XIT_SSH_COMMAND=x"},
    {"GitAlone", "GIT_", "XIT_"},
    {"SshAskpass", "SSH_ASKPASS=/x", "XSH_ASKPASS=/x"},
    {"SudoAskpass", "SUDO_ASKPASS=/x", "XUDO_ASKPASS=/x"},
    {"SystemdPager", "SYSTEMD_PAGER=x", "XYSTEMD_PAGER=x"},
    {"SystemdEditor", "SYSTEMD_EDITOR=x", "XYSTEMD_EDITOR=x"},
    {"SystemdLess", "SYSTEMD_LESS=x", "XYSTEMD_LESS=x"},
    {"PromptCommand", "PROMPT_COMMAND=x", "XROMPT_COMMAND=x"},
    // Locale and terminal values that hold a '/' or a '%', renamed.
    {"LangPath", "LANG=/x", "XANG=/x"},
    {"LangFormat", "LANG=%n", "XANG=%n"},
    {"LanguagePath", "LANGUAGE=../x", "XANGUAGE=../x"},
    {"LcAllPath", "LC_ALL=/x", "XC_ALL=/x"},
    {"LcMessagesFormat", "LC_MESSAGES=x%s", "XC_MESSAGES=x%s"},
    {"LcAnyPath", "LC_X=/x", "XC_X=/x"},
    {"LinguasPath", "LINGUAS=a/b", "XINGUAS=a/b"},
    {"TermPath", "TERM=../x", "XERM=../x"},
    {"ColortermFormat", "COLORTERM=%s", "XOLORTERM=%s"},
    // Time zones that could name a file outside the time zone directory.
    {"TzPathOutside", "TZ=/etc/passwd", "XZ=/etc/passwd"},
    {"TzColonPathOutside", "TZ=:/etc/localtime", "XZ=:/etc/localtime"},
    {"TzZoneinfoItself", "TZ=/usr/share/zoneinfo", "XZ=/usr/share/zoneinfo"},
    {"TzZoneinfoLonger", "TZ=/usr/share/zoneinfo2/UTC", "XZ=/usr/share/zoneinfo2/UTC"},
    {"TzDotDot", "TZ=../../../tmp/x", "XZ=../../../tmp/x"},
    {"TzDotDotInside", "TZ=/usr/share/zoneinfo/../../../tmp/x", "XZ=/usr/share/zoneinfo/../../../tmp/x"},
    {"TzDotDotLast", "TZ=Europe/..", "XZ=Europe/.."},
    {"TzBlank", "TZ=Europe/Ber lin", "XZ=Europe/Ber lin"},
    {"TzControl", "TZ=UTC\x01", "XZ=UTC\x01"},
    {"TzHighByte", "TZ=Europe/Z\xc3\xbcrich", "XZ=Europe/Z\xc3\xbcrich"},
    {"TzTooLong", too_long_tz.c_str(), too_long_tz_renamed.c_str()},
    // Removed: the XDG base directories, whose names begin with X already,
    // and old-form shell functions under any name not decided above.
    {"XdgConfigHome", "XDG_CONFIG_HOME=/x", nullptr},
    {"XdgConfigDirs", "XDG_CONFIG_DIRS=/x", nullptr},
    {"XdgDataHome", "XDG_DATA_HOME=/x", nullptr},
    {"XdgDataDirs", "XDG_DATA_DIRS=/x", nullptr},
    {"XdgStateHome", "XDG_STATE_HOME=/x", nullptr},
    {"XdgCacheHome", "XDG_CACHE_HOME=/x", nullptr},
    {"XdgRuntimeDir", "XDG_RUNTIME_DIR=/x", nullptr},
    {"XdgConfigHomeFunction", "XDG_CONFIG_HOME=() { x; }", nullptr},
    {"Function", "FOO=() {  id\n}", nullptr},
    {"FunctionNamedWithX", "Xorg=() {  id\n}", nullptr},
    // Renamed, it would become XDG_CONFIG_HOME, a directory relative to the
    // working directory the caller chose.
    {"FunctionThatRenamingMakesXdg", "ADG_CONFIG_HOME=() { x; }", nullptr},
    {"FunctionInLang", "LANG=() { x; }", nullptr},
    // Replaced by the fixed entries.
    {"Ifs", "IFS=abc", "IFS= \t\n"},
    {"IfsEmpty", "IFS=", "IFS= \t\n"},
    {"Cdpath", "CDPATH=/x", "CDPATH=."},
    {"Env", "ENV=/x", "ENV=:"},
    {"Path", "PATH=/x:/y", default_path},
    {"Home", "HOME=/home/x", own_home},
    {"HomeEmpty", "HOME=", own_home},
    {"HomeFunction", "HOME=() { x; }", own_home},
    {"Lesssecure", "LESSSECURE=0", less_secure},
    {"SystemdPagersecure", "SYSTEMD_PAGERSECURE=0", pager_secure},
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
    {"HomeLonger", "HOMEDIR=/x", "HOMEDIR=/x"},
    {"HomeNoValue", "HOME", "HOME"},
    {"XdgOthers", "XDG_SESSION_TYPE=tty", "XDG_SESSION_TYPE=tty"},
    {"XdgLonger", "XDG_CONFIG_HOMES=/x", "XDG_CONFIG_HOMES=/x"},
    {"Xauthority", "XAUTHORITY=/x", "XAUTHORITY=/x"},
    {"TerminfoLonger", "TERMINFOS=/x", "TERMINFOS=/x"},
    {"PathLocaleNotPath", "PATH_LOCALES=/x", "PATH_LOCALES=/x"},
    {"Perl5", "PERL5=1", "PERL5=1"},
    {"Git", "GIT=1", "GIT=1"},
    {"GitWithoutUnderscore", "GITHUB_TOKEN=x", "GITHUB_TOKEN=x"},
    {"LowerGit", "git_dir=/x", "git_dir=/x"},
    {"Krb5Ccname", "KRB5CCNAME=FILE:/x", "KRB5CCNAME=FILE:/x"},
    {"Krb5Other", "KRB5_TRACE=/x", "KRB5_TRACE=/x"},
    {"NodeEnv", "NODE_ENV=production", "NODE_ENV=production"},
    {"SshAuthSock", "SSH_AUTH_SOCK=/x", "SSH_AUTH_SOCK=/x"},
    {"SshAskpassLonger", "SSH_ASKPASS_REQUIRE=force", "SSH_ASKPASS_REQUIRE=force"},
    {"SystemdColors", "SYSTEMD_COLORS=0", "SYSTEMD_COLORS=0"},
    {"LessLikeSystemd", "SYSTEMD_LESSX=1", "SYSTEMD_LESSX=1"},
    {"LesssecureLonger", "LESSSECURE_X=1", "XESSSECURE_X=1"},
    {"FunctionWithoutBlank", "FOO=(){ x; }", "FOO=(){ x; }"},
    {"FunctionNotFirst", "FOO= () { x; }", "FOO= () { x; }"},
    {"FunctionNoValue", "() {", "() {"},
    // Passed on by choice (see docs/launcher.md), and values that pass the
    // checks: locale and terminal names, time zones by name, as a rule, or
    // as a path inside the time zone directory.
    {"Lang", "LANG=C.UTF-8", "LANG=C.UTF-8"},
    {"LangWithModifier", "LANG=de_DE.UTF-8@euro", "LANG=de_DE.UTF-8@euro"},
    {"Language", "LANGUAGE=de:en", "LANGUAGE=de:en"},
    {"LcAll", "LC_ALL=C", "LC_ALL=C"},
    {"LangNoValue", "LANG", "LANG"},
    {"Term", "TERM=xterm-256color", "TERM=xterm-256color"},
    {"Colorterm", "COLORTERM=truecolor", "COLORTERM=truecolor"},
    {"Tz", "TZ=UTC", "TZ=UTC"},
    {"TzEmpty", "TZ=", "TZ="},
    {"TzName", "TZ=Europe/Berlin", "TZ=Europe/Berlin"},
    {"TzColonName", "TZ=:Europe/Berlin", "TZ=:Europe/Berlin"},
    {"TzRule", "TZ=EST5EDT,M3.2.0/2,M11.1.0", "TZ=EST5EDT,M3.2.0/2,M11.1.0"},
    {"TzPathInside", "TZ=/usr/share/zoneinfo/UTC", "TZ=/usr/share/zoneinfo/UTC"},
    {"TzColonPathInside", "TZ=:/usr/share/zoneinfo/Europe/Berlin", "TZ=:/usr/share/zoneinfo/Europe/Berlin"},
    {"TzDotsInAName", "TZ=..x/y..", "TZ=..x/y.."},
    {"TzLongest", longest_tz.c_str(), longest_tz.c_str()},
    {"Tzdata", "TZDATA=/x", "TZDATA=/x"},
    {"SelectedEditor", "SELECTED_EDITOR=x", "SELECTED_EDITOR=x"},
};

class Cleaning : public LauncherTest, public ::testing::WithParamInterface<CleaningCase> {};

// Each entry between two harmless neighbours: the neighbours must stay where
// they are, the entry must come out as the table says in its own place (or
// be gone), and the fixed entries the caller did not have are added at the
// end.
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
    std::vector<std::string> expected = {"A=1"};
    if (c.expected == own_home)
        expected.push_back("HOME=" + home_directory(geteuid()));
    else if (c.expected != nullptr)
        expected.push_back(c.expected);
    expected.push_back("Z=2");
    EXPECT_THAT(record->env, ElementsAreArray(with_fixed_entries(expected)));
}

INSTANTIATE_TEST_SUITE_P(Table, Cleaning, ::testing::ValuesIn(cleaning_cases), CaseName());

using Environment = LauncherTest;

// A whole environment at once: every entry keeps its place, those removed
// leave no gap, and every entry of a fixed variable is replaced, not just
// the first (a shell takes the last one).
TEST_F(Environment, EveryEntryKeepsItsPlaceAndEveryFixedOneIsReplaced)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    const std::string home = "HOME=" + home_directory(geteuid());

    const Outcome o = run(launcher, {"cli"},
                          {"XDG_CONFIG_HOME=/x", "LD_PRELOAD=/nonexistent/x.so", "PATH=/first",
                           "HOME=/home/caller", "LD_LIBRARY_PATH=/tmp", "_RLD_ROOT=/x", "IFS=abc",
                           "SYSTEMD_PAGERSECURE=0", "XDG_DATA_DIRS=/x", "XDG_RUNTIME_DIR=/x",
                           "PYTHONPATH=/tmp", "TERM=dumb", "PATH=/second", "BASH_ENV=/x.sh",
                           "HOME=/home/caller2", "CDPATH=/x", "ENV=/x", "F=() { x; }", "GIT_DIR=/x",
                           "LESSSECURE=0", "SYSTEMD_PAGERSECURE=false", "XDG_CACHE_HOME=/x"});

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    EXPECT_THAT(record->env,
                ElementsAreArray<std::string>(
                    {"XD_PRELOAD=/nonexistent/x.so", default_path, home, "XD_LIBRARY_PATH=/tmp",
                     "XRLD_ROOT=/x", "IFS= \t\n", pager_secure, "XYTHONPATH=/tmp", "TERM=dumb",
                     default_path, "XASH_ENV=/x.sh", home, "CDPATH=.", "ENV=:", "XIT_DIR=/x",
                     less_secure, pager_secure, no_user_site}));
}

TEST_F(Environment, EmptyEnvironmentGetsTheFixedEntries)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    const Outcome o = run(launcher, {"cli"}, {});

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    EXPECT_THAT(record->env,
                ElementsAreArray<std::string>({default_path, "HOME=" + home_directory(geteuid()),
                                               no_user_site, less_secure, pager_secure}));
}

// Nothing but removed entries: the array ends where the first of them was.
TEST_F(Environment, OnlyRemovedEntriesLeaveJustTheFixedOnes)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    const Outcome o = run(launcher, {"cli"}, {"XDG_CONFIG_HOME=/x", "F=() { x; }", "XDG_DATA_HOME=/x"});

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    EXPECT_THAT(record->env,
                ElementsAreArray<std::string>({default_path, "HOME=" + home_directory(geteuid()),
                                               no_user_site, less_secure, pager_secure}));
}

} // namespace
} // namespace launcher_test
