// The environment the script receives: built afresh from the entries the
// launcher sets and the caller's entries of the kept variables whose values
// pass their checks, one of each, and nothing else whatever its name.
//
// These runs start the launcher as the test's own user, not set-user-ID, so
// the dynamic loader passes LD_* entries on to the launcher unfiltered and
// the launcher's own work is what is seen.

#include "support.h"

#include <gmock/gmock.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace launcher_test {
namespace {

using ::testing::UnorderedElementsAreArray;

std::vector<std::string> set_and(const std::vector<std::string> &kept)
{
    std::vector<std::string> expected = set_entries(geteuid());
    expected.insert(expected.end(), kept.begin(), kept.end());
    return expected;
}

// Names of variables that make a program load or run something, or read
// files, of the caller's: what the launcher once renamed or removed, what
// sudo removes and glibc removes for a set-user-ID program, and the names
// that passed all of those and still made the script's programs act for the
// caller. Each is given with a value; none may reach the script.
const char *const dangerous_names[] = {
    // The old cleaning rules.
    "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_", "_RLD_ROOT", "_RLD", "PYTHONPATH", "PYTHONHOME",
    "PYTHONSTARTUP", "PYTHONINSPECT", "PYTHONUSERBASE", "PYTHONWARNINGS", "OPENSSL_CONF",
    "OPENSSL_MODULES", "BASH_ENV", "BASH_FUNC_ls%%", "IFS", "CDPATH", "ENV", "SHELLOPTS", "BASHOPTS",
    "PS4", "TEMP", "TMP", "PAGER", "MANPAGER", "EDITOR", "VISUAL", "BROWSER", "LESS", "LESSOPEN",
    "LESSCLOSE", "LESSKEYIN", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS",
    "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "NODE_OPTIONS", "NODE_PATH",
    "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_PAGER", "GIT_SSH_COMMAND",
    "GIT_DIR", "SSH_ASKPASS", "SUDO_ASKPASS", "SYSTEMD_PAGER", "SYSTEMD_EDITOR", "SYSTEMD_LESS",
    "PROMPT_COMMAND",
    // What sudo removes.
    "LOCALDOMAIN", "RES_OPTIONS", "HOSTALIASES", "NLSPATH", "PATH_LOCALE", "SHLIB_PATH", "LIBPATH",
    "LDR_PRELOAD", "DYLD_INSERT_LIBRARIES", "KRB5_CONFIG", "KRB5_CONFIG_X", "KRB5_KTNAME", "VAR_ACE",
    "USR_ACE", "DLC_ACE", "TERMINFO", "TERMINFO_DIRS", "TERMPATH", "TERMCAP", "GLOBIGNORE",
    "JAVA_TOOL_OPTIONS", "PERLIO_DEBUG", "PERLLIB", "PERL5LIB", "PERL5OPT", "PERL5DB", "FPATH",
    "NULLCMD", "READNULLCMD", "ZDOTDIR", "TMPPREFIX", "RUBYLIB", "RUBYOPT",
    // What glibc removes for a set-user-ID program (but LD_SHOW_AUXV: the
    // loader acts on it for the launcher itself, unprivileged here, and
    // prints before the record).
    "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "LD_AUDIT", "LD_BIND_NOW", "LD_DEBUG",
    "LD_DEBUG_OUTPUT", "LD_DYNAMIC_WEAK", "LD_HWCAP_MASK", "LD_ORIGIN_PATH", "LD_PROFILE",
    "LD_USE_LOAD_BIAS", "LOCPATH", "MALLOC_TRACE", "MALLOC_CHECK_",
    "MALLOC_ARENA_MAX", "NIS_PATH", "RESOLV_HOST_CONF", "TMPDIR", "TZDIR",
    // What passed all of those.
    "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "CURL_HOME", "WGETRC", "SYSTEM_WGETRC",
    "APT_CONFIG", "SELECTED_EDITOR", "DPKG_PAGER", "MANOPT", "GNUPGHOME", "INPUTRC", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "CURL_CA_BUNDLE", "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
    "no_proxy", "SSLKEYLOGFILE", "KRB5_TRACE", "KRB5CCNAME", "SSH_AUTH_SOCK", "DISPLAY",
    "XAUTHORITY", "MANPATH", "PS1",
};

using Environment = LauncherTest;

// One large environment: every dangerous name (with a path and with a
// shell function for its value), the caller's own entries of the variables
// the launcher sets, thousands of unknown names, lower-case and near-miss
// names of kept variables, entries without '=', kept variables given more
// than once with the first value refused or accepted, and a good entry of
// each kept variable, before and after all the rest. The script sees the
// set entries and the first acceptable entry of each kept variable, and
// nothing more.
TEST_F(Environment, HoldsExactlyTheSetEntriesAndTheFirstAcceptableOfEachKeptVariable)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);
    std::vector<std::string> env = {
        // Refused first, accepted next: the accepted one is kept.
        "TERM=../x", "TERM=xterm-256color", "COLUMNS=80000", "COLUMNS=132", "TZ=/etc/passwd",
        "TZ=Europe/Berlin",
        // Accepted first: a later one is not kept as well.
        "LANG=C.UTF-8", "LANG=de_DE.UTF-8", "TERM=vt100",
        // The variables the launcher sets, as the caller set them.
        "PATH=/x", "HOME=/home/caller", "SHELL=/tmp/sh", "USER=caller", "LOGNAME=caller",
        "PYTHONNOUSERSITE=", "LESSSECURE=0", "SYSTEMD_PAGERSECURE=0", "PATH=/y", "HOME=/z"};
    for (const char *name : dangerous_names) {
        env.push_back(std::string(name) + "=/nonexistent/x");
        env.push_back(std::string(name) + "=() { id; }");
    }
    for (int i = 0; i < 3000; ++i)
        env.push_back("BRIMVEX_UNKNOWN_" + std::to_string(i) + "=x");
    for (const char *entry : {
             // Lower case.
             "term=xterm", "lang=C", "lc_all=C", "tz=UTC", "columns=80", "no_color=1", "path=/x",
             "home=/x",
             // Near misses of the kept names.
             "TERMX=xterm", "TERM_PROGRAM=x", "COLORTERMS=x", "LANGX=C", "LC_=C", "LC_FOO=C",
             "LC_TERMINAL=iTerm2", "LC_ALLX=C", "XLC_ALL=C", "TZ_=UTC", "TZDATA=x", "NO_COLORS=1",
             "COLUMNS_=80", "LINESX=24", " TERM=xterm", "TERM =xterm", "=xterm", "",
             // No '='.
             "TERM", "LANG", "LC_ALL", "COLUMNS", "BRIMVEX_NO_VALUE"})
        env.push_back(entry);
    const std::vector<std::string> kept_last = {
        "COLORTERM=truecolor", "NO_COLOR=1", "LINES=50", "LANGUAGE=de:en", "LINGUAS=de fr",
        "LC_ALL=C.UTF-8", "LC_CTYPE=C.UTF-8", "LC_NUMERIC=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8",
        "LC_COLLATE=C", "LC_MONETARY=de_DE.UTF-8", "LC_MESSAGES=C", "LC_PAPER=de_DE.UTF-8",
        "LC_NAME=C", "LC_ADDRESS=C", "LC_TELEPHONE=C", "LC_MEASUREMENT=C", "LC_IDENTIFICATION=C"};
    env.insert(env.end(), kept_last.begin(), kept_last.end());
    // Given again after the kept ones: not kept a second time.
    env.insert(env.end(), {"LINES=60", "LC_ALL=C", "NO_COLOR=", "TERM=dumb"});
    std::vector<std::string> kept = {"TERM=xterm-256color", "COLUMNS=132", "TZ=Europe/Berlin",
                                     "LANG=C.UTF-8"};
    kept.insert(kept.end(), kept_last.begin(), kept_last.end());

    const Outcome o = run(launcher, {"cli"}, env);

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    EXPECT_THAT(record->env, UnorderedElementsAreArray(set_and(kept)));
}

