#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack, unpacks it into a
# scratch root and checks what a board would get: exactly the programs, their
# manual pages, the changelog, copyright and lintian override files, their
# owners and modes (the launcher set-user-ID root and executable by root
# alone until its postinst hands it to the access group), programs for the
# package's architecture, dependencies that cover what the programs load,
# the maintainer scripts' calls, and that lintian finds no error or warning.
#
#   check_package.sh BUILD_DIR CPACK READELF ACCESS_GROUP
set -uo pipefail

build_dir=$1
cpack=$2
readelf=$3
group=$4

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

scratch=$(mktemp -d /tmp/brimvex-package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# --- build the package -------------------------------------------------------
if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
shopt -s nullglob
debs=("$scratch"/out/*.deb)
if [[ ${#debs[@]} -ne 1 ]]; then
  echo "FAIL: expected one package, got: ${debs[*]:-none}"
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
arch=$(field Architecture)
depends=$(field Depends)
[[ $(field Package) == brimvex-tools ]] || fail "package name is '$(field Package)'"
[[ $(basename "$deb") == "brimvex-tools_$(field Version)_${arch}.deb" ]] ||
  fail "file name $(basename "$deb") does not follow name_version_architecture.deb"

# --- the files, their owners and modes as shipped ----------------------------
# dpkg-deb -c: mode owner/group size date time path
declare -A mode_of owner_of
while read -r mode owner _ _ _ path _; do
  path=${path#./}
  mode_of[$path]=$mode
  owner_of[$path]=$owner
done < <(dpkg-deb -c "$deb")

has_launcher=false
[[ -n ${mode_of[usr/bin/launcher]:-} ]] && has_launcher=true

doc=usr/share/doc/brimvex-tools
expected_files=(usr/bin/flasher usr/share/man/man1/flasher.1.gz "$doc/changelog.gz" "$doc/copyright")
if $has_launcher; then
  expected_files+=(usr/bin/launcher usr/share/man/man8/launcher.8.gz
                   usr/share/lintian/overrides/brimvex-tools)
fi
actual_files=()
for path in "${!mode_of[@]}"; do
  [[ ${mode_of[$path]} == d* ]] || actual_files+=("$path")
done
expected_sorted=$(printf '%s\n' "${expected_files[@]}" | sort)
actual_sorted=$(printf '%s\n' "${actual_files[@]}" | sort)
if [[ $expected_sorted == "$actual_sorted" ]]; then
  pass "files: $(echo $actual_sorted)"
else
  fail "files differ; expected: $(echo $expected_sorted); shipped: $(echo $actual_sorted)"
fi

for path in "${!mode_of[@]}"; do
  [[ ${owner_of[$path]} == root/root ]] || fail "$path is owned by ${owner_of[$path]}"
  mode=${mode_of[$path]}
  # Nothing is writable but by its owner.
  [[ ${mode:5:1} == - && ${mode:8:1} == - ]] || fail "$path is writable by others: $mode"
  if [[ $path != usr/bin/launcher && ($mode == *s* || $mode == *S* || $mode == *t*) ]]; then
    fail "$path has a set-id bit: $mode"
  fi
done
[[ ${mode_of[usr/bin/flasher]:-} == -rwxr-xr-x ]] ||
  fail "flasher is shipped ${mode_of[usr/bin/flasher]:-missing}, not -rwxr-xr-x"
for page in usr/share/man/man1/flasher.1.gz usr/share/man/man8/launcher.8.gz \
            "$doc/changelog.gz" "$doc/copyright" usr/share/lintian/overrides/brimvex-tools; do
  [[ -z ${mode_of[$page]:-} || ${mode_of[$page]} == -rw-r--r-- ]] ||
    fail "$page is shipped ${mode_of[$page]}"
done
if $has_launcher; then
  [[ ${mode_of[usr/bin/launcher]} == -rwsr-x--- ]] ||
    fail "launcher is shipped ${mode_of[usr/bin/launcher]}, not -rwsr-x--- (4750)"
fi

# --- unpacked into a scratch root --------------------------------------------
root=$scratch/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
[[ $(stat -c %a "$root/usr/bin/flasher") == 755 ]] || fail "unpacked flasher is not 0755"
if $has_launcher; then
  # tar keeps the set-user-ID bit only when root unpacks.
  if [[ $(id -u) -eq 0 ]]; then
    [[ $(stat -c %a "$root/usr/bin/launcher") == 4750 ]] ||
      fail "unpacked launcher is $(stat -c %a "$root/usr/bin/launcher"), not 4750"
  else
    echo "note: not root, the unpacked launcher's mode is not checked"
  fi
fi

for page in "$root"/usr/share/man/man*/*.gz; do
  name=$(basename "$page" .gz)
  if ! gzip -t "$page"; then
    fail "$name is not a valid gzip file"
    continue
  fi
  title="${name%.*}"
  section="${name##*.}"
  # sed reads the whole page: with head, zcat writing a page over its 32 KiB
  # buffer would meet a closed pipe (SIGPIPE), which pipefail makes a failure.
  zcat "$page" | sed -n 1p | grep -q "^\.TH ${title^^} $section " || fail "$name has no .TH ${title^^} $section header"
  warnings=$(zcat "$page" | LC_ALL=C groff -man -ww -z 2>&1)
  [[ -z $warnings ]] || fail "$name: groff warns: $warnings"
done

# The changelog's newest entry is this version, so that a new version cannot
# ship without saying what changed.
changelog_version=$(zcat "$root/$doc/changelog.gz" | sed -n '1s/^brimvex-tools (\([^)]*\)).*/\1/p')
[[ $changelog_version == "$(field Version)" ]] ||
  fail "the changelog's newest entry is '${changelog_version}', the package is $(field Version)"

# --- programs for the package's architecture ---------------------------------
case $arch in
  armhf) machine='ARM' ;;
  arm64) machine='AArch64' ;;
  amd64) machine='Advanced Micro Devices X86-64' ;;
  *) fail "unexpected architecture $arch"; machine='?' ;;
