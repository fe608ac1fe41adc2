// Routes by which a caller could make the interpreter, or a program the
// script starts, run code of the caller's choosing. Each case plants a
// payload that prints PAYLOAD-RAN, shows that it does run under a plain
// /usr/bin/python3 started the way a launcher without the block would start
// it, and then that it does not run through the launcher, while the script
// itself does (it prints SCRIPT-RAN).

#include "support.h"

#include <gmock/gmock.h>
#include <unistd.h>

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
};

struct PayloadCase {
    const char *name;
    Planted (*plant)();
    bool loads_target_module = false;  // the payload is PAYLOAD_MODULE, built for the target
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
    return {{"cli"}, env, {python, fixture_script}, env, "", ""};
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
         return Planted{{"cli"}, env, {python, fixture_script}, env, "",
                        "import hashlib\nhashlib.sha256(b'').hexdigest()\n"};
     },
     true},
    // A non-interactive bash runs the file BASH_ENV names.
    {"BashEnvOfAShellTheScriptStarts",
     [] {
         write_file(dir + "/bash-env.sh", "echo PAYLOAD-RAN bash-env\n", 0644);
         const std::vector<std::string> env = {"BASH_ENV=" + dir + "/bash-env.sh"};
         return Planted{{"cli"}, env, {python, fixture_script}, env, "",
                        "import subprocess\nsubprocess.run(['/bin/bash', '-c', 'true'])\n"};
     }},
    // bash imports exported functions, which can stand in for commands.
    {"BashFunctionOfAShellTheScriptStarts",
     [] {
         const std::vector<std::string> env = {
             "BASH_FUNC_brimvex_fixture_cmd%%=() {  echo PAYLOAD-RAN bash-func\n}"};
         return Planted{{"cli"}, env, {python, fixture_script}, env, "",
                        "import subprocess\nsubprocess.run(['/bin/bash', '-c', 'brimvex_fixture_cmd'])\n"};
     }},
};

class Payload : public LauncherTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(Payload, RunsUnderPlainPythonButNotThroughTheLauncher)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    if (GetParam().loads_target_module)
        LAUNCHER_SKIP_IF(target_module_unloadable());
    if (access(python, X_OK) != 0)
        GTEST_SKIP() << python << " is not installed";
    const std::string launcher = install_launcher(LAUNCHER_TO_PYTHON);
    const Planted p = GetParam().plant();
    write_file(fixture_script, p.script + "print('SCRIPT-RAN')\n", 0644);
    RunOptions options;
    options.cwd = p.cwd;

    const Outcome plain = run(python, p.plain_argv, p.plain_env, options);
    ASSERT_THAT(plain.out, HasSubstr("PAYLOAD-RAN"))
        << "the planted payload does not run even without the launcher:\n" << plain.describe();
    ASSERT_THAT(plain.out, HasSubstr("SCRIPT-RAN")) << plain.describe();

    const Outcome through = run(launcher, p.launcher_argv, p.launcher_env, options);
    EXPECT_EQ(through.exit_status, 0) << through.describe();
    EXPECT_THAT(through.out, HasSubstr("SCRIPT-RAN")) << through.describe();
    EXPECT_THAT(through.out, Not(HasSubstr("PAYLOAD-RAN"))) << through.describe();
    EXPECT_THAT(through.err, Not(HasSubstr("PAYLOAD-RAN"))) << through.describe();
}

INSTANTIATE_TEST_SUITE_P(Routes, Payload, ::testing::ValuesIn(payload_cases), CaseName());

} // namespace
} // namespace launcher_test