TEST_F(Environment, EmptyEnvironmentGetsTheSetEntries)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    const Outcome o = run(launcher, {"cli"}, {});

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    EXPECT_THAT(record->env, UnorderedElementsAreArray(set_entries(geteuid())));
}

// The values a kept variable may have: locale, language and terminal names
// without a '/' or a '%' (a path makes gettext or a terminal library read
// the caller's files, a '%' is a format), time zones that stay inside the
// time zone directory, and terminal sizes of 1 to 4 digits.
struct ValueCase {
    const char *name;
    std::string entry;
    bool kept;
};

void PrintTo(const ValueCase &c, std::ostream *os)
{
    *os << c.name;
}

// Time zones at the longest length allowed and one byte over it.
const std::string longest_tz = "TZ=" + std::string(PATH_MAX - 1, 'A');
const std::string too_long_tz = "TZ=" + std::string(PATH_MAX, 'A');

const ValueCase value_cases[] = {
    {"Term", "TERM=xterm-256color", true},
    {"TermEmpty", "TERM=", true},
    {"TermPath", "TERM=../x", false},
    {"TermAbsolutePath", "TERM=/x", false},
    {"TermFormat", "TERM=%s", false},
    {"Colorterm", "COLORTERM=truecolor", true},
    {"ColortermFormat", "COLORTERM=%s", false},
    {"NoColor", "NO_COLOR=1", true},
    {"NoColorPath", "NO_COLOR=/x", false},
    {"Lang", "LANG=C.UTF-8", true},
    {"LangWithModifier", "LANG=de_DE.UTF-8@euro", true},
    {"LangPath", "LANG=/x", false},
    {"LangFormat", "LANG=%n", false},
    {"Language", "LANGUAGE=de:en", true},
    {"LanguagePath", "LANGUAGE=../x", false},
    {"Linguas", "LINGUAS=de fr", true},
    {"LinguasPath", "LINGUAS=a/b", false},
    {"LcAll", "LC_ALL=C", true},
    {"LcAllPath", "LC_ALL=/x", false},
    {"LcMessages", "LC_MESSAGES=de_DE.UTF-8", true},
    {"LcMessagesFormat", "LC_MESSAGES=x%s", false},
    {"Columns", "COLUMNS=80", true},
    {"ColumnsOneDigit", "COLUMNS=0", true},
    {"ColumnsFourDigits", "COLUMNS=9999", true},
    {"ColumnsFiveDigits", "COLUMNS=10000", false},
    {"ColumnsEmpty", "COLUMNS=", false},
    {"ColumnsNegative", "COLUMNS=-1", false},
    {"ColumnsSigned", "COLUMNS=+80", false},
    {"ColumnsBlankBefore", "COLUMNS= 80", false},
    {"ColumnsBlankAfter", "COLUMNS=80 ", false},
    {"ColumnsLetter", "COLUMNS=8a", false},
    {"ColumnsHex", "COLUMNS=0x50", false},
    {"Lines", "LINES=24", true},
    {"LinesFiveDigits", "LINES=99999", false},
    // Time zones by name, as a rule, or as a path inside the time zone
    // directory...
    {"Tz", "TZ=UTC", true},
    {"TzEmpty", "TZ=", true},
    {"TzName", "TZ=Europe/Berlin", true},
    {"TzColonName", "TZ=:Europe/Berlin", true},
    {"TzRule", "TZ=EST5EDT,M3.2.0/2,M11.1.0", true},
    {"TzPathInside", "TZ=/usr/share/zoneinfo/UTC", true},
    {"TzColonPathInside", "TZ=:/usr/share/zoneinfo/Europe/Berlin", true},
    {"TzDotsInAName", "TZ=..x/y..", true},
    {"TzLongest", longest_tz, true},
    // ... and those that could name a file outside it.
    {"TzPathOutside", "TZ=/etc/passwd", false},
    {"TzColonPathOutside", "TZ=:/etc/localtime", false},
    {"TzZoneinfoItself", "TZ=/usr/share/zoneinfo", false},
    {"TzZoneinfoLonger", "TZ=/usr/share/zoneinfo2/UTC", false},
    {"TzDotDot", "TZ=../../../tmp/x", false},
    {"TzDotDotInside", "TZ=/usr/share/zoneinfo/../../../tmp/x", false},
    {"TzDotDotLast", "TZ=Europe/..", false},
    {"TzBlank", "TZ=Europe/Ber lin", false},
    {"TzControl", "TZ=UTC\x01", false},
    {"TzHighByte", "TZ=Europe/Z\xc3\xbcrich", false},
    {"TzTooLong", too_long_tz, false},
};

class KeptValues : public LauncherTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(KeptValues, ReachTheScriptOnlyWhenTheyPassTheirCheck)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(probe_unreachable());
    const ValueCase &c = GetParam();
    const std::string launcher = install_launcher(LAUNCHER_TO_PROBE);

    const Outcome o = run(launcher, {"cli"}, {c.entry});

    ASSERT_EQ(o.exit_status, 0) << o.describe();
    const auto record = parse_probe(o.out);
    ASSERT_TRUE(record) << o.describe();
    EXPECT_THAT(record->env, UnorderedElementsAreArray(c.kept ? set_and({c.entry}) : set_and({})));
}

INSTANTIATE_TEST_SUITE_P(Table, KeptValues, ::testing::ValuesIn(value_cases), CaseName());

} // namespace
} // namespace launcher_test
