// Which scripts the launcher starts: only one that nobody but root and the
// user it runs as can change, along with every directory on the way to it
// from /, the directories holding symbolic links included. The fixed script
// path (cli.py in the fixture directory) is made a symbolic link into a
// layout where the layout needs one.
//
// Each refused layout is first attacked by another user (nobody), and the
// attack is shown to work on a plain /usr/bin/python3 running the script;
// then the launcher, given the layout as it was before the attack, refuses
// it, names what is wrong and starts nothing.

#include "support.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>

namespace launcher_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string dir = fixture_dir;
const std::string script = fixture_script;
constexpr gid_t nogroup = 65534;  // nobody's group

// The script the launcher is to start; it tells the name it was given.
constexpr const char *script_text = "import argparse, sys\nprint('SCRIPT-RAN', sys.argv[0])\n";

// Moves the script to `target` (under the fixture directory) and puts a
// symbolic link with the text `link` in its place.
void move_script_behind_link(const std::string &target, const std::string &link)
{
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + target).parent_path());
    std::filesystem::rename(script, dir + "/" + target);
    std::filesystem::create_symlink(link, script);
}

void make_dir(const std::string &path, uid_t uid, gid_t gid, mode_t mode)
{
    std::filesystem::create_directories(path);
    set_owner_and_mode(path, uid, gid, mode);
}

// --- layouts that are started ---------------------------------------------

struct TrustedLayout {
    const char *name;
    void (*build)();
};

void PrintTo(const TrustedLayout &c, std::ostream *os)
{
    *os << c.name;
}

const TrustedLayout trusted_layouts[] = {
    // As installed in /usr/bin: mode 0755 in directories of mode 0755.
    {"InstalledLayout", [] { set_owner_and_mode(script, geteuid(), getegid(), 0755); }},
    {"RelativeLinkIntoATrustedTree",
     [] { move_script_behind_link("lib/brimvex/cli.py", "lib/brimvex/cli.py"); }},
    // Like /bin -> usr/bin on a system with a merged /usr.
    {"AbsoluteLinkThroughALinkedDirectory",
     [] {
         move_script_behind_link("usr/bin/cli.py", dir + "/bin/cli.py");
         std::filesystem::create_directory_symlink("usr/bin", dir + "/bin");
     }},
    // ".." after a link is the parent of where the link led.
    // up leads to deep/er, so up/.. is deep, and deep/lib leads back to lib.
    {"LinkWithDotDot",
     [] {
         move_script_behind_link("lib/cli.py", "up/../lib/cli.py");
         make_dirs(dir + "/deep/er");
         std::filesystem::create_directory_symlink("deep/er", dir + "/up");
         std::filesystem::create_directory_symlink("../lib", dir + "/deep/lib");
     }},
    // Group and others may read and search; owners may be root or the user.
    {"ReadOnlyForOthers",
     [] {
         move_script_behind_link("opt/app/cli.py", "opt/app/cli.py");
         set_owner_and_mode(dir + "/opt", 0, nogroup, 0555);
         set_owner_and_mode(dir + "/opt/app/cli.py", geteuid(), nogroup, 0444);
     }},
};

class Trusted : public LauncherTest, public ::testing::WithParamInterface<TrustedLayout> {};

TEST_P(Trusted, ScriptStartsUnderTheNameItWasGiven)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    const std::string launcher = install_launcher(LAUNCHER_TO_PYTHON);
    write_file(script, script_text, 0644);
    GetParam().build();

    const Outcome o = run(launcher, {"cli"}, {});

    EXPECT_EQ(o.exit_status, 0) << o.describe();
    EXPECT_EQ(o.out, "SCRIPT-RAN " + script + "\n") << o.describe();
}

INSTANTIATE_TEST_SUITE_P(Layouts, Trusted, ::testing::ValuesIn(trusted_layouts), CaseName());

// --- layouts that are refused -----------------------------------------------

struct UntrustedLayout {
    const char *name;
    void (*build)();       // as the script's owner leaves it
    const char *attack;    // what nobody does then, a shell command run in the fixture directory
    const char *culprit;   // what the launcher names, under the fixture directory ("" for itself)
    const char *problem;   // and what it says of it
};

void PrintTo(const UntrustedLayout &c, std::ostream *os)
{
    *os << c.name;
}

constexpr const char *writable = "is writable by others than its owner";
constexpr const char *foreign = "is not owned by root or by the user the script runs as";

// Two ways in: replacing the script, and putting a module beside it, which
// Python imports before its own (the script's directory comes first on its
// path) and which the sticky bit does not stop.
constexpr const char *replace_script =
    "printf \"print('PAYLOAD-RAN replaced')\\n\" > new.py && mv -f new.py cli.py";
constexpr const char *plant_module = "printf \"print('PAYLOAD-RAN planted')\\n\" > argparse.py";

