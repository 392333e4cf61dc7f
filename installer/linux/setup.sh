#!/bin/bash
# Kestrelbay's installer and uninstaller for Linux, for one user, without root.
#
# As the installer it is the head of the archive that build-archive makes: a few lines that say
# where the program's tree and its runtime start and the runtime's digest (archive_*), this
# script, and the two appended as gzip-compressed tar archives after the script's last line (an
# update whose runtime is the installed one links that into the new tree, and skips the second):
#
#   Kestrelbay-<version>-linux-x64.run [/SILENT] [/CLOSEAPPLICATIONS]
#
# Installed as ~/.local/lib/kestrelbay/uninstall, it is the uninstaller:
#
#   ~/.local/lib/kestrelbay/uninstall [/SILENT]
#
# The launcher runs it as the watcher of an update's first start when that start is still to come
# or was cut short (see "Probation" below):
#
#   ~/.local/lib/kestrelbay/uninstall /PROBATION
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
# Probation: an update keeps the version it replaced (~/.local/lib/.kestrelbay.previous) until the
# new one has proved that it starts. Before the new version is swapped in, .kestrelbay.probation
# gets two lines, the new version and the previous one; the new program, at its first "running"
# (its server's readiness line), writes its version into .kestrelbay.proved. The installer that
# started it stays, holding the lock, and waits for that proof up to the bound (60 s):
#   - proved: the previous version and the two files go;
#   - the new program ended first, or the bound passed: what is left of the new version is ended
#     (SIGTERM, then SIGKILL), the previous version is swapped back in the same way as an update
#     swaps, the failed tree is removed, the version is appended to .kestrelbay.failed-versions
#     (the program offers it no more), .kestrelbay.restored says "failed version, restored
#     version" (the restored program tells the user once), the probation files go, and the
#     restored program is started.
# A probation cut short (the installer killed, the machine off) is run again by the next start
# from the launcher (through /PROBATION, which watches a new version that still runs, or starts
# it); an update whose program is not started by its installer (an interactive one answered "no")
# leaves its probation to that first start. The next installer finishes a rollback that was cut
# short, and an update over a version still in its probation keeps the older, proven version as
# the one to go back to. The user's data, the launch-at-login entry and desktop-config.json are
# never touched.
#
# Log: $XDG_STATE_HOME/kestrelbay/installer.log (~/.local/state/kestrelbay/installer.log), kept
# by the uninstaller.
#
# Exit status: 0 done; 1 failed (the installed version, if any, is left as it was, or the new
# one is in place and the log says what is missing, or the new one did not start and the
# previous one was put back); 2 wrong usage; 3 another installer of this installation kept
# running; 4 Kestrelbay kept running.
#
# Settings for tests (environment):
#   KESTRELBAY_INSTALLER_LOCK_WAIT    seconds to wait for another installer (default 120)
#   KESTRELBAY_INSTALLER_CLOSE_WAIT   seconds to wait for a running Kestrelbay to end (default 30)
#   KESTRELBAY_INSTALLER_PROBATION    seconds a new version has to prove that it starts (default 60)
#   KESTRELBAY_INSTALLER_TEST_STOP_AT a point (locked; and of an install linked (a reused
#                                     runtime linked into the new version), unpacked, closed,
#                                     renamed-aside, swapped, probation; and of a rollback
#                                     failed-aside, put-back): the installer or uninstaller
#                                     logs "stopped at POINT" there and stops itself
#                                     (SIGSTOP), for a test to kill or continue it. Only in an
#                                     archive built for tests (build-archive
#                                     --test-stop-points); a release's installer ignores it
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
    /PROBATION)
      if [[ $mode != uninstall || $# != 1 ]]; then
        echo "Kestrelbay ${mode}er: /PROBATION is the launcher's: alone, to the installed" \
          "uninstaller" >&2
        exit 2
      fi
      mode=probation
      silent=1
      ;;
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
previous=$lib/.kestrelbay.previous    # the version an update replaced, kept during the probation
failed_tree=$lib/.kestrelbay.failed   # a version that did not start, between the two renames
                                      # that put the previous one back
probation_file=$lib/.kestrelbay.probation  # the new version and the previous one
proved_file=$lib/.kestrelbay.proved        # written by the new program at its first "running"
failed_list=$lib/.kestrelbay.failed-versions
restored_file=$lib/.kestrelbay.restored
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
probation_wait=${KESTRELBAY_INSTALLER_PROBATION:-60}
for setting in lock_wait close_wait probation_wait; do
  if [[ ! ${!setting} =~ ^[0-9]{1,5}$ ]] ||
    [[ $setting == probation_wait && ${!setting} =~ ^0+$ ]]; then
    echo "Kestrelbay ${mode}er: ${setting} must be a whole number of seconds" \
      "(the probation at least 1): '${!setting}'" >&2
    exit 2
  fi
done
probation_wait=$((10#$probation_wait))  # "08" is eight seconds, not a bad octal number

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
  # The launcher's watcher that has started nothing yet still starts the program.
  [[ $mode == probation && -z $started_pid ]] && exec_program
  exit "$status"
}

# A named point of the work where a test may stop the installer (SIGSTOP), to kill it there or
# to start a second one beside it. build-archive --test-stop-points turns them on (in the
# archive and in the uninstaller it installs); otherwise they are off.
test_stop_points=0
test_stop_point() {
  ((test_stop_points)) && [[ ${KESTRELBAY_INSTALLER_TEST_STOP_AT:-} == "$1" ]] || return 0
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
# escaped and % doubled, then the string escapes applied. The program writes its autostart
# entry by the same rule (desktopExecValue in tray/platform_posix/desktop_posix.cpp), so an entry
# it wrote for this path stays byte for byte the same; the program's test of that rule
# (DesktopPosix.DesktopEntryExecQuoting) runs these two functions on their own.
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

# "PID EXECUTABLE" for every process that runs a file of the installation or of a version set
# aside or kept (a program, its library server, the server's guard).
installation_processes() {
  local dir exe
  local entries=(/proc/[0-9]*/exe)
  ((${#entries[@]})) || return 0
  while read -r dir exe; do
    case $exe in
      "$dest"/* | "$old"/* | "$previous"/* | "$failed_tree"/*)
        printf '%s %s\n' "${dir#/proc/}" "$exe" ;;
    esac
  done < <(find "${entries[@]}" -maxdepth 0 -printf '%h %l\n' 2>/dev/null)
}

# True while a program of the installation runs (not its server: the program ends that).
program_running() {
  local pid exe
  while read -r pid exe; do
    [[ $exe == "$dest/kestrelbay" ]] && return 0
  done < <(installation_processes)
  return 1
}

# Waits $1 seconds (default 5 ms) without starting a program: a read with a time limit on a pipe
# that never delivers.
nap_fd=""
nap() {
  [[ -n $nap_fd ]] || exec {nap_fd}<> <(:)
  read -r -t "${1:-0.005}" -u "$nap_fd" _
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
# directory, and none of this installer's open files. Its process id goes into started_pid: the
# child runs setsid in place (it leads no process group, so setsid does not fork) and then the
# program, so that the probation can tell when it ends.
started_pid=""
start_program() {
  log "starting $dest/kestrelbay"
  (
    cd "$home" 2>/dev/null || cd / || exit 1
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      ((fd > 2)) && eval "exec $fd>&-"
    done
    exec setsid "$dest/kestrelbay" </dev/null >/dev/null 2>&1
  ) &
  started_pid=$!
}

# Ends every process of the installation: SIGTERM (the program ends its server), then SIGKILL
# to what is left after 5 seconds; gives up 5 seconds later.
end_installation() {
  local now start list pid exe pids termed=0 killed=0
  now_ms start
  while list=$(installation_processes) && [[ -n $list ]]; do
    pids=()
    while read -r pid exe; do pids+=("$pid"); done <<<"$list"
    now_ms now
    if ((now - start >= 10000)); then
      log "still running after SIGKILL: $(tr '\n' ';' <<<"$list")"
      return 1
    elif ((now - start >= 5000 && !killed)); then
      log "ending what is left of it at once (SIGKILL to ${pids[*]})"
      kill -KILL "${pids[@]}" 2>/dev/null
      killed=1
    elif ((!termed)); then
      log "ending what is left of it (SIGTERM to ${pids[*]})"
      kill -TERM "${pids[@]}" 2>/dev/null
      termed=1
    fi
    nap 0.02
  done
  return 0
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

# ---- Probation ----

version_pattern='^[0-9A-Za-z.+-]{1,128}$'

# The first line of file $2 into the variable $1; "" when the file is missing or unreadable.
first_line() {
  local first_line_text=""  # a name no caller passes as $1
  [[ -f $2 ]] && IFS= read -r first_line_text <"$2" 2>/dev/null
  printf -v "$1" '%s' "$first_line_text"
}

# The version of a whole tree (its program and its version file) into the variable $1, or "".
tree_version() {
  local tree_version_text=""  # a name no caller passes as $1
  [[ -x $2/kestrelbay && -f $2/version ]] && first_line tree_version_text "$2/version"
  [[ $tree_version_text =~ $version_pattern ]] || tree_version_text=""
  printf -v "$1" '%s' "$tree_version_text"
}

# The probation's two versions into probation_new and probation_old; fails (and clears both)
# when the file is missing or garbled.
probation_new="" probation_old=""
read_probation() {
  probation_new="" probation_old=""
  [[ -f $probation_file ]] || return 1
  { IFS= read -r probation_new; IFS= read -r probation_old; } <"$probation_file" 2>/dev/null
  [[ $probation_new =~ $version_pattern && $probation_old =~ $version_pattern ]] && return 0
  probation_new="" probation_old=""
  return 1
}

proved() {  # proved VERSION: the new program wrote its proof of start
  local proof
  first_line proof "$proved_file"
  [[ $proof == "$1" ]]
}

# Removes a tree in one rename first, so that no half-removed tree is left under its name.
discard() {
  [[ -e $1 || -L $1 ]] || return 0
  rm -rf "$removing" && mv -T "$1" "$removing" && rm -rf "$removing"
}

# The end of a probation that succeeded: the previous version and the probation's files go.
finish_probation() {  # finish_probation VERSION
  discard "$previous" || log "could not remove the previous version in $previous"
  rm -f "$probation_file" "$proved_file"
  log "Kestrelbay $1 started: the previous version is removed"
}

# Puts the kept previous version back in place of the installation, in one swap (two renames
# where the file system can't), and removes the version that failed.
put_back() {
  local status=3 helper=$previous/kb-exchange-dirs
  [[ -x $helper ]] || helper=$dest/kb-exchange-dirs
  if [[ -e $dest && ${KESTRELBAY_INSTALLER_TEST_NO_EXCHANGE:-} != 1 && -x $helper ]]; then
    "$helper" "$previous" "$dest" 2>>"$log_file"
    status=$?
  fi
  case $status in
    0) test_stop_point put-back ;;
    1) return 1 ;;
    *)
      rm -rf "$failed_tree" || return 1
      if [[ -e $dest ]]; then
        log "swapping back with two renames"
        mv -T "$dest" "$failed_tree" || return 1
        test_stop_point failed-aside
      fi
      if ! mv -T "$previous" "$dest"; then
        [[ -e $failed_tree ]] && mv -T "$failed_tree" "$dest"
        return 1
      fi
      sync "$lib" 2>/dev/null
      test_stop_point put-back
      ;;
  esac
  return 0
}

# The rest of a rollback once the previous version is in place: the failed tree goes, the
# failed version is recorded, the restored program's notice written, the probation's files go.
finish_rollback() {  # finish_rollback FAILED RESTORED
  local text="" line listed=0
  discard "$previous" || log "could not remove the version that failed, in $previous"
  rm -rf "$failed_tree" || log "could not remove the version that failed, in $failed_tree"
  if [[ -f $failed_list ]]; then
    while IFS= read -r line || [[ -n $line ]]; do
      [[ $line =~ $version_pattern ]] || continue
      [[ $line == "$1" ]] && listed=1
      text+=$line$'\n'
    done <"$failed_list" 2>/dev/null
  fi
  ((listed)) || text+=$1$'\n'
  write_file "$failed_list" 0600 "$text" || log "could not record $1 in $failed_list"
  write_file "$restored_file" 0600 "$1"$'\n'"$2"$'\n' || log "could not write $restored_file"
  rm -f "$probation_file" "$proved_file"
  log "Kestrelbay $2 is back in place; $1 is recorded as a version that could not start"
}

# The new version failed its probation: what is left of it is ended and the previous version
# put back. Fails when the previous version could not be put back (the probation then stays, for
# the next start from the launcher or the next installer to try again).
roll_back() {  # roll_back FAILED RESTORED
  log "putting Kestrelbay $2 back in place of $1"
  if ! end_installation; then
    log "cannot put $2 back: what is left of $1 does not end"
    return 1
  fi
  if ! put_back; then
    log "cannot put $2 back from $previous"
    return 1
  fi
  finish_rollback "$1" "$2"
}

# Waits for the new version's proof of start, up to the bound: 0 proved; 1 the new program
# ended first (the one this watcher started, pid $2, or, without it, every program of the
# installation); 2 the bound passed.
watch_probation() {  # watch_probation VERSION [PID]
  local version=$1 pid=${2:-} now deadline
  now_ms now
  deadline=$((now + probation_wait * 1000))
  log "waiting up to ${probation_wait}s for Kestrelbay $version to start"
  test_stop_point probation
  while :; do
    proved "$version" && return 0
    # A zombie's or a finished process's executable can't be followed.
    if [[ -z $pid || ! -e /proc/$pid/exe ]]; then
      pid=""
      if ! program_running; then
        proved "$version" && return 0
        log "Kestrelbay $version ended before it started"
        return 1
      fi
    fi
    now_ms now
    if ((now >= deadline)); then
      log "Kestrelbay $version did not start within ${probation_wait}s"
      return 2
    fi
    nap 0.1
  done
}

# The probation of the new version that runs (or that this watcher starts): on success the
# previous version goes; on failure it is put back and started. The lock is held.
run_probation() {  # run_probation NEW OLD START (0: the program started is started_pid)
  local pid=$started_pid
  if (($3)); then
    start_program
    pid=$started_pid
  fi
  if watch_probation "$1" "$pid"; then
    finish_probation "$1"
    return 0
  fi
  if roll_back "$1" "$2"; then
    start_program
    fail 1 "Kestrelbay $1 could not start; $2 was restored"
  fi
  fail 1 "Kestrelbay $1 could not start, and $2 could not be put back (the next start from" \
    "$launcher tries again)"
}

# What an interrupted probation or rollback left, made whole (the lock is held). Sets pending
# to 1 when a probation is still to run: the new version in place, the previous one kept.
pending=0
recover_probation() {
  pending=0
  local current="" kept="" tree v
  if ! read_probation; then
    [[ -e $probation_file ]] && log "removed a garbled $probation_file"
    rm -f "$probation_file" "$proved_file"
    if [[ -e $previous || -e $failed_tree ]]; then
      { discard "$previous" && rm -rf "$failed_tree"; } || fail 1 "cannot remove $previous"
      log "removed a previous version that no probation needs any more"
    fi
    return 0
  fi
  tree_version current "$dest"
  if [[ $current == "$probation_new" ]]; then
    # The swap is done; its second step (the previous version to its place) may not be.
    for tree in "$new" "$old"; do
      tree_version v "$tree"
      if [[ $v == "$probation_old" && ! -e $previous ]]; then
        mv -T "$tree" "$previous" || fail 1 "cannot keep the previous version from $tree"
      fi
    done
  elif [[ $current == "$probation_old" ]]; then
    if [[ -e $new ]]; then
      # Stopped before its swap: the update did not happen.
      rm -f "$probation_file" "$proved_file"
      log "the update to $probation_new was stopped before its swap; $probation_old stays"
    else
      log "finishing the rollback of $probation_new that was cut short"
      finish_rollback "$probation_new" "$probation_old"
    fi
    return 0
  elif [[ -n $current ]]; then
    # Another update over a version in its probation was cut short before or after its swap:
    # the version in place is now the one on probation.
    tree_version kept "$previous"
    if [[ $kept == "$probation_old" ]]; then
      write_file "$probation_file" 0600 "$current"$'\n'"$probation_old"$'\n' ||
        fail 1 "cannot write $probation_file"
      rm -f "$proved_file"
      log "Kestrelbay $current is now the version on probation"
      read_probation
    fi
  fi
  tree_version kept "$previous"
  if [[ $current != "$probation_new" || $kept != "$probation_old" ]]; then
    log "nothing to go back to for the probation of $probation_new: it ends"
    rm -f "$probation_file" "$proved_file"
    return 0
  fi
  if proved "$probation_new"; then
    finish_probation "$probation_new"
    return 0
  fi
  pending=1
}

# What an installer cut short left, made whole: a swap stopped between its two renames is undone
# (the previous version goes back in place), a half-unpacked version is removed, an interrupted
# probation or rollback is taken up.
recover() {
  if [[ ! -e $dest && -d $old ]]; then
    mv -T "$old" "$dest" || fail 1 "cannot put the previous version back from $old"
    log "put back the previous version that an interrupted update had set aside"
  elif [[ ! -e $dest && -d $previous ]]; then
    mv -T "$previous" "$dest" || fail 1 "cannot put the previous version back from $previous"
    log "put back the previous version that an interrupted rollback had not yet put in place"
  fi
  recover_probation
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
# any, is then in the folder named by $set_aside, for the caller to remove; with keep=move it is
# kept as $previous instead (for the probation), with keep=have $previous already holds the
# version to go back to and the one replaced is set aside.
set_aside=""
keep=""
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
      keep_previous "$new"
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
  keep_previous "$old"
  return 0
}

# The version that a swap replaced, kept for the probation (keep=move).
keep_previous() {
  [[ $keep == move ]] || return 0
  if mv -T "$1" "$previous"; then
    set_aside=""
  else
    log "cannot keep the previous version as $previous: the new one is not on probation"
    rm -f "$probation_file"
    keep=""
  fi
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
if [ \"\$#\" -eq 0 ] && [ -f $(shell_quote "$probation_file") ]; then
  # An update's first start is still to come, or was cut short: the installation's watcher
  # starts it, and puts the previous version back if it does not start (the previous version's
  # own, when a rollback was cut short between its two renames).
  for watcher in $(shell_quote "$dest/uninstall") $(shell_quote "$previous/uninstall"); do
    if [ -x \"\$watcher\" ]; then exec \"\$watcher\" /PROBATION; fi
  done
fi
if [ ! -x \"\$program\" ]; then
  # An update (or the rollback of one) was cut short between its two renames: the previous
  # version is whole there.
  if [ -x $(shell_quote "$old/kestrelbay") ]; then
    program=$(shell_quote "$old/kestrelbay")
  elif [ -x $(shell_quote "$previous/kestrelbay") ]; then
    program=$(shell_quote "$previous/kestrelbay")
  fi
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

# Unpacks one member of the archive (a gzip-compressed tar archive): LENGTH bytes from OFFSET.
unpack_member() {  # unpack_member OFFSET LENGTH FOLDER
  dd bs=1M iflag=skip_bytes,count_bytes skip="$((10#$1))" count="$2" status=none <"$archive" |
    tar -xzpf - -C "$3" --no-same-owner
} 2>>"$log_file"

# What the installer records of a runtime it installed, beside its digest: each entry's type,
# mode, size, inode, modification time and path. Cheap to take (no file is read), and a file
# changed, replaced or removed since changes it.
runtime_files() {  # runtime_files FOLDER
  find "$1" -mindepth 1 -printf '%y %m %s %i %T@ %P\n' | LC_ALL=C sort
}

# True when the installed runtime is the one with digest $1 and still as it was installed: its
# recorded digest is the same and its files are as recorded (reading 100 MB to take the digest
# again would cost more than unpacking most of the time saved).
reusable_runtime() {  # reusable_runtime DIGEST
  local recorded=""
  [[ -d $dest/resources/runtime && -f $dest/resources/runtime.files ]] || return 1
  first_line recorded "$dest/resources/runtime.sha256"
  [[ $recorded == "$1" ]] || return 1
  if ! runtime_files "$dest/resources/runtime" | cmp -s - "$dest/resources/runtime.files"; then
    log "the installed runtime was changed since it was installed: unpacking the new one"
    return 1
  fi
  return 0
}

# Puts the installed runtime into the new version when it is the one with digest $1 and whole,
# with the new tree's record beside it (its folders are new ones, so the record is taken from
# it, not copied): 0 linked; 3 copied (where hard links fail); 1 not reusable (the caller
# unpacks the new one); 2 failed. Hard links: the files of an installed tree are never changed
# in place (a new version is a new tree), so the two trees may share them, and removing either
# leaves the other whole.
link_runtime() {  # link_runtime DIGEST
  local status=0
  reusable_runtime "$1" || return 1
  if ! cp -al "$dest/resources/runtime" "$new/resources/runtime" 2>>"$log_file"; then
    rm -rf "$new/resources/runtime"
    status=3
    if ! cp -a "$dest/resources/runtime" "$new/resources/runtime" 2>>"$log_file"; then
      rm -rf "$new/resources/runtime"
      return 2
    fi
  fi
  runtime_files "$new/resources/runtime" >"$new/resources/runtime.files" || return 2
  return "$status"
}

install() {
  local version=$archive_version existed=0 installed="" size
  local program_size=${archive_program_size:-} runtime_offset=${archive_runtime_offset:-}
  local runtime_size=${archive_runtime_size:-} runtime_digest=${archive_runtime_digest:-}
  local listing=""
  [[ $version =~ ^[0-9]+(\.[0-9]+)*$ && $archive_payload_offset =~ ^[0-9]+$ &&
    $archive_payload_size =~ ^[0-9]+$ && $program_size =~ ^[0-9]+$ &&
    $runtime_offset =~ ^[0-9]+$ && $runtime_size =~ ^[0-9]+$ &&
    $runtime_digest =~ ^[0-9a-f]{64}$ ]] &&
    ((10#$runtime_offset == 10#$archive_payload_offset + program_size &&
      archive_payload_size == program_size + runtime_size)) ||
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
    [[ -f $dest/version ]] && installed=$(<"$dest/version")
  fi
  # The version to go back to, should this one not start: the one in place, or, over a version
  # whose probation was cut short, the proven one kept for it.
  local back_to=""
  if ((pending)); then
    if [[ $probation_old != "$version" ]]; then
      keep=have
      back_to=$probation_old
      log "Kestrelbay $probation_new did not finish its probation: $probation_old stays the" \
        "version to go back to"
    else
      rm -f "$probation_file" "$proved_file"
      discard "$previous" || fail 1 "cannot remove $previous"
      log "Kestrelbay $probation_new did not finish its probation; $version replaces it"
    fi
  elif ((existed)) && [[ $installed =~ $version_pattern && $installed != "$version" ]]; then
    keep=move
    back_to=$installed
  fi

  # Unpacked beside the installation (same file system, so that it can be renamed into place)
  # and flushed to disk before it is.
  mkdir -m 0755 "$new" || fail 1 "cannot create $new"
  # The program's member starts right after this script, the runtime's right after it: each is
  # read from its offset for its length (dd seeks there), and its member alone goes to tar. An
  # installed runtime that can be reused is checked and linked meanwhile, beside the unpacking.
  local link_pid link_status=1 unpack_status=0
  mkdir -m 0755 "$new/resources" || fail 1 "cannot create $new/resources"
  link_runtime "$runtime_digest" &
  link_pid=$!
  unpack_member "$archive_payload_offset" "$program_size" "$new" || unpack_status=1
  wait "$link_pid"
  link_status=$?
  if ((unpack_status)); then
    rm -rf "$new"
    fail 1 "cannot unpack the new version from $(archive_name) into $new (the installer is" \
      "damaged or the disk is full: tar says which on the lines above); nothing was changed"
  fi
  case $link_status in
    0)
      listing=$new/resources/runtime.files
      log "reusing the installed runtime (digest $runtime_digest): linked into the new version;" \
        "its member is skipped"
      test_stop_point linked
      ;;
    3)
      listing=$new/resources/runtime.files
      log "reusing the installed runtime (digest $runtime_digest): copied into the new version" \
        "(no hard links here); its member is skipped"
      test_stop_point linked
      ;;
    1)
      if ! unpack_member "$runtime_offset" "$runtime_size" "$new"; then
        rm -rf "$new"
        fail 1 "cannot unpack the new version's runtime from $(archive_name) into $new (the" \
          "installer is damaged or the disk is full: tar says which on the lines above);" \
          "nothing was changed"
      fi
      log "unpacked the runtime (digest $runtime_digest)"
      ;;
    *)
      rm -rf "$new"
      fail 1 "cannot copy the installed runtime into $new (the disk is full?); nothing was" \
        "changed"
      ;;
  esac
  if ! [[ -x $new/resources/runtime/node-runtime ]] ||
    ! printf '%s\n' "$runtime_digest" >"$new/resources/runtime.sha256" ||
    ! if [[ -n $listing ]]; then [[ -f $listing ]]
      else runtime_files "$new/resources/runtime" >"$new/resources/runtime.files"; fi; then
    rm -rf "$new"
    fail 1 "the new version in $new has no whole runtime; nothing was changed"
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
  # The probation is announced before the swap: an installer stopped at any point after it
  # leaves the launcher and the next run what they need to finish it.
  if [[ -n $keep ]]; then
    rm -f "$proved_file"
    if ! write_file "$probation_file" 0600 "$version"$'\n'"$back_to"$'\n'; then
      rm -rf "$new"
      fail 1 "cannot write $probation_file; nothing was changed"
    fi
  fi

  if ! swap_in; then
    rm -f "$probation_file"
    rm -rf "$new"
    fail 1 "cannot put the new version in place; the installed one is unchanged"
  fi
  if ((existed)); then
    log "replaced Kestrelbay ${installed:-(unknown version)} with $version"
  else
    log "installed Kestrelbay $version"
  fi
  # A notice of an earlier rollback is about a version this update replaced.
  ((existed)) && rm -f "$restored_file"

  # The program first, after an update: the entries and the removal of the previous version
  # are not in its way.
  local started=0
  if ((silent && existed)); then
    start_program
    started=1
  fi
  if ((!existed)); then
    write_integration || status=1
  fi
  if [[ -n $set_aside ]] && ! rm -rf "$set_aside"; then
    log "could not remove the previous version in $set_aside"
    status=1
  fi
  if ((!silent)); then
    echo "Kestrelbay $version is installed in $dest." >&2
    if [[ -t 0 ]]; then
      local answer
      read -r -p "Start Kestrelbay now? [Y/n] " answer
      if [[ $answer != [nN]* ]]; then
        start_program
        started=1
      fi
    else
      echo "Start it from the applications menu, or with $launcher." >&2
    fi
  fi
  if [[ -n $keep ]]; then
    if ((started)); then
      ((silent)) || echo "Waiting for Kestrelbay $version to start..." >&2
      run_probation "$version" "$back_to" 0
      ((silent)) || echo "Kestrelbay $version started." >&2
    else
      log "Kestrelbay $back_to is kept until $version's first start from $launcher proves it"
    fi
  fi
  ((status == 0)) || fail 1 "Kestrelbay $version is installed, but not all of its entries"
  log "done"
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
  rm -rf "$removing" "$new" "$old" "$previous" "$failed_tree" ||
    fail 1 "cannot remove everything of $dest"
  rm -f "$probation_file" "$proved_file" "$restored_file" "$failed_list" ||
    fail 1 "cannot remove the update records beside $dest"
  log "Kestrelbay is uninstalled; its data stays"
  ((silent)) || echo "Kestrelbay is uninstalled. Your library and settings stay." >&2
  return 0
}

# ---- The launcher's watcher ----

# Runs the program as the launcher would: the installation's, or, between the two renames of an
# update or of a rollback, the version whole beside it. None of this script's files stay open.
exec_program() {
  local program=$dest/kestrelbay
  if [[ ! -x $program ]]; then
    if [[ -x $old/kestrelbay ]]; then program=$old/kestrelbay
    elif [[ -x $previous/kestrelbay ]]; then program=$previous/kestrelbay
    fi
  fi
  [[ -n ${lock_fd:-} ]] && exec {lock_fd}>&-
  [[ -n $nap_fd ]] && exec {nap_fd}>&-
  exec "$program"
}

# The launcher found a probation file: a probation still to run, or one cut short, or a rollback
# cut short. Without the lock (another installer or watcher runs) it only starts the program.
probation() {
  log "Kestrelbay watcher started from the launcher for $dest"
  if ! [[ $here -ef $dest || $here -ef $previous ]] || ! command -v flock >/dev/null; then
    exec_program
  fi
  exec {lock_fd}>>"$lock_file" || exec_program
  if ! flock -n "$lock_fd" || [[ ! /proc/$$/fd/$lock_fd -ef $lock_file ]]; then
    log "another installer of $dest runs: starting the program as it is"
    exec_program
  fi
  recover
  if ((!pending)); then
    log "no probation to run"
    exec_program
  fi
  if program_running; then
    log "Kestrelbay $probation_new runs: its probation goes on"
    started_pid=""
    run_probation "$probation_new" "$probation_old" 0
  else
    run_probation "$probation_new" "$probation_old" 1
  fi
  log "done"
}

# The whole script is read before any of it runs: the uninstaller removes its own file.
main() {
  case $mode in
    uninstall) uninstall "$@" ;;
    probation) probation ;;
    *) install "$@" ;;
  esac
}
main "$@"
exit $?
