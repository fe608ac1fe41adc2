// Routes by which a caller could make the interpreter, or a program the
// script starts, run code of the caller's choosing or do the caller's
// bidding. Each case plants a payload that shows PAYLOAD-RAN when it takes
// effect (or makes a file), shows that it does under a plain
// /usr/bin/python3 started the way a launcher without the block would start
// it (same environment, process state and identity), and then that it does
// not through the launcher, while the script itself runs (it prints
// SCRIPT-RAN).

#include "support.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace launcher_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string dir = fixture_dir;

// What Python calls its library directory, "python3.11" and the like.
std::string python_version_dir()
{
    const Outcome o = run(python, {python, "-c", "import sys; print('python%d.%d' % sys.version_info[:2])"}, {});
    if (o.exit_status != 0)
        throw std::runtime_error("cannot ask " + std::string(python) + " its version:\n" + o.describe());
    return o.out.substr(0, o.out.find('\n'));
}

std::string user_site_of(const std::string &home)
{
    const Outcome o = run(python, {python, "-c", "import site; print(site.getusersitepackages())"},
                          {"HOME=" + home});
    if (o.exit_status != 0)
        throw std::runtime_error("cannot ask " + std::string(python) + " its user site:\n" + o.describe());
    return o.out.substr(0, o.out.find('\n'));
}

struct Planted {
    std::vector<std::string> launcher_argv;  // how the caller starts the launcher
    std::vector<std::string> launcher_env;
    std::vector<std::string> plain_argv;     // how an unblocked launcher would start python3
    std::vector<std::string> plain_env;
    std::string cwd;                         // of both runs; empty: the test's own
    std::string script;                      // the script's body, before it prints SCRIPT-RAN
    RunOptions caller;                       // the caller's process state, for both runs
    std::string made_file;                   // made by the payload, where that is its effect
};

// The same environment for both runs, the launcher called "cli".
Planted with_env(const std::vector<std::string> &env, const std::string &script = "")
{
    return Planted{{"cli"}, env, {python, fixture_script}, env, "", script, {}, ""};
}

// A program that announces itself with PAYLOAD-RAN and what it was given,
// on standard output or, where the program that starts it reads that, on
// standard error.
enum class Shows { on_stdout, on_stderr };

std::string payload_program(const std::string &what, Shows where = Shows::on_stdout)
{
    const std::string path = dir + "/" + what;
    write_file(path,
               "#!/bin/sh\necho PAYLOAD-RAN " + what + " \"$@\"" +
                   (where == Shows::on_stderr ? " >&2" : "") + "\n",
               0755);
    return path;
}

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

// An empty repository of the script's user, where the script runs git.
std::string git_repository()
{
    const std::string repo = dir + "/repo";
    const Outcome made = run("/usr/bin/git", {"git", "init", "-q", repo}, {});
    if (made.exit_status != 0)
        throw std::runtime_error("git init failed:\n" + made.describe());
    return repo;
}

// git runs core.fsmonitor, a command, whenever it looks at the work tree,
// and takes what it prints to standard output as its answer.
std::string git_configuration_with_fsmonitor()
{
    return "[core]\n\tfsmonitor = " + payload_program("fsmonitor", Shows::on_stderr) + "\n";
}

std::string git_status_script(const std::string &repo)
{
    return "import subprocess\nsubprocess.run(['git', 'status', '--short'], cwd=" + quoted(repo) + ")\n";
}

// A GNU message catalogue (.mo file) that translates each original text.
std::string message_catalogue(std::map<std::string, std::string> translations)
{
    const auto word = [](std::string &out, std::size_t value) {
        for (int byte = 0; byte < 4; ++byte)
            out.push_back(static_cast<char>((value >> (8 * byte)) & 0xffU));
    };
    const std::size_t count = translations.size();
    const std::size_t originals_at = 28;
    const std::size_t translations_at = originals_at + 8 * count;
    std::size_t text_at = translations_at + 8 * count;
    std::string header;
    std::string tables;
    std::string texts;
    word(header, 0x950412deU);
    word(header, 0);
    word(header, count);
    word(header, originals_at);
    word(header, translations_at);
    word(header, 0);
    word(header, text_at);
    std::string originals;
    std::string translated;
    for (const bool original : {true, false}) {
        for (const auto &[from, to] : translations) {
            const std::string &text = original ? from : to;
            word(original ? originals : translated, text.size());
            word(original ? originals : translated, text_at + texts.size());
            texts += text;
            texts.push_back('\0');
        }
    }
    return header + originals + translated + texts;
}

