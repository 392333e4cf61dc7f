#!/bin/bash
# Kestrelbay's installer and uninstaller for Linux, for one user, without root.
#
# As the installer it is the head of the archive that build-archive makes: a few lines that say
# where the program's tree starts (archive_*), this script, and the tree appended as a tar
# archive after the script's last line:
#
#   Kestrelbay-<version>-linux-x64.run [/SILENT] [/CLOSEAPPLICATIONS]
#
# Installed as ~/.local/lib/kestrelbay/uninstall, it is the uninstaller:
#
#   ~/.local/lib/kestrelbay/uninstall [/SILENT]
#
#   /SILENT             no question and no output (the log file has it all); after an update
#                       (an installation existed) the new program is started again
#   /CLOSEAPPLICATIONS  a running Kestrelbay of this installation is asked to close (SIGTERM);
#                       without it the installer waits for it to end, and fails if it stays
#
# What it installs:
#   ~/.local/lib/kestrelbay/                 the program, its icon, this uninstaller, and the
#                                            library server's runtime in resources/runtime
#   ~/.local/bin/kestrelbay                  the launcher: starts the installed program (or,
#                                            after an update cut short between its two
#                                            renames, the previous version set aside)
#   $XDG_DATA_HOME/applications/kestrelbay.desktop       the menu entry (with a "Quit
#                                            Kestrelbay" action): runs the launcher
#   $XDG_CONFIG_HOME/autostart/kestrelbay.desktop        when present (the program writes it
#                                            for "launch at login"): made to run the launcher
# The user's data ($XDG_CONFIG_HOME/Kestrelbay or $KESTRELBAY_TRAY_DATA_DIR) is never touched.
#
# An update is atomic: the new version is unpacked beside the installation and swapped in by
# one rename (two where the file system can't swap in one step); the old one goes only once the
# new one is in place. An installer that is killed leaves a version that starts, and the next
# one finishes or undoes what was left. Only one installer or uninstaller runs per installation
# at a time (a lock file beside it, ~/.local/lib/.kestrelbay.lock, which stays after an
# uninstall); another one waits, then gives up without writing anything.
#
# Log: $XDG_STATE_HOME/kestrelbay/installer.log (~/.local/state/kestrelbay/installer.log), kept
# by the uninstaller.
#
# Exit status: 0 done; 1 failed (the installed version, if any, is left as it was, or the new
# one is in place and the log says what is missing); 2 wrong usage; 3 another installer of this
# installation kept running; 4 Kestrelbay kept running.
#
# Settings for tests (environment):
#   KESTRELBAY_INSTALLER_LOCK_WAIT    seconds to wait for another installer (default 120)
#   KESTRELBAY_INSTALLER_CLOSE_WAIT   seconds to wait for a running Kestrelbay to end (default 30)
#   KESTRELBAY_INSTALLER_TEST_STOP_AT a point (locked; and of an install unpacked, closed,
#                                     renamed-aside, swapped): the installer or uninstaller
#                                     logs "stopped at POINT" there and stops itself
#                                     (SIGSTOP), for a test to kill or continue it
#   KESTRELBAY_INSTALLER_TEST_NO_EXCHANGE=1  swap with two renames, as on a file system that
#                                     can't swap in one step
set -uo pipefail
shopt -s nullglob

# Few programs are started on the way to an update's end: each costs a little of the time from
# the program's hand-over to the new version running.
if [[ -n ${archive_payload_offset:-} ]]; then
  mode=install
  archive=${BASH_SOURCE[0]}
