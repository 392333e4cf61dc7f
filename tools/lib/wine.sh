# The Windows build under Wine, as the shell tools set it up (tools/test, tools/run); the
# tools written in Python run it through tools/lib/wine-desktop. Sourced; the packages are the
# group @wine of packages.sh.
#
#   kb_start_display WIDTHxHEIGHT   a virtual X display (Xvfb) on a display number it finds
#                                   free, in a session of its own (Ctrl+C reaches the program,
#                                   not the display under it): exports DISPLAY, sets
#                                   kb_display_pid. Returns 1 with a message when it does not
#                                   report its display within 10 seconds.
#   kb_stop_display                 ends that display and waits for its end (at most 5 s)
#   kb_wine_environment PREFIX      exports what every run of this prefix needs
#   kb_wine_boot                    creates and boots $WINEPREFIX when it has not been yet
#   kb_wine_desktop [--cold]        makes $WINEPREFIX a desktop for tray icons: its programs run
#                                   in a 1024x768 virtual desktop whose taskbar has a
#                                   notification area (a bare X display has none); ends what
#                                   ran in the prefix, then starts its Wine server (persistent),
#                                   services and desktop with their streams on /dev/null, unless
#                                   --cold leaves them to be started on demand

kb_start_display() {
  local size=$1 report tries number
  report=$(mktemp) || return 1
  setsid Xvfb -displayfd 9 -screen 0 "${size}x24" -nolisten tcp 9>"$report" >/dev/null 2>&1 &
  kb_display_pid=$!
  # Xvfb writes the display's number there once it accepts connections.
  for ((tries = 0; tries < 100; tries++)); do
    [[ ! -s $report ]] || break
    kill -0 "$kb_display_pid" 2>/dev/null || break
    sleep 0.1
  done
  number=$(tr -dc '0-9' <"$report")
  rm -f "$report"
  if [[ -z $number ]]; then
    kb_stop_display
    echo "Xvfb did not report a display within 10 seconds" >&2
    return 1
  fi
  export DISPLAY=:$number
}

kb_stop_display() {
  [[ -n ${kb_display_pid:-} ]] || return 0
  kill "$kb_display_pid" 2>/dev/null || true
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    kill -0 "$kb_display_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$kb_display_pid" 2>/dev/null || true
  wait "$kb_display_pid" 2>/dev/null || true
  kb_display_pid=""
}

kb_wine_environment() {
  export WINEPREFIX=$1 WINEARCH=win64
  # Wine's own diagnostics stay off unless asked for; no prompts to install Wine's .NET and
  # HTML engines, which the program needs neither of.
  export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  # Wine writes Windows file names in the host's character set: under the C locale (a bare CI
  # environment) a name beyond ASCII can't exist, where Windows takes any Unicode name.
  case ${LC_ALL:-${LC_CTYPE:-${LANG:-}}} in
    *UTF-8* | *utf8* | *UTF8* | *utf-8*) ;;
    *) export LC_ALL=C.UTF-8 ;;
  esac
}

kb_wine_boot() {
  mkdir -p "$WINEPREFIX" || return 1
  [[ ! -f $WINEPREFIX/system.reg ]] || return 0
  # The registry files appear when the Wine server ends; the status says whether it booted.
  timeout 300 wineboot -i >/dev/null 2>&1 ||
    { echo "wineboot could not make the Wine prefix $WINEPREFIX" >&2; return 1; }
}

kb_wine_desktop() {
  local cold=${1:-}
  kb_wine_boot || return 1
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f \
    >/dev/null 2>&1 || true
  # The desktop process that booting left running still has the old setting, and whatever an
  # earlier run left holds the streams it was given then: end them all with the server.
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  [[ $cold != --cold ]] || return 0
  # Started by the first program instead, they would hold that program's output open for as
  # long as they live (a test runner reading it would wait for ever).
  timeout 30 wineserver -p >/dev/null 2>&1 || true
  timeout 300 wineboot >/dev/null 2>&1 || true
}