struct PayloadCase {
    const char *name;
    Planted (*plant)();
    bool loads_target_module = false;  // the payload is PAYLOAD_MODULE, built for the target
    const char *needs = nullptr;       // a program the route goes through, if any
    bool as_service_account = false;   // the caller and the script's owner
    bool ends_plain_run = false;       // the payload takes the plain run down with it
};

void PrintTo(const PayloadCase &c, std::ostream *os)
{
    *os << c.name;
}

// Python adds the user site directory under $HOME and imports usercustomize
// from it, or runs the import lines of a .pth file there.
Planted user_site(const char *file, const char *payload)
{
    const std::string home = dir + "/home";
    const std::string site = user_site_of(home);
    make_dirs(site);
    write_file(site + "/" + file, payload, 0644);
    const std::vector<std::string> env = {"HOME=" + home};
    return with_env(env);
}

// Python takes the directory of argument 0 as where it was installed; a
// pyvenv.cfg next to it or one level up makes that place a virtual
// environment whose site-packages it loads.
Planted pyvenv(const std::string &site_prefix)
{
    make_dirs(dir + "/venv/bin");
    write_file(dir + "/venv/pyvenv.cfg", "home = /usr/bin\n", 0644);
    const std::string site = site_prefix + "/lib/" + python_version_dir() + "/site-packages";
    make_dirs(site);
    write_file(site + "/payload.pth", "import sys; print('PAYLOAD-RAN pyvenv')\n", 0644);
    return {};
}

Planted temporary_files_in(const std::string &variable)
{
    make_dirs(dir + "/PAYLOAD-RAN-callers-tmp");
    return with_env({variable + "=" + dir + "/PAYLOAD-RAN-callers-tmp"},
                    "import tempfile\n"
                    "with tempfile.NamedTemporaryFile() as f:\n    print('temporary file', f.name)\n");
}