esac
for program in "$root"/usr/bin/*; do
  name=$(basename "$program")
  header=$("$readelf" -h "$program")
  grep -q "Machine: *$machine\$" <<<"$header" || fail "$name is not built for $arch: $(grep Machine: <<<"$header")"
  if [[ $arch == armhf ]]; then
    grep -q 'Flags:.*hard-float' <<<"$header" || fail "$name does not use the hard-float ABI"
  fi
  grep -q 'Type: *DYN' <<<"$header" || fail "$name is not a position-independent executable"
  "$readelf" -S "$program" | grep -q '\.symtab' && fail "$name is not stripped"
done

# --- dependencies ------------------------------------------------------------
# Every library a program loads comes from a package named in Depends, and
# the declared minimum of libc6 covers the newest glibc symbol version used.
depends_on() { tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
minimum_of() { tr ',' '\n' <<<"$depends" | sed -n "s/^ *$1 *(>= *\\([^)]*\\)).*/\\1/p"; }
for program in "$root"/usr/bin/*; do
  name=$(basename "$program")
  while read -r library; do
    case $library in
      libc.so.6 | libm.so.6 | ld-linux*.so.* ) package=libc6 ;;
      libgcc_s.so.1) package=libgcc-s1 ;;
      libstdc++.so.6) package=libstdc++6 ;;
      *) package='' ;;
    esac
    if [[ -z $package ]]; then
      fail "$name loads $library, which no known package provides"
    elif ! depends_on "$package"; then
      fail "$name loads $library but Depends ($depends) has no $package"
    fi
  done < <("$readelf" -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  newest=$("$readelf" --dyn-syms -W "$program" | grep -o '@GLIBC_[0-9.]*' | sed 's/@GLIBC_//' | sort -V | tail -1)
  declared=$(minimum_of libc6)
  if [[ -z $declared ]]; then
    fail "Depends ($depends) gives no minimum version of libc6"
  elif [[ -n $newest ]] && ! dpkg --compare-versions "$declared" ge "$newest"; then
    fail "$name uses GLIBC_$newest but Depends asks for libc6 (>= $declared)"
  fi
done
if $has_launcher; then
  depends_on python3 || fail "the launcher starts /usr/bin/python3 but Depends has no python3"
  depends_on adduser || fail "postinst uses addgroup but Depends has no adduser"
else
  depends_on python3 && fail "without the launcher nothing needs python3"
fi
echo "Depends: $depends"

# --- maintainer scripts --------------------------------------------------------
control=$scratch/control
dpkg-deb -e "$deb" "$control"
if ! $has_launcher; then
  for script in preinst postinst prerm postrm; do
    [[ -e $control/$script ]] && fail "$script shipped, but there is no launcher to configure"
  done
else
  for script in postinst postrm; do
    [[ -x $control/$script ]] || fail "$script is missing or not executable"
    sh -n "$control/$script" || fail "$script is not valid sh"
  done

  # The scripts run with recorders in place of the system tools they call,
  # which answer as the case says; what they were asked is then compared.
  run_script() { # script argument group_exists override_exists
    local bin=$scratch/tools log=$scratch/tools.log
    rm -rf "$bin" "$log"
    mkdir -p "$bin"
    for tool in getent addgroup dpkg-statoverride; do
      cat >"$bin/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$log"
case "$tool \$1" in
  "getent group") exit $(($3 ? 0 : 2)) ;;
  "dpkg-statoverride --list") exit $(($4 ? 0 : 1)) ;;
esac
exit 0
EOF
      chmod +x "$bin/$tool"
    done
    PATH="$bin:/usr/bin:/bin" sh "$control/$1" "$2" >/dev/null || echo "exit status $?" >>"$log"
    cat "$log" 2>/dev/null
  }
  expect_calls() { # description expected actual
    if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1: expected [$2], got [$3]"; fi
  }
  launcher=/usr/bin/launcher
  expect_calls "postinst on a system without the group and without an override" \
    "getent group $group
addgroup --quiet --system $group
dpkg-statoverride --list $launcher
dpkg-statoverride --update --add root $group 4750 $launcher" \
    "$(run_script postinst configure 0 0)"
  expect_calls "postinst keeps an existing group and an administrator's override" \
    "getent group $group
dpkg-statoverride --list $launcher" \
    "$(run_script postinst configure 1 1)"
  expect_calls "postinst does nothing outside configure" "" "$(run_script postinst abort-upgrade 0 0)"
  expect_calls "postrm on purge removes the override" \
    "dpkg-statoverride --list $launcher
dpkg-statoverride --remove $launcher" \
    "$(run_script postrm purge 1 1)"
  expect_calls "postrm on remove keeps the override" "" "$(run_script postrm remove 1 1)"
fi

# --- what Debian's own checker says -------------------------------------------
# No error and no warning; an override that no longer matches (the launcher
# renamed, its mode changed) is a warning too (unused-override), or, when
# only its context is stale, the information tag mismatched-override.
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/setup.sh test installs it)"
else
  lintian_log=$scratch/lintian.log
  lintian_status=0
  lintian --display-info --fail-on error,warning "$deb" >"$lintian_log" 2>&1 || lintian_status=$?
  grep -v '^running with root privileges' "$lintian_log" | sed 's/^/lintian: /'
  if [[ $lintian_status -ne 0 ]]; then
    fail "lintian reports an error or a warning (status $lintian_status)"
  elif grep -q 'mismatched-override' "$lintian_log"; then
    fail "a lintian override no longer matches what it answers"
  else
    pass "lintian: no error, no warning"
  fi
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the package is as expected"