elif [[ ${BASH_SOURCE[0]##*/} == uninstall ]]; then
  mode=uninstall
  here=${BASH_SOURCE[0]%/*}
  [[ $here == "${BASH_SOURCE[0]}" ]] && here=.
  here=$(cd "$here" && pwd)
else
  echo "This is the head of Kestrelbay's installer archive: run Kestrelbay-<version>-linux-x64.run" \
    "to install, or ~/.local/lib/kestrelbay/uninstall to uninstall" >&2
  exit 2
fi

silent=0
close_apps=0
for arg in "$@"; do
  case ${arg^^} in
    /SILENT) silent=1 ;;
    /CLOSEAPPLICATIONS) close_apps=1 ;;
    *)
      echo "Kestrelbay ${mode}er: unknown argument '$arg' (known: /SILENT, /CLOSEAPPLICATIONS)" >&2
      exit 2
      ;;
  esac
done

# ---- Places ----

# An XDG base directory into the variable $1: the setting $2 when it is an absolute path, else
# the default $3.
xdg_dir() {
  if [[ $2 == /* ]]; then printf -v "$1" '%s' "$2"; else printf -v "$1" '%s' "$3"; fi
}

home=${HOME:-}
if [[ $home != /* ]]; then
  echo "Kestrelbay ${mode}er: HOME is not set to an absolute path" >&2
  exit 1
fi
home=${home%/}
lib=$home/.local/lib
dest=$lib/kestrelbay                  # the installation
new=$lib/.kestrelbay.new              # a version being unpacked beside it
old=$lib/.kestrelbay.old              # the previous version, between the two renames of a swap
removing=$lib/.kestrelbay.removing    # an installation being removed
lock_file=$lib/.kestrelbay.lock
launcher=$home/.local/bin/kestrelbay
data_home="" config_home="" state_home=""
xdg_dir data_home "${XDG_DATA_HOME:-}" "$home/.local/share"
xdg_dir config_home "${XDG_CONFIG_HOME:-}" "$home/.config"
xdg_dir state_home "${XDG_STATE_HOME:-}" "$home/.local/state"
menu_entry=$data_home/applications/kestrelbay.desktop
autostart_entry=$config_home/autostart/kestrelbay.desktop
log_dir=$state_home/kestrelbay
log_file=$log_dir/installer.log
lock_wait=${KESTRELBAY_INSTALLER_LOCK_WAIT:-120}
close_wait=${KESTRELBAY_INSTALLER_CLOSE_WAIT:-30}
for setting in lock_wait close_wait; do
  if [[ ! ${!setting} =~ ^[0-9]{1,5}$ ]]; then
    echo "Kestrelbay ${mode}er: ${setting} must be a whole number of seconds: '${!setting}'" >&2
    exit 2
  fi
done

# ---- Log ----

[[ -d $log_dir ]] || { mkdir -p "$log_dir" && chmod 0700 "$log_dir"; } 2>/dev/null
# One line per event in the log file (appended in one write), and on standard error unless silent.
log() {
  local line now=${EPOCHREALTIME//[!0-9]/}
  printf -v line '%(%Y-%m-%dT%H:%M:%S)T.%03d%(%z)T [%d] %s\n' "$((now / 1000000))" \
    "$((now / 1000 % 1000))" "$((now / 1000000))" "$$" "$*"
  printf '%s' "$line" >>"$log_file" 2>/dev/null
  ((silent)) || printf '%s\n' "$*" >&2
}

fail() {  # fail STATUS MESSAGE: the message in the log, the status out
  local status=$1
  shift
  log "FAILED: $*"
  exit "$status"
}

# A named point of the work where a test may stop the installer (SIGSTOP), to kill it there or
# to start a second one beside it.
test_stop_point() {
  [[ ${KESTRELBAY_INSTALLER_TEST_STOP_AT:-} == "$1" ]] || return 0
  log "stopped at $1 (KESTRELBAY_INSTALLER_TEST_STOP_AT)"
  kill -STOP "$$"
}

now_ms() {  # into the variable $1
  local t=${EPOCHREALTIME//[!0-9]/}  # microseconds, whatever the locale's decimal point
  printf -v "$1" '%s' "$((t / 1000))"
}

# ---- Files ----

# Writes a file whole or not at all: a temporary file beside it, renamed over it. A file that
# already holds the content (and, for mode 0755, is executable) is left as it is.
write_file() {  # write_file PATH MODE CONTENT
  local path=$1 mode=$2 content=$3 tmp existing=""
  if [[ -f $path ]] && { [[ $mode != 0755 ]] || [[ -x $path ]]; }; then
    IFS= read -r -d '' existing <"$path" 2>/dev/null
    [[ $existing == "$content" ]] && return 0
  fi
  [[ -d ${path%/*} ]] || mkdir -p "${path%/*}" || return 1
  tmp=$(mktemp "$path.XXXXXX") || return 1
  if printf '%s' "$content" >"$tmp" && chmod "$mode" "$tmp" && mv -f "$tmp" "$path"; then
    return 0
  fi
  rm -f "$tmp"
  return 1
}

# A string value of a desktop entry: \\ for a backslash, \n, \t and \r for those controls.
# Fails on any other control character, which an entry can't hold.
desktop_string() {
  local v=${1//[$'\n\t\r']/}
  [[ $v != *[[:cntrl:]]* ]] || return 1
  v=${1//\\/\\\\}
  v=${v//$'\n'/\\n}
  v=${v//$'\t'/\\t}
  v=${v//$'\r'/\\r}
  printf '%s' "$v"
}

# A path as the value of a desktop entry's Exec key: in double quotes with ", `, $ and \
# escaped and % doubled, then the string escapes applied (as the program writes its autostart
# entry, so an entry it wrote for this path stays byte for byte the same).
desktop_exec() {
  local q=$1
  q=${q//\\/\\\\}
  q=${q//\"/\\\"}
  q=${q//\`/\\\`}
  q=${q//\$/\\\$}
  q=${q//%/%%}
  desktop_string "\"$q\""
}

# A word for the shell, in single quotes.
shell_quote() {
  local q=${1//\'/\'\\\'\'}
  printf "'%s'" "$q"
}

# ---- Running programs of the installation ----

# "PID EXECUTABLE" for every process that runs a file of the installation or of a previous
# version set aside (a program, its library server, the server's guard).
installation_processes() {
  local dir exe
  local entries=(/proc/[0-9]*/exe)
  ((${#entries[@]})) || return 0
  while read -r dir exe; do
    case $exe in
      "$dest"/* | "$old"/*) printf '%s %s\n' "${dir#/proc/}" "$exe" ;;
    esac
  done < <(find "${entries[@]}" -maxdepth 0 -printf '%h %l\n' 2>/dev/null)
}

# Waits 5 ms without starting a program: a read with a time limit on a pipe that never delivers.
nap_fd=""
nap() {
  [[ -n $nap_fd ]] || exec {nap_fd}<> <(:)
  read -r -t 0.005 -u "$nap_fd" _
}

# Ends (with ask=1: SIGTERM to the programs, then to what of the installation outlives them) or
# waits for every process of the installation, for up to close_wait seconds.
close_programs() {
  local ask=$1 deadline now asked_programs=0 asked_rest=0 list pid exe programs rest said=0
  now_ms now
  deadline=$((now + close_wait * 1000))
  while :; do
    list=$(installation_processes)
    if [[ -z $list ]]; then
      ((asked_programs || said)) && log "Kestrelbay has ended"
      return 0
    fi
    programs=()
    rest=()
    while read -r pid exe; do
      case $exe in
        "$dest/kestrelbay" | "$dest/kestrelbay (deleted)" | "$old/kestrelbay" | \
          "$old/kestrelbay (deleted)") programs+=("$pid") ;;
        *) rest+=("$pid") ;;
      esac
    done <<<"$list"
    if ((ask && ${#programs[@]} && !asked_programs)); then
      log "asking Kestrelbay to close (SIGTERM to ${programs[*]})"
      kill -TERM "${programs[@]}" 2>/dev/null
      asked_programs=1
    elif ((ask && !${#programs[@]} && ${#rest[@]} && !asked_rest)); then
      log "ending what Kestrelbay left running (SIGTERM to ${rest[*]})"
      kill -TERM "${rest[@]}" 2>/dev/null
      asked_rest=1
    elif ((!ask && !said)); then
      log "Kestrelbay is running (${programs[*]} ${rest[*]}): waiting up to ${close_wait}s for it to end" \
        "(quit it from its menu)"
      said=1
    fi
    now_ms now
    if ((now >= deadline)); then
      log "still running after ${close_wait}s: $(tr '\n' ';' <<<"$list")"
      return 1
    fi
    nap
  done
}

# Starts the installed program on its own: a new session without a terminal, the environment
# this installer was given (less what the archive added), the home folder as its working
# directory, and none of this installer's open files.
start_program() {
  log "starting $dest/kestrelbay"
  (
    cd "$home" 2>/dev/null || cd / || exit 1
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      ((fd > 2)) && eval "exec $fd>&-"
    done
    exec setsid -f "$dest/kestrelbay" </dev/null >/dev/null 2>&1
  ) || log "could not start $dest/kestrelbay"
}

# ---- One installer at a time ----

# The lock file is never removed (the uninstaller leaves it): an installer that waits on it
# must get the lock that the next one asks for. A lock taken on a file that is no longer the
# one at its path (removed or replaced meanwhile, by hand or by an older uninstaller) keeps
# nobody out, so it is given up and the file now there is locked instead.
take_lock() {
  [[ -d $lib ]] || mkdir -p "$lib" || fail 1 "cannot create $lib"
  command -v flock >/dev/null || fail 1 "flock (util-linux) is needed"
  local now deadline left said=0
  now_ms now
  deadline=$((now + lock_wait * 1000))
  while :; do
    exec {lock_fd}>>"$lock_file" || fail 1 "cannot open the lock file $lock_file"
    if ! flock -n "$lock_fd"; then
      ((said)) || log "waiting up to ${lock_wait}s for another installer of $dest to end"
      said=1
      now_ms now
      left=$(((deadline - now + 999) / 1000))
      if ((left <= 0)) || ! flock -w "$left" "$lock_fd"; then
        fail 3 "another installer of $dest is still running after ${lock_wait}s; nothing was changed"
      fi
    fi
    # -ef compares the open file (through /proc) with the file at the path.
    [[ /proc/$$/fd/$lock_fd -ef $lock_file ]] && break
    log "the lock file $lock_file was removed or replaced while this installer waited: locking it again"
    exec {lock_fd}>&-
  done
  test_stop_point locked
}

# What an installer cut short left, made whole: a swap stopped between its two renames is undone
# (the previous version goes back in place), a half-unpacked version is removed.
recover() {
  if [[ ! -e $dest && -d $old ]]; then
    mv -T "$old" "$dest" || fail 1 "cannot put the previous version back from $old"
    log "put back the previous version that an interrupted update had set aside"
  fi
  if [[ -e $new ]]; then
    rm -rf "$new" || fail 1 "cannot remove $new"
    log "removed an unfinished version left by an interrupted update"
  fi
  if [[ -e $removing ]]; then
    rm -rf "$removing" || fail 1 "cannot remove $removing"
    log "removed what an interrupted uninstall left"
  fi
}

# ---- Install ----

# Puts the unpacked version ($new) in the place of the installation. The previous version, if
# any, is then in the folder named by $set_aside, for the caller to remove.
set_aside=""
swap_in() {
  if [[ ! -e $dest ]]; then
    mv -T "$new" "$dest" || return 1
    sync "$lib" 2>/dev/null
    return 0
  fi
  local status=3
  if [[ ${KESTRELBAY_INSTALLER_TEST_NO_EXCHANGE:-} != 1 ]]; then
    "$new/kb-exchange-dirs" "$new" "$dest" 2>>"$log_file"
    status=$?
  fi
  case $status in
    0)
      set_aside=$new
      test_stop_point swapped
      return 0
      ;;
    1) return 1 ;;
  esac
  # This file system can't swap in one step: the old version is set aside first, and an
  # installer killed between the two renames is undone by the next one (the launcher runs the
  # version set aside meanwhile).
  log "swapping with two renames"
  mv -T "$dest" "$old" || return 1
  test_stop_point renamed-aside
  if ! mv -T "$new" "$dest"; then
    mv -T "$old" "$dest"
    return 1
  fi
  sync "$lib" 2>/dev/null
  set_aside=$old
  test_stop_point swapped
  return 0
}

# The launcher, the menu entry and the autostart entry's Exec line. The entries start the
# launcher, never the program inside the installation: the launcher is outside the folders an
# update swaps, and starts whichever version is whole, also after an update cut short between
# its two renames. Files that are already as they should be are not written again.
write_integration() {
  local program=$dest/kestrelbay ok=0 launcher_text entry exec_value icon
  launcher_text="#!/bin/sh
# Starts Kestrelbay. Written by its installer; ~/.local/lib/kestrelbay/uninstall removes it.
program=$(shell_quote "$program")
if [ ! -x \"\$program\" ] && [ -x $(shell_quote "$old/kestrelbay") ]; then
  # An update was cut short between its two renames: the previous version is whole there.
  program=$(shell_quote "$old/kestrelbay")
fi
exec \"\$program\" \"\$@\"
"
  write_file "$launcher" 0755 "$launcher_text" || { log "cannot write the launcher $launcher"; ok=1; }

  if ! exec_value=$(desktop_exec "$launcher") || ! icon=$(desktop_string "$dest/kestrelbay.png")
  then
    log "cannot write the menu and autostart entries: $home holds a control character"
    return 1
  fi
  entry="[Desktop Entry]
Type=Application
Version=1.0
Name=Kestrelbay
GenericName=Photo and video library
Comment=Runs the Kestrelbay library and opens it in the browser
Exec=$exec_value
Icon=$icon
Terminal=false
Categories=Graphics;Photography;
Actions=quit;

[Desktop Action quit]
Name=Quit Kestrelbay
Exec=$exec_value --quit
"
  write_file "$menu_entry" 0644 "$entry" || { log "cannot write the menu entry $menu_entry"; ok=1; }

  # The autostart entry is the program's own ("launch at login"): only its Exec line changes.
  if [[ -f $autostart_entry ]]; then
    local lines line text="" exec_line found=0 changed=0
    exec_line="Exec=$exec_value"
    mapfile -t lines <"$autostart_entry"
    for line in "${lines[@]}"; do
      if [[ $line == Exec=* ]] && ((!found)); then
        found=1
        [[ $line == "$exec_line" ]] || changed=1
        line=$exec_line
      fi
      text+=$line$'\n'
    done
    ((found)) || { text+=$exec_line$'\n'; changed=1; }
    if ((changed)); then
      if write_file "$autostart_entry" "$(stat -c %a "$autostart_entry")" "$text"; then
        log "the autostart entry now starts $launcher"
      else
        log "cannot update the autostart entry $autostart_entry"
        ok=1
      fi
    fi
  fi
  return $ok
}

# The installer's file by its name, also when it was started through an open descriptor.
archive_name() {
  readlink -f -- "$archive" 2>/dev/null || printf '%s' "$archive"
}

install() {
  local version=$archive_version existed=0 previous="" size
  [[ $version =~ ^[0-9]+(\.[0-9]+)*$ && $archive_payload_offset =~ ^[0-9]+$ &&
    $archive_payload_size =~ ^[0-9]+$ ]] ||
    fail 1 "$(archive_name) is not a whole Kestrelbay installer (its head is damaged)"
  size=$(stat -L -c %s -- "$archive") || fail 1 "cannot read $(archive_name)"
  # 10#: the offset is written with leading zeros, which are not an octal number here.
  if ((size != 10#$archive_payload_offset + archive_payload_size)); then
    fail 1 "$(archive_name) is not a whole Kestrelbay installer ($size bytes, not" \
      "$((10#$archive_payload_offset + archive_payload_size))): download it again"
  fi
  log "Kestrelbay $version installer started ($*) for $dest"
  take_lock
  recover
  if [[ -d $dest ]]; then
    existed=1
    [[ -f $dest/version ]] && previous=$(<"$dest/version")
  fi

  # Unpacked beside the installation (same file system, so that it can be renamed into place)
  # and flushed to disk before it is.
  mkdir -m 0755 "$new" || fail 1 "cannot create $new"
  # The tree starts right after this script: skipped by its length (ASCII, one byte a
  # character), then read by tar from the same open file.
  if ! { read -r -N "$((10#$archive_payload_offset))" _ &&
    tar -xzpf - -C "$new" --no-same-owner; } <"$archive" 2>>"$log_file"; then
    rm -rf "$new"
    fail 1 "cannot unpack the new version from $(archive_name) into $new (the installer is" \
      "damaged or the disk is full: tar says which on the lines above); nothing was changed"
  fi
  sync -f "$new" 2>/dev/null
  log "unpacked Kestrelbay $version beside the installation"
  test_stop_point unpacked

  if ! close_programs "$close_apps"; then
    rm -rf "$new"
    fail 4 "Kestrelbay is still running; nothing was changed"
  fi
  test_stop_point closed
  if [[ -e $old ]]; then
    rm -rf "$old" || fail 1 "cannot remove the previous version left in $old"
  fi
  # An update writes the launcher and the entries before the swap: whatever point it is stopped
  # at, they start a whole version. A first installation writes them once the program is in
  # place, so that they never start nothing.
  local status=0
  if ((existed)); then
    write_integration || status=1
  fi

  if ! swap_in; then
    rm -rf "$new"
    fail 1 "cannot put the new version in place; the installed one is unchanged"
  fi
  if ((existed)); then
    log "replaced Kestrelbay ${previous:-(unknown version)} with $version"
  else
    log "installed Kestrelbay $version"
  fi

  # The program first, after an update: the entries and the removal of the previous version
  # are not in its way.
  ((silent && existed)) && start_program
  if ((!existed)); then
    write_integration || status=1
  fi
  if [[ -n $set_aside ]] && ! rm -rf "$set_aside"; then
    log "could not remove the previous version in $set_aside"
    status=1
  fi
  ((status == 0)) || fail 1 "Kestrelbay $version is installed, but not all of its entries"
  log "done"

  if ((!silent)); then
    echo "Kestrelbay $version is installed in $dest." >&2
    if [[ -t 0 ]]; then
      local answer
      read -r -p "Start Kestrelbay now? [Y/n] " answer
      [[ $answer == [nN]* ]] || start_program
    else
      echo "Start it from the applications menu, or with $launcher." >&2
    fi
  fi
  return 0
}

# ---- Uninstall ----

uninstall() {
  log "Kestrelbay uninstaller started ($*) for $dest"
  if [[ ! $here -ef $dest ]]; then
    fail 1 "this uninstaller belongs to $here, not to the installation of this user ($dest)"
  fi
  if ((!silent)) && [[ -t 0 ]]; then
    local answer
    read -r -p "Remove Kestrelbay from $dest? Your library and settings stay. [y/N] " answer
    [[ $answer == [yY]* ]] || { log "cancelled"; exit 1; }
  fi
  take_lock
  close_programs 1 || fail 4 "Kestrelbay is still running; nothing was removed"
  local path
  for path in "$autostart_entry" "$menu_entry"; do
    if [[ -e $path ]]; then rm -f "$path" || fail 1 "cannot remove $path"; fi
  done
  if [[ -f $launcher ]]; then
    if grep -q "Written by its installer" "$launcher"; then
      rm -f "$launcher" || fail 1 "cannot remove $launcher"
    else
      log "left $launcher in place: it is not the launcher the installer wrote"
    fi
  fi
  if [[ -e $dest ]]; then
    # Set aside in one rename first, so that no half-removed program is left under its name.
    rm -rf "$removing"
    mv -T "$dest" "$removing" || fail 1 "cannot remove $dest"
  fi
  rm -rf "$removing" "$new" "$old" || fail 1 "cannot remove everything of $dest"
  log "Kestrelbay is uninstalled; its data stays"
  ((silent)) || echo "Kestrelbay is uninstalled. Your library and settings stay." >&2
  return 0
}

# The whole script is read before any of it runs: the uninstaller removes its own file.
main() {
  if [[ $mode == uninstall ]]; then uninstall "$@"; else install "$@"; fi
}
main "$@"
exit $?