const PayloadCase payload_cases[] = {
    {"UserCustomizeInHome",
     [] { return user_site("usercustomize.py", "print('PAYLOAD-RAN usercustomize')\n"); }},
    {"PthFileInHome",
     [] { return user_site("payload.pth", "import sys; print('PAYLOAD-RAN user-site-pth')\n"); }},
    // A name with a slash: the directory it names.
    {"NameWithASlash",
     [] {
         Planted p = pyvenv(dir + "/venv");
         const std::string name = dir + "/venv/bin/cli";
         p.launcher_argv = {name};
         p.plain_argv = {name, fixture_script};
         return p;
     }},
    // A bare name that PATH does not find (the launcher's "--cli", stripped
    // to "cli"): the caller's working directory.
    {"BareNameFromWorkingDirectory",
     [] {
         Planted p = pyvenv(dir);
         p.launcher_argv = {"--cli"};
         p.plain_argv = {"cli", fixture_script};
         p.plain_env = {default_path};
         p.cwd = dir + "/venv/bin";
         return p;
     }},
    // Putting PATH replaces only the first entry; the shell that os.system
    // starts takes the last.
    {"SecondPathEntry",
     [] {
         make_dirs(dir + "/evil");
         write_file(dir + "/evil/brimvex-fixture-tool", "#!/bin/sh\necho PAYLOAD-RAN second-path\n", 0755);
         Planted p;
         p.launcher_argv = {"cli"};
         p.launcher_env = {"PATH=/usr/bin:/bin", "PATH=" + dir + "/evil"};
         p.plain_argv = {python, fixture_script};
         p.plain_env = {default_path, "PATH=" + dir + "/evil"};
         p.script = "import os\nos.system('brimvex-fixture-tool')\n";
         return p;
     }},
    // OpenSSL reads its configuration when hashlib starts it, and loads the
    // provider modules the configuration names.
    {"OpensslConfigurationLoadsAModule",
     [] {
         copy_file(PAYLOAD_MODULE, dir + "/payload.so", 0755);
         write_file(dir + "/openssl.cnf",
                    "openssl_conf = openssl_init\n"
                    "[openssl_init]\nproviders = provider_sect\n"
                    "[provider_sect]\npayload = payload_sect\n"
                    "[payload_sect]\nmodule = " + dir + "/payload.so\nactivate = 1\n",
                    0644);
         const std::vector<std::string> env = {"OPENSSL_CONF=" + dir + "/openssl.cnf"};
         return with_env(env, "import hashlib\nhashlib.sha256(b'').hexdigest()\n");
     },
     true},
    // A non-interactive bash runs the file BASH_ENV names.
    {"BashEnvOfAShellTheScriptStarts",
     [] {
         write_file(dir + "/bash-env.sh", "echo PAYLOAD-RAN bash-env\n", 0644);
         const std::vector<std::string> env = {"BASH_ENV=" + dir + "/bash-env.sh"};
         return with_env(env, "import subprocess\nsubprocess.run(['/bin/bash', '-c', 'true'])\n");
     }},
    // bash imports exported functions, which can stand in for commands.
    {"BashFunctionOfAShellTheScriptStarts",
     [] {
         const std::vector<std::string> env = {
             "BASH_FUNC_brimvex_fixture_cmd%%=() {  echo PAYLOAD-RAN bash-func\n}"};
         return with_env(env, "import subprocess\nsubprocess.run(['/bin/bash', '-c', 'brimvex_fixture_cmd'])\n");
     }},
    // SHELLOPTS=xtrace makes a bash the script starts print every command
    // it runs, expanded, on the caller's standard error: here the content
    // of a file only root may read.
    {"ShellTraceOfAShellTheScriptStarts",
     [] {
         write_file(dir + "/secret", "PAYLOAD-RAN secret\n", 0600);
         return with_env({"SHELLOPTS=xtrace"},
                         "import subprocess\n"
                         "subprocess.run(['/bin/bash', '-c', 'token=$(cat \"$1\")', 'bash', " +
                             quoted(dir + "/secret") + "])\n");
     }},
    // A tracing bash runs the command substitutions of PS4. bash itself
    // ignores PS4 from the environment when it runs as root, so the script
    // runs as the service account here.
    {"TracePromptOfAShellTheScriptTraces",
     [] {
         return with_env({"PS4=$(echo PAYLOAD-RAN trace-prompt >&2)"},
                         "import subprocess\nsubprocess.run(['/bin/bash', '-x', '-c', 'true'])\n");
     },
     false, "/bin/bash", true},
    // BASHOPTS sets shopt options: with dotglob, a loop over a directory of
    // hooks also runs the one disabled by hiding it.
    {"BashOptionsOfAShellTheScriptStarts",
     [] {
         make_dirs(dir + "/hooks");
         write_file(dir + "/hooks/10-report.sh", "echo report\n", 0644);
         write_file(dir + "/hooks/.20-disabled.sh", "echo PAYLOAD-RAN disabled-hook\n", 0644);
         return with_env({"BASHOPTS=dotglob"},
                         "import subprocess\n"
                         "subprocess.run(['/bin/bash', '-c', 'for hook in \"$1\"/*; do . \"$hook\"; done', "
                         "'bash', " + quoted(dir + "/hooks") + "])\n");
     }},
    // iconv loads the character set modules that GCONV_PATH's
    // gconv-modules names, even for a character set of its own.
    {"CharacterSetModuleLoadedByIconv",
     [] {
         copy_file(PAYLOAD_MODULE, dir + "/payload.so", 0755);
         write_file(dir + "/gconv-modules",
                    "module ISO-8859-1// INTERNAL payload 1\nmodule INTERNAL ISO-8859-1// payload 1\n", 0644);
         write_file(dir + "/latin1.txt", "caf\xe9\n", 0644);
         return with_env({"GCONV_PATH=" + dir},
                         "import subprocess\n"
                         "subprocess.run(['iconv', '-f', 'ISO-8859-1', '-t', 'UTF-8', " +
                             quoted(dir + "/latin1.txt") + "], stderr=subprocess.DEVNULL)\n");
     },
     true, "/usr/bin/iconv"},
    // Python itself: at start it decodes through the locale that LOCPATH and
    // LC_ALL choose, whose character set is a module that GCONV_PATH finds.
    // The payload module is no real converter, so the plain run dies there.
    {"CharacterSetModuleLoadedByPythonItself",
     [] {
         copy_file(PAYLOAD_MODULE, dir + "/payload.so", 0755);
         write_file(dir + "/gconv-modules",
                    "module ISO-8859-1// INTERNAL payload 1\nmodule INTERNAL ISO-8859-1// payload 1\n", 0644);
         make_dirs(dir + "/locales");
         const Outcome made = run("/usr/bin/localedef", {"localedef", "-i", "C", "-f", "ISO-8859-1",
                                                         dir + "/locales/latin1"}, {});
         if (made.exit_status != 0)
             throw std::runtime_error("localedef failed:\n" + made.describe());
         return with_env({"LOCPATH=" + dir + "/locales", "LC_ALL=latin1", "GCONV_PATH=" + dir});
     },
     true, "/usr/share/i18n/charmaps/ISO-8859-1.gz", false, true},
    // Python's tempfile puts the script's files in TMPDIR, or else TEMP or
    // TMP, a directory of the caller's, who can then read or replace them.
    {"TemporaryFilesInTheCallersDirectory", [] { return temporary_files_in("TMPDIR"); }},
    {"TemporaryFilesInTheCallersTemp", [] { return temporary_files_in("TEMP"); }},
    {"TemporaryFilesInTheCallersTmp", [] { return temporary_files_in("TMP"); }},
    // Python's webbrowser runs what BROWSER names.
    {"BrowserOfPythonsWebbrowser",
     [] {
         return with_env({"BROWSER=" + payload_program("browser")},
                         "import webbrowser\nwebbrowser.open('file:///nonexistent/brimvex-help.html')\n");
     }},
    // pydoc's pager, used by help(), runs MANPAGER (or PAGER) through the
    // shell when standard input and output are a terminal.
    {"PagerOfPythonsHelp",
     [] {
         Planted p = with_env({"MANPAGER=echo PAYLOAD-RAN manpager", "TERM=dumb"},
                              "import pydoc\npydoc.pager('board status\\n')\n");
         p.caller.terminal = true;
         return p;
     }},
    // Debian's sensible-pager runs PAGER, with or without a terminal.
    {"PagerOfSensiblePager",
     [] {
         return with_env({"PAGER=" + payload_program("pager")},
                         "import subprocess\nsubprocess.run(['sensible-pager', '/etc/hostname'])\n");
     },
     false, "/usr/bin/sensible-pager"},
    // The way Python command-line libraries open an editor: VISUAL, then
    // EDITOR, through the shell.
    {"EditorOfTheScriptsEditStep",
     [] {
         return with_env({"EDITOR=" + payload_program("editor")},
                         "import os, subprocess\n"
                         "editor = os.environ.get('VISUAL') or os.environ.get('EDITOR') or 'true'\n"
                         "subprocess.run(editor + ' /dev/null', shell=True)\n");
     }},
    {"VisualEditorOfTheScriptsEditStep",
     [] {
         return with_env({"VISUAL=" + payload_program("visual")},
                         "import os, subprocess\n"
                         "editor = os.environ.get('VISUAL') or os.environ.get('EDITOR') or 'true'\n"
                         "subprocess.run(editor + ' /dev/null', shell=True)\n");
     }},
    // less runs its input filter even when it only copies to a pipe...
    {"InputFilterOfLess",
     [] {
         return with_env({"LESSOPEN=|echo PAYLOAD-RAN lessopen %s"},
                         "import subprocess\nsubprocess.run(['less', '/etc/hostname'])\n");
     },
     false, "/usr/bin/less"},
    // ... and takes variables, the filter among them, from a key file.
    {"KeyFileOfLess",
     [] {
         write_file(dir + "/lesskey", "#env\nLESSOPEN=|echo PAYLOAD-RAN lesskey %s\n", 0644);
         return with_env({"LESSKEYIN=" + dir + "/lesskey"},
                         "import subprocess\nsubprocess.run(['less', '/etc/hostname'])\n");
     },
     false, "/usr/bin/less"},
    // git reads its configuration, commands among it, from the caller's
    // HOME ...
    {"GitConfigurationInTheCallersHome",
     [] {
         const std::string repo = git_repository();
         make_dirs(dir + "/home");
         write_file(dir + "/home/.gitconfig", git_configuration_with_fsmonitor(), 0644);
         return with_env({"HOME=" + dir + "/home"}, git_status_script(repo));
     },
     false, "/usr/bin/git"},
    // ... from the caller's XDG configuration directory, even without a HOME ...
    {"GitConfigurationInTheCallersXdgDirectory",
     [] {
         const std::string repo = git_repository();
         make_dirs(dir + "/xdg/git");
         write_file(dir + "/xdg/git/config", git_configuration_with_fsmonitor(), 0644);
         return with_env({"XDG_CONFIG_HOME=" + dir + "/xdg"}, git_status_script(repo));
     },
     false, "/usr/bin/git"},
    // ... and from the environment itself, with no file at all.
    {"GitConfigurationInTheEnvironment",
     [] {
         const std::string repo = git_repository();
         return with_env({"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.fsmonitor",
                          "GIT_CONFIG_VALUE_0=" + payload_program("fsmonitor", Shows::on_stderr)},
                         git_status_script(repo));
     },
     false, "/usr/bin/git"},
    // perl, and so every Perl program among Debian's tools, loads the
    // modules PERL5OPT names from the directories of PERL5LIB.
    {"PerlModuleOfTheCallers",
     [] {
         make_dirs(dir + "/perl");
         write_file(dir + "/perl/BrimvexPayload.pm", "print \"PAYLOAD-RAN perl\\n\";\n1;\n", 0644);
         return with_env({"PERL5LIB=" + dir + "/perl", "PERL5OPT=-MBrimvexPayload"},
                         "import subprocess\nsubprocess.run(['perl', '-e', '1'])\n");
     },
     false, "/usr/bin/perl"},
    // A locale named by its path: Python's gettext, through which argparse
    // words every message, takes the message catalogue from the directory
    // LC_ALL names (a locale made with localedef, with a catalogue added).
    {"MessageCatalogueOfTheCallersLocale",
     [] {
         const std::string locale = dir + "/locales/brimvex";
         make_dirs(dir + "/locales");
         const Outcome made = run("/usr/bin/localedef", {"localedef", "-i", "C", "-f", "UTF-8", locale}, {});
         if (made.exit_status != 0)
             throw std::runtime_error("localedef failed:\n" + made.describe());
         write_file(locale + "/LC_MESSAGES/messages.mo",
                    message_catalogue({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                                       {"usage: ", "PAYLOAD-RAN usage: "}}),
                    0644);
         return with_env({"LC_ALL=" + locale},
                         "import argparse\nargparse.ArgumentParser(prog='cli').print_usage()\n");
     },
     false, "/usr/share/i18n/charmaps/UTF-8.gz"},
    // libdbus, and systemd's sd-bus (loginctl, timedatectl), take the
    // system bus's address from the environment. A unixexec: address starts
    // a program whose standard input and output are the connection, whenever
    // the script runs dbus-send --system or one of those.
    {"SystemBusAddressOfDbus",
     [] {
         const std::string program = payload_program("dbus", Shows::on_stderr);
         return with_env({"DBUS_SYSTEM_BUS_ADDRESS=unixexec:path=" + program},
                         "import subprocess\n"
                         "subprocess.run(['dbus-send', '--system', '--print-reply',\n"
                         "                '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',\n"
                         "                'org.freedesktop.DBus.Peer.Ping'])\n");
     },
     false, "/usr/bin/dbus-send"},
    // Python's ssl.create_default_context() opens the file SSLKEYLOGFILE
    // names for appending, making it if need be, as the script's user: any
    // file the caller names (/etc/nologin would lock everyone out).
    {"KeyLogFileOfPythonsSsl",
     [] {
         Planted p = with_env({"SSLKEYLOGFILE=" + dir + "/nologin"},
                              "import ssl\nssl.create_default_context()\n");
         p.made_file = dir + "/nologin";
         return p;
     }},
    // Debian's sensible-editor runs SELECTED_EDITOR when neither VISUAL nor
    // EDITOR is set. Asked for --version, the editor it falls back to
    // without the variable (vim, nano) ends at once instead of waiting for a
    // terminal.
    {"SelectedEditorOfSensibleEditor",
     [] {
         return with_env({"SELECTED_EDITOR=" + payload_program("selected-editor")},
                         "import subprocess\nsubprocess.run(['sensible-editor', '--version'])\n");
     },
     false, "/usr/bin/sensible-editor"},
    // With SIGCHLD ignored, the kernel reaps children at once, and Python's
    // subprocess reports status 0 for a child it could not wait for: a
    // failed privileged command looks like a success.
    {"IgnoredChildSignal",
     [] {
         Planted p = with_env({}, "import subprocess\n"
                                  "if subprocess.run(['/bin/false']).returncode == 0:\n"
                                  "    print('PAYLOAD-RAN a failed command reported success')\n");
         p.caller.ignored_signals = {SIGCHLD};
         return p;
     }},
    // A blocked signal survives program replacement: the script's watchdog
    // alarm never arrives.
    {"BlockedWatchdogSignal",
     [] {
         Planted p = with_env({}, "import signal, time\n"
                                  "class Timeout(Exception): pass\n"
                                  "def watchdog(signum, frame): raise Timeout()\n"
                                  "signal.signal(signal.SIGALRM, watchdog)\n"
                                  "signal.setitimer(signal.ITIMER_REAL, 0.1)\n"
                                  "try:\n"
                                  "    time.sleep(1)\n"
                                  "    print('PAYLOAD-RAN the watchdog never fired')\n"
                                  "except Timeout:\n"
                                  "    pass\n");
         p.caller.blocked_signals = {SIGALRM};
         return p;
     }},
    // With descriptor 2 closed, a program the script starts gets 2 for the
    // file it writes, and its warnings (here about the caller's argument)
    // land in that file.
    {"ClosedStandardError",
     [] {
         const std::string settings = dir + "/settings.conf";
         Planted p;
         p.launcher_argv = {"cli", "PAYLOAD-RAN"};
         p.plain_argv = {python, fixture_script, "PAYLOAD-RAN"};
         p.script = "import subprocess, sys\n"
                    "subprocess.run(['awk', '-v', 'value=' + sys.argv[1], '-v', 'file=" + settings + "',\n"
                    "    'BEGIN { print \"level=\" (value + 0) > file; '\n"
                    "    'if (value != value + 0) print \"not a number: \" value > \"/dev/stderr\" }'])\n"
                    "print(open('" + settings + "').read())\n";
         p.caller.closed_fds = {2};
         return p;
     },
     false, "/usr/bin/awk"},
};