const UntrustedLayout untrusted_layouts[] = {
    {"ScriptWritableByOthers", [] { set_owner_and_mode(script, geteuid(), getegid(), 0666); },
     "printf \"print('PAYLOAD-RAN appended')\\n\" >> cli.py", "/cli.py", writable},
    {"ScriptWritableByGroup", [] { set_owner_and_mode(script, geteuid(), nogroup, 0664); },
     "printf \"print('PAYLOAD-RAN appended')\\n\" >> cli.py", "/cli.py", writable},
    {"DirectoryWritableByOthers", [] { set_owner_and_mode(dir, geteuid(), getegid(), 0777); },
     replace_script, "", writable},
    {"StickyDirectoryWritableByOthers", [] { set_owner_and_mode(dir, geteuid(), getegid(), 01777); },
     plant_module, "", writable},
    {"DirectoryWritableByGroup", [] { set_owner_and_mode(dir, geteuid(), nogroup, 0775); },
     plant_module, "", writable},
    {"DirectoryOfAnotherUser",
     [] {
         make_dir(dir + "/app", nobody_uid, nogroup, 0755);
         move_script_behind_link("app/cli.py", "app/cli.py");
     },
     "cd app && printf \"print('PAYLOAD-RAN replaced')\\n\" > new.py && mv -f new.py cli.py", "/app",
     foreign},
    // Higher up: the directory is swapped for one of the attacker's.
    {"AncestorDirectoryWritableByOthers",
     [] {
         make_dir(dir + "/open/app", geteuid(), getegid(), 0755);
         set_owner_and_mode(dir + "/open", geteuid(), getegid(), 0777);
         move_script_behind_link("open/app/cli.py", "open/app/cli.py");
     },
     "cd open && mv app old && mkdir app && printf \"print('PAYLOAD-RAN swapped')\\n\" > app/cli.py",
     "/open", writable},
    // The link leads into a trusted tree, but whoever may write the link's
    // directory can point it elsewhere: the path as resolved looks fine.
    {"LinkInADirectoryWritableByOthers",
     [] {
         move_script_behind_link("lib/cli.py", "links/cli.py");
         make_dir(dir + "/links", geteuid(), getegid(), 0777);
         std::filesystem::create_symlink("../lib/cli.py", dir + "/links/cli.py");
     },
     "cd links && printf \"print('PAYLOAD-RAN relinked')\\n\" > evil.py && ln -sfn evil.py cli.py",
     "/links", writable},
};

class Untrusted : public LauncherTest, public ::testing::WithParamInterface<UntrustedLayout> {
protected:
    // The fixture directory as SetUp left it, with the script and `build`.
    static void lay_out(void (*build)())
    {
        make_fixture_dir();
        write_file(script, script_text, 0644);
        build();
    }
};

TEST_P(Untrusted, AttackWorksOnPlainPythonAndTheLauncherRefusesTheLayout)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(not_root());
    const UntrustedLayout &c = GetParam();
    RunOptions as_nobody;
    as_nobody.as = Identity{nobody_uid, nogroup, {nogroup}};
    as_nobody.cwd = dir;

    lay_out(c.build);
    const Outcome attack = run("/bin/sh", {"sh", "-c", c.attack}, {"PATH=/usr/bin:/bin"}, as_nobody);
    ASSERT_EQ(attack.exit_status, 0) << "the attack itself fails:\n" << attack.describe();
    const Outcome plain = run(python, {python, script}, {});
    ASSERT_THAT(plain.out, HasSubstr("PAYLOAD-RAN"))
        << "the attack does not take effect even without the launcher:\n" << plain.describe();

    lay_out(c.build);
    const std::string launcher = install_launcher(LAUNCHER_TO_PYTHON);
    const Outcome o = run(launcher, {"cli"}, {});

    EXPECT_EQ(o.exit_status, 1) << o.describe();
    const std::string culprit = std::filesystem::canonical(dir).string() + c.culprit;
    EXPECT_EQ(o.err, "cli: " + culprit + " " + c.problem + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("SCRIPT-RAN")));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Untrusted, ::testing::ValuesIn(untrusted_layouts), CaseName());

// The Part's own checks come first and keep their messages: a missing
// script, and one of another owner, in a directory others may write.
using TrustOrder = LauncherTest;

TEST_F(TrustOrder, MissingScriptAndWrongOwnerAreReportedAsBefore)
{
    LAUNCHER_SKIP_IF(test_group_missing());
    LAUNCHER_SKIP_IF(not_root());
    const std::string launcher = install_launcher(LAUNCHER_TO_PYTHON);
    set_owner_and_mode(dir, 0, 0, 0777);

    set_owner_and_mode(script, nobody_uid, nogroup, 0644);
    const Outcome wrong_owner = run(launcher, {"--cli"}, {});
    EXPECT_EQ(wrong_owner.exit_status, 1) << wrong_owner.describe();
    EXPECT_EQ(wrong_owner.err, "--cli: " + script + " has the wrong owner\n" +
                                   "The script should be owned by " + login_name(geteuid()) + ".\n");

    std::filesystem::remove(script);
    const Outcome missing = run(launcher, {"cli"}, {});
    EXPECT_EQ(missing.exit_status, 1) << missing.describe();
    EXPECT_EQ(missing.err, "stat: No such file or directory\n");
}

} // namespace
} // namespace launcher_test
