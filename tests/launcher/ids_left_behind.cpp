// Linked into a fixture launcher in front of setreuid and setregid
// (-Wl,--wrap): an identity call that reports success having done only part
// of its work. When BRIMVEX_TEST_ID_LEFT_BEHIND names one of the ids
// (effective-user, saved-user, effective-group, saved-group), the call sets
// the other two as asked and leaves that one at the caller's real id, where
// the script could switch back to it. Without the variable the calls are
// passed on.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int __real_setreuid(uid_t ruid, uid_t euid);
extern "C" int __real_setregid(gid_t rgid, gid_t egid);
extern "C" int __wrap_setreuid(uid_t ruid, uid_t euid);
extern "C" int __wrap_setregid(gid_t rgid, gid_t egid);

namespace {

bool left_behind(const char *id)
{
    const char *const named = std::getenv("BRIMVEX_TEST_ID_LEFT_BEHIND");
    return named != nullptr && std::strcmp(named, id) == 0;
}

} // namespace

extern "C" int __wrap_setreuid(uid_t ruid, uid_t euid)
{
    const bool effective = left_behind("effective-user");
    const bool saved = left_behind("saved-user");
    if (!effective && !saved)
        return __real_setreuid(ruid, euid);
    const uid_t caller = getuid();
    return setresuid(ruid, effective ? caller : euid, saved ? caller : euid);
}

extern "C" int __wrap_setregid(gid_t rgid, gid_t egid)
{
    const bool effective = left_behind("effective-group");
    const bool saved = left_behind("saved-group");
    if (!effective && !saved)
        return __real_setregid(rgid, egid);
    const gid_t caller = getgid();
    return setresgid(rgid, effective ? caller : egid, saved ? caller : egid);
}