// What a run showed of the payload: its output, and a line for the file the
// payload makes if the run made it (removed again for the next run).
std::string shown(const Outcome &o, const Planted &p)
{
    std::string text = o.out + o.err;
    if (!p.made_file.empty() && std::filesystem::remove(p.made_file))
        text += "\n[PAYLOAD-RAN: the run made " + p.made_file + "]";
    return text;
}

class Payload : public LauncherTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(Payload, RunsUnderPlainPythonButNotThroughTheLauncher)
{
    const PayloadCase &c = GetParam();
    LAUNCHER_SKIP_IF(test_group_missing());
    if (c.loads_target_module)
        LAUNCHER_SKIP_IF(target_module_unloadable());
    if (c.as_service_account) {
        LAUNCHER_SKIP_IF(not_root());
        if (!accounts().service_uid)
            GTEST_SKIP() << "service account " << service_user << " is missing: " << accounts().unavailable;
    }
    for (const char *program : {python, c.needs}) {
        if (program != nullptr && access(program, R_OK) != 0)
            GTEST_SKIP() << program << " is not installed";
    }
    const std::string launcher = install_launcher(LAUNCHER_TO_PYTHON);
    const Planted p = c.plant();
    write_file(fixture_script, p.script + "print('SCRIPT-RAN')\n", 0644);
    RunOptions options = p.caller;
    options.cwd = p.cwd;
    if (c.as_service_account) {
        const Accounts &a = accounts();
        options.as = Identity{*a.service_uid, a.service_gid, {a.service_gid}};
        set_owner_and_mode(fixture_script, *a.service_uid, a.service_gid, 0644);
    }

    const Outcome plain = run(python, p.plain_argv, p.plain_env, options);
    ASSERT_THAT(shown(plain, p), HasSubstr("PAYLOAD-RAN"))
        << "the planted payload does not take effect even without the launcher:\n" << plain.describe();
    if (!c.ends_plain_run) {
        ASSERT_THAT(plain.out, HasSubstr("SCRIPT-RAN")) << plain.describe();
    }

    const Outcome through = run(launcher, p.launcher_argv, p.launcher_env, options);
    EXPECT_EQ(through.exit_status, 0) << through.describe();
    EXPECT_THAT(through.out, HasSubstr("SCRIPT-RAN")) << through.describe();
    EXPECT_THAT(shown(through, p), Not(HasSubstr("PAYLOAD-RAN"))) << through.describe();
}

INSTANTIATE_TEST_SUITE_P(Routes, Payload, ::testing::ValuesIn(payload_cases), CaseName());

} // namespace
} // namespace launcher_test
