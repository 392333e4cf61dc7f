; What the setup, the uninstaller (kestrelbay.nsi) and the launcher (launcher.nsi) share: the log,
; the one-at-a-time lock, finding and ending the programs of the installation, folder renames;
; and, for the setup and the launcher, the probation of a new version after an update (see
; PROBATION_FUNCTIONS below). Each includes this file once, after LogicLib and FileFunc, with
; $INSTDIR as the installation folder.

!include WinMessages.nsh

!define PRODUCT "Kestrelbay"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelbay"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Held by every setup and uninstall for the whole run, and by whoever watches a probation: one
; at a time per session.
!define SETUP_MUTEX "Local\KestrelbaySetup"
; The class of the running program's hidden top-level window, which takes WM_CLOSE (defined by
; WinMessages.nsh) as a close request and runs the program's exit sequence.
!define TRAY_WINDOW_CLASS "KestrelbayTrayWindow"
; How long a second setup waits for the first, and how long a running Kestrelbay is waited for
; (in steps of 200 ms): 10 s, 20 s after a close request, 10 s without one.
!define LOCK_WAIT_MS 10000
!define CLOSE_WAIT_STEPS 100
!define RUNNING_WAIT_STEPS 50

!define EXIT_FAILED 2
!define EXIT_LOCKED 3
!define EXIT_RUNNING 4
!define EXIT_ROLLED_BACK 5
; How long a new version has to start after an update before the previous one is put back (in
; seconds; the variable sets it, for tests).
!define PROBATION_SECONDS 60
!define PROBATION_VARIABLE "KESTRELBAY_INSTALLER_PROBATION"


Var CloseApplications  ; 1 with /CLOSEAPPLICATIONS, and always in the uninstaller
Var Action             ; "setup 1.0.3", "uninstall 1.0.3" or "launcher 1.0.3", in every log line
Var EndFound           ; 1: FindRunning also ends each process it finds
Var ProbationBound     ; seconds a new version has to prove itself (ReadProbationBound)

; ---- Functions of both the setup and the uninstaller (UN is "" or "un.") --------------------

; In InInstallation: $2 becomes 1 when the path in $0 starts with FOLDER.
!macro PATH_IN_FOLDER FOLDER
  StrLen $1 "${FOLDER}"
  StrCpy $1 $0 $1
  ${If} $1 == "${FOLDER}"
    StrCpy $2 1
  ${EndIf}
!macroend

!macro COMMON_FUNCTIONS UN

; Appends "<UTC time>: <Action>: <message>" (UTF-8) to the log beside the installation folder,
; and shows it in the details list. Never fails the run. In: the message on the stack.
Function ${UN}Log
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  DetailPrint "$0"
  System::Call '*(&i2,&i2,&i2,&i2,&i2,&i2,&i2,&i2) p .r1'
  System::Call 'kernel32::GetSystemTime(p r1)'
  System::Call '*$1(&i2 .R0, &i2 .R1, &i2, &i2 .R2, &i2 .R3, &i2 .R4, &i2 .R5, &i2)'
  System::Free $1
  IntFmt $R1 "%02u" $R1
  IntFmt $R2 "%02u" $R2
  IntFmt $R3 "%02u" $R3
  IntFmt $R4 "%02u" $R4
  IntFmt $R5 "%02u" $R5
  StrCpy $0 "$R0-$R1-$R2T$R3:$R4:$R5Z: $Action: $0$\r$\n"
  ${GetParent} "$INSTDIR" $1
  SetDetailsPrint none
  CreateDirectory "$1"
  SetDetailsPrint lastused
  ; Appends only, shared with a second run that writes at the same time.
  System::Call 'kernel32::CreateFileW(w "$INSTDIR-setup.log", i 4, i 7, p 0, i 4, i 0x80, p 0) p .r1'
  ${If} $1 P<> -1
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r2'
    System::Alloc $2
    Pop $3
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r3, i r2, p 0, p 0) i .r2'
    IntOp $2 $2 - 1
    System::Call 'kernel32::WriteFile(p r1, p r3, i r2, *i .r2, p 0)'
    System::Free $3
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Takes the lock that lets one setup or uninstall run at a time, waiting up to LOCK_WAIT_MS for
; a run that holds it. Held until this process ends. When another run keeps it, ends this run
; with EXIT_LOCKED before anything is written but a log line.
Function ${UN}TakeLock
  Push $0
  Push $1
  Push $2
  Push $3
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${SETUP_MUTEX}") p .r0'
  ${If} $0 P= 0
    Push "cannot create the lock ${SETUP_MUTEX}; nothing was changed"
    Call ${UN}Log
    SetErrorLevel ${EXIT_FAILED}
    Quit
  ${EndIf}
  System::Call 'kernel32::WaitForSingleObject(p r0, i ${LOCK_WAIT_MS}) i .r1'
  ; A run that holds the lock while a new version is on probation may keep it for the whole
  ; probation, and then put the previous version back: this run waits for that to end.
  ${If} $1 = 0x102
    ${GetParent} "$INSTDIR" $2
    ${GetFileName} "$INSTDIR" $3
    ${If} ${FileExists} "$2\.$3.probation"
      Call ${UN}ReadProbationBound
      IntOp $2 $ProbationBound + 60
      Push "a new version of ${PRODUCT} is on probation: waiting up to $2 s more for it to end"
      Call ${UN}Log
      IntOp $2 $2 * 1000
      System::Call 'kernel32::WaitForSingleObject(p r0, i r2) i .r1'
    ${EndIf}
  ${EndIf}
  ${If} $1 = 0x80
    Push "a setup or uninstall of ${PRODUCT} ended without finishing; this run finishes or undoes its work"
    Call ${UN}Log
  ${ElseIf} $1 <> 0
    Push "another setup or uninstall of ${PRODUCT} is running (waited ${LOCK_WAIT_MS} ms); nothing was changed"
    Call ${UN}Log
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONSTOP "Another setup or uninstall of ${PRODUCT} is running. Try again once it has finished."
    ${EndIf}
    SetErrorLevel ${EXIT_LOCKED}
    Quit
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Sets $ProbationBound: how long a new version has to start after an update, in seconds:
; KESTRELBAY_INSTALLER_PROBATION (a whole number from 1 to 3600), else 60.
Function ${UN}ReadProbationBound
  Push $0
  Push $1
  StrCpy $ProbationBound ${PROBATION_SECONDS}
  ClearErrors
  ReadEnvStr $0 ${PROBATION_VARIABLE}
  ${IfNot} ${Errors}
    IntOp $1 $0 + 0
    ${If} "$1" S== "$0"
    ${AndIf} $1 >= 1
    ${AndIf} $1 <= 3600
      StrCpy $ProbationBound $1
    ${Else}
      Push "${PROBATION_VARIABLE}=$0 is not a number of seconds from 1 to 3600; the probation lasts ${PROBATION_SECONDS} s"
      Call ${UN}Log
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Pushes 1 when the path on the stack lies in the installation folder or in one of the folders
; an install or uninstall keeps beside it, 0 otherwise. Case-insensitive, as Windows paths are.
Function ${UN}InInstallation
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  !insertmacro PATH_IN_FOLDER "$INSTDIR\"
  !insertmacro PATH_IN_FOLDER "$INSTDIR.new\"
  !insertmacro PATH_IN_FOLDER "$INSTDIR.old\"
  !insertmacro PATH_IN_FOLDER "$INSTDIR.removing\"
  !insertmacro PATH_IN_FOLDER "$INSTDIR.failed\"
  ; The previous version kept during a probation: <parent>\.<name>.previous
  Push $3
  ${GetParent} "$INSTDIR" $1
  ${GetFileName} "$INSTDIR" $3
  StrCpy $3 "$1\.$3.previous\"
  !insertmacro PATH_IN_FOLDER "$3"
  Pop $3
  StrCpy $0 $2
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushes 1 when the process whose id is on the stack runs a program from the installation (see
; InInstallation), 0 otherwise (also when it has ended or cannot be looked at).
Function ${UN}IsOurProcess
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $4 0
  System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r0) p .r1'
  ${If} $1 P<> 0
    StrCpy $2 ${NSIS_MAX_STRLEN}
    System::Call 'kernel32::QueryFullProcessImageNameW(p r1, i 0, w .r3, *i r2) i .r2'
    System::Call 'kernel32::CloseHandle(p r1)'
    ${If} $2 <> 0
      Push $3
      Call ${UN}InInstallation
      Pop $4
    ${EndIf}
  ${EndIf}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushes the ids of the running processes (other than this one) whose program lies in the
; installation, separated by spaces, or "" when there are none. With $EndFound = 1 it also ends
; each of them at once (as a power cut would); the ids are those it found running.
Function ${UN}FindRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $6 ""
  System::Alloc 65536
  Pop $0
  System::Call 'kernel32::K32EnumProcesses(p r0, i 65536, *i .r1) i .r2'
  ${If} $2 <> 0
    IntOp $1 $1 / 4
    System::Call 'kernel32::GetCurrentProcessId() i .r5'
    StrCpy $3 0
    ${DoWhile} $3 < $1
      IntOp $4 $3 * 4
      IntPtrOp $4 $0 + $4
      System::Call '*$4(i .r4)'
      ${If} $4 <> 0
      ${AndIf} $4 <> $5
        Push $4
        Call ${UN}IsOurProcess
        Pop $2
        ${If} $2 = 1
          ${If} $EndFound = 1
            ; PROCESS_TERMINATE
            System::Call 'kernel32::OpenProcess(i 1, i 0, i r4) p .r2'
            ${If} $2 P<> 0
              System::Call 'kernel32::TerminateProcess(p r2, i 1)'
              System::Call 'kernel32::CloseHandle(p r2)'
            ${EndIf}
          ${EndIf}
          ${If} $6 == ""
            StrCpy $6 $4
          ${Else}
            StrCpy $6 "$6 $4"
          ${EndIf}
        ${EndIf}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
  ${EndIf}
  System::Free $0
  StrCpy $0 $6
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Posts a close request to the tray window of every Kestrelbay of this installation; the
; program then runs its exit sequence (its library server is stopped, its threads joined).
Function ${UN}RequestClose
  Push $0
  Push $1
  Push $2
  StrCpy $0 0
  ${Do}
    System::Call 'user32::FindWindowExW(p 0, p r0, w "${TRAY_WINDOW_CLASS}", p 0) p .r0'
    ${If} $0 P= 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    Push $1
    Call ${UN}IsOurProcess
    Pop $2
    ${If} $2 = 1
      System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)'
    ${EndIf}
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Makes sure no program of this installation runs: with $CloseApplications = 1 it asks them to
; close and waits up to 20 s; otherwise it waits up to 10 s for them to end (and, in an
; interactive run, lets the user quit Kestrelbay and try again). Pushes "" when none is left,
; else the ids of those still running.
Function ${UN}StopRunning
  Push $0
  Push $1
  Push $2
  Call ${UN}FindRunning
  Pop $0
  ${If} $0 != ""
    ${If} $CloseApplications = 1
      Push "${PRODUCT} is running (process $0): asking it to close"
      Call ${UN}Log
      Call ${UN}RequestClose
      StrCpy $1 0
      ${Do}
        Sleep 200
        IntOp $1 $1 + 1
        Call ${UN}FindRunning
        Pop $0
        ${If} $0 == ""
        ${OrIf} $1 >= ${CLOSE_WAIT_STEPS}
          ${Break}
        ${EndIf}
        ; A program still starting gets its window late: ask again every 2 s.
        IntOp $2 $1 % 10
        ${If} $2 = 0
          Call ${UN}RequestClose
        ${EndIf}
      ${Loop}
    ${Else}
      Push "${PRODUCT} is running (process $0): waiting for it to end"
      Call ${UN}Log
      ; A silent run waits; an interactive one asks the user at once, and again on Retry.
      ${If} ${Silent}
        StrCpy $2 ${RUNNING_WAIT_STEPS}
      ${Else}
        StrCpy $2 5
      ${EndIf}
      ${Do}
        StrCpy $1 0
        ${Do}
          Sleep 200
          IntOp $1 $1 + 1
          Call ${UN}FindRunning
          Pop $0
          ${If} $0 == ""
          ${OrIf} $1 >= $2
            ${Break}
          ${EndIf}
        ${Loop}
        ${If} $0 == ""
        ${OrIf} ${Silent}
          ${Break}
        ${EndIf}
        ${If} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Quit it from its menu in the notification area, then choose Retry." IDCANCEL`
          ${Break}
        ${EndIf}
      ${Loop}
    ${EndIf}
    ${If} $0 == ""
      Push "${PRODUCT} has ended"
      Call ${UN}Log
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Renames a folder, trying for up to 3 s while a file in it is still open (a program that has
; just ended, a virus scanner). In: from and to on the stack (to pushed last). Pushes 1 when
; renamed, 0 otherwise.
Function ${UN}RenameFolder
  Exch $1 ; to
  Exch
  Exch $0 ; from
  Push $2
  StrCpy $2 0
  ${Do}
    ClearErrors
    Rename "$0" "$1"
    ${IfNot} ${Errors}
      StrCpy $2 -1
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 >= 15
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
  ${If} $2 = -1
    StrCpy $1 1
  ${Else}
    StrCpy $1 0
  ${EndIf}
  ; The stack holds the saved $2, $0, $1: restore them, leaving the result on top.
  Pop $2
  Pop $0
  Exch $1
FunctionEnd

; Removes a folder and everything in it. In: the folder on the stack. Pushes 1 when it is gone.
Function ${UN}RemoveFolder
  Exch $0
  ${If} ${FileExists} "$0\*.*"
    RMDir /r "$0"
  ${EndIf}
  ${If} ${FileExists} "$0\*.*"
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  Exch $0
FunctionEnd

; Reads /SILENT and /CLOSEAPPLICATIONS from the command line.
Function ${UN}ReadSwitches
  Push $0
  Push $1
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} "$0" "/SILENT" $1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} "$0" "/CLOSEAPPLICATIONS" $1
  ${IfNot} ${Errors}
    StrCpy $CloseApplications 1
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!macroend

; ---- The probation of a new version (the setup and the launcher) ----------------------------
;
; After an update the setup keeps the previous version in <P>\.<B>.previous (P the folder that
; holds the installation folder, B its name), writes <P>\.<B>.probation (line 1 the new
; version, line 2 the previous one), starts the new version and waits, holding the lock, until
; the new program writes <P>\.<B>.proved with its version at its first "running". Then the
; previous version goes. When every program of the installation ended first, or the bound
; passed, the previous version is put back: what is left of the new one is ended, the version is
; appended to <P>\.<B>.failed-versions, <P>\.<B>.restored says which version replaced which,
; the folders are swapped by renames (the failed tree goes aside to <B>.failed and is removed),
; and the restored program is started. Every marker file is written whole (a temporary file,
; then a rename); a missing or garbled one counts as absent.

; Reads a line of the open file $0 into $1 without its line end; $1 is "" at the end of the
; file or when the line is not a version text.
!macro READ_VERSION_LINE
  ClearErrors
  FileRead $0 $1
  ${If} ${Errors}
    StrCpy $1 ""
  ${Else}
    StrCpy $2 $1 1 -1
    ${If} $2 == "$\n"
      StrCpy $1 $1 -1
    ${EndIf}
    StrCpy $2 $1 1 -1
    ${If} $2 == "$\r"
      StrCpy $1 $1 -1
    ${EndIf}
    Push $1
    Call IsVersionText
    Pop $2
    ${If} $2 <> 1
      StrCpy $1 ""
    ${EndIf}
  ${EndIf}
!macroend

!macro PROBATION_FUNCTIONS

Var MarkerBase    ; <P>\.<B>: the markers are $MarkerBase.probation, .proved, ...
Var ProbNew       ; line 1 of .probation: the version on probation
Var ProbPrev      ; line 2: the version it replaced
Var Line1         ; ReadMarker's result
Var Line2
Var WatchEnd      ; how the last probation ended: proved, ended or timeout
Var WatchDetail   ; what the log says about it

Function SetMarkerBase
  Push $0
  Push $1
  ${GetParent} "$INSTDIR" $0
  ${GetFileName} "$INSTDIR" $1
  StrCpy $MarkerBase "$0\.$1"
  Pop $1
  Pop $0
FunctionEnd

; Pushes 1 when the text on the stack is a version text (1 to 128 digits, letters, ".", "+",
; "-"), 0 otherwise.
Function IsVersionText
  Exch $0
  Push $1
  Push $2
  StrLen $1 $0
  System::Call 'shlwapi::StrSpnW(w r0, w "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.+-") i .r2'
  ${If} $1 >= 1
  ${AndIf} $1 <= 128
  ${AndIf} $2 = $1
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd


; Sets $Line1 and $Line2 to the first two lines of the marker file on the stack ("" for a line
; that is missing or not a version text, and for a missing or unreadable file).
Function ReadMarker
  Exch $3
  Push $0
  Push $1
  Push $2
  StrCpy $Line1 ""
  StrCpy $Line2 ""
  ClearErrors
  FileOpen $0 "$3" r
  ${IfNot} ${Errors}
    !insertmacro READ_VERSION_LINE
    StrCpy $Line1 $1
    ${If} $Line1 != ""
      !insertmacro READ_VERSION_LINE
      StrCpy $Line2 $1
    ${EndIf}
    FileClose $0
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
  Pop $3
FunctionEnd

; Writes a marker file whole: a temporary file beside it, then a rename over it. In: the path
; and the text (pushed in that order). Pushes 1 when written, 0 otherwise.
Function WriteMarker
  Exch $1 ; text
  Exch
  Exch $0 ; path
  Push $2
  Push $3
  StrCpy $3 0
  Delete "$0.tmp"
  ClearErrors
  FileOpen $2 "$0.tmp" w
  ${IfNot} ${Errors}
    FileWrite $2 $1
    FileClose $2
    ${IfNot} ${Errors}
      ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
      System::Call 'kernel32::MoveFileExW(w "$0.tmp", w "$0", i 9) i .r3'
    ${EndIf}
  ${EndIf}
  ${If} $3 = 0
    Delete "$0.tmp"
    Push "cannot write $0"
    Call Log
    StrCpy $3 0
  ${Else}
    StrCpy $3 1
  ${EndIf}
  StrCpy $1 $3
  Pop $3
  Pop $2
  Pop $0
  Exch $1
FunctionEnd

; Appends $ProbNew to .failed-versions (its other lines kept, garbled ones dropped), unless it is
; listed already.
Function RecordFailedVersion
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $3 ""
  StrCpy $4 0
  ClearErrors
  FileOpen $0 "$MarkerBase.failed-versions" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $0 $1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      StrCpy $2 $1 1 -1
      ${If} $2 == "$\n"
        StrCpy $1 $1 -1
      ${EndIf}
      StrCpy $2 $1 1 -1
      ${If} $2 == "$\r"
        StrCpy $1 $1 -1
      ${EndIf}
      Push $1
      Call IsVersionText
      Pop $2
      ${If} $2 = 1
        StrCpy $3 "$3$1$\n"
        ${If} $1 S== $ProbNew
          StrCpy $4 1
        ${EndIf}
      ${EndIf}
    ${Loop}
    FileClose $0
  ${EndIf}
  ${If} $4 <> 1
    Push "$MarkerBase.failed-versions"
    Push "$3$ProbNew$\n"
    Call WriteMarker
    Pop $0
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Pushes the version text of a program (its ProductVersion), or "" when it has none. In: the
; program's path.
Function ProgramVersion
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $5 ""
  System::Call 'version::GetFileVersionInfoSizeW(w r0, p 0) i .r1'
  ${If} $1 > 0
    System::Alloc $1
    Pop $2
    System::Call 'version::GetFileVersionInfoW(w r0, i 0, i r1, p r2) i .r3'
    ${If} $3 <> 0
      System::Call 'version::VerQueryValueW(p r2, w "\StringFileInfo\040904b0\ProductVersion", *p .r3, *i .r4) i .r1'
      ${If} $1 <> 0
      ${AndIf} $4 > 0
      ${AndIf} $4 <= 129
        System::Call '*$3(&w129 .r5)'
        Push $5
        Call IsVersionText
        Pop $1
        ${If} $1 <> 1
          StrCpy $5 ""
        ${EndIf}
      ${EndIf}
    ${EndIf}
    System::Free $2
  ${EndIf}
  StrCpy $0 $5
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Starts the installed program with the arguments on the stack (may be ""), as the user who runs
; this, with this process's environment and the installation folder as its working directory.
; Pushes its process handle (to be closed by the caller), or 0 when it could not be started.
Function LaunchProgram
  Exch $0 ; arguments
  Push $1
  Push $2
  Push $3
  Push $4
  ${If} $0 == ""
    StrCpy $0 '"$INSTDIR\Kestrelbay.exe"'
  ${Else}
    StrCpy $0 '"$INSTDIR\Kestrelbay.exe" $0'
  ${EndIf}
  ; STARTUPINFOW (104 bytes) and PROCESS_INFORMATION (24 bytes), zeroed.
  System::Alloc 104
  Pop $1
  System::Call '*$1(i 104)'
  System::Alloc 24
  Pop $2
  System::Call 'kernel32::CreateProcessW(p 0, w r0, p 0, p 0, i 0, i 0, p 0, w "$INSTDIR", p r1, p r2) i .r3'
  StrCpy $4 0
  ${If} $3 <> 0
    System::Call '*$2(p .r4, p .r3)'
    System::Call 'kernel32::CloseHandle(p r3)'
    Push "started $INSTDIR\Kestrelbay.exe"
  ${Else}
    Push "cannot start $INSTDIR\Kestrelbay.exe"
  ${EndIf}
  Call Log
  System::Free $1
  System::Free $2
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Waits until the version on probation ($ProbNew) proves itself, every program of the
; installation has ended, or $ProbationBound seconds have passed; sets $WatchEnd to proved, ended
; or timeout and $WatchDetail to what happened. In: the handle of the program that was started
; (0 when none was: then only the programs found running count), closed here.
Function WatchProbation
  Exch $0 ; handle
  Push $1
  Push $2
  Push $3
  Push $4
  Push "waiting up to $ProbationBound s for ${PRODUCT} $ProbNew to start"
  Call Log
  System::Call 'kernel32::GetTickCount() i .r1'
  IntOp $2 $ProbationBound * 1000
  StrCpy $WatchEnd ""
  ${Do}
    Push "$MarkerBase.proved"
    Call ReadMarker
    ${If} $Line1 S== $ProbNew
      StrCpy $WatchEnd proved
      StrCpy $WatchDetail "${PRODUCT} $ProbNew started"
      ${Break}
    ${EndIf}
    ${If} $WatchEnd == ended
      ; Ended: the proof may have come just before the end (read again above).
      ${Break}
    ${EndIf}
    ${If} $0 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r0, i 250) i .r3'
      ${If} $3 = 0
        System::Call 'kernel32::GetExitCodeProcess(p r0, *i .r4)'
        System::Call 'kernel32::CloseHandle(p r0)'
        StrCpy $0 0
        Push "the ${PRODUCT} $ProbNew that was started ended with status $4"
        Call Log
        StrCpy $WatchDetail "it ended with status $4 before it started its library server"
      ${EndIf}
    ${Else}
      Call FindRunning
      Pop $3
      ${If} $3 == ""
        StrCpy $WatchEnd ended
        ${If} $WatchDetail == ""
          StrCpy $WatchDetail "it ended before it started its library server"
        ${EndIf}
        ${Continue}
      ${EndIf}
      Sleep 250
    ${EndIf}
    System::Call 'kernel32::GetTickCount() i .r3'
    IntOp $3 $3 - $1
    ${If} $3 >= $2
      StrCpy $WatchEnd timeout
      StrCpy $WatchDetail "it did not start its library server within $ProbationBound s"
      ${Break}
    ${EndIf}
  ${Loop}
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Ends every program of the installation: a close request first (its exit sequence stops its
; library server), then, after 5 s, each one that is left at once. Pushes "" when none is
; left, else the ids of those still running after 10 s more.
Function EndInstallationPrograms
  Push $0
  Push $1
  Call FindRunning
  Pop $0
  ${If} $0 != ""
    Push "ending what is left of ${PRODUCT} $ProbNew (process $0)"
    Call Log
    Call RequestClose
    StrCpy $1 0
    ${Do}
      Sleep 200
      IntOp $1 $1 + 1
      Call FindRunning
      Pop $0
      ${If} $0 == ""
      ${OrIf} $1 >= 25
        ${Break}
      ${EndIf}
    ${Loop}
    StrCpy $1 0
    ${Do}
      ${If} $0 == ""
      ${OrIf} $1 >= 50
        ${Break}
      ${EndIf}
      StrCpy $EndFound 1
      Call FindRunning
      Pop $0
      StrCpy $EndFound 0
      Sleep 200
      IntOp $1 $1 + 1
      Call FindRunning
      Pop $0
    ${Loop}
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; Puts the previous version back in place of the one in the installation folder, by renames as
; an update swaps them (the installation folder to <B>.failed, .previous to the installation
; folder), removes the probation's markers and the failed tree. No program of the installation
; may run. Pushes 1 when the previous version is in place, 0 when nothing changed.
Function SwapPreviousBack
  Push $0
  ${If} ${FileExists} "$INSTDIR.failed\*.*"
    Push "$INSTDIR.failed"
    Call RemoveFolder
    Pop $0
  ${EndIf}
  Push "$INSTDIR"
  Push "$INSTDIR.failed"
  Call RenameFolder
  Pop $0
  ${If} $0 = 1
    Push "$MarkerBase.previous"
    Push "$INSTDIR"
    Call RenameFolder
    Pop $0
    ${If} $0 <> 1
      Push "$INSTDIR.failed"
      Push "$INSTDIR"
      Call RenameFolder
      Pop $0
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  ${If} $0 = 1
    Delete "$MarkerBase.probation"
    Delete "$MarkerBase.proved"
    Push "$INSTDIR.failed"
    Call RemoveFolder
    Pop $0
    ${If} $0 <> 1
      Push "could not remove every file of $INSTDIR.failed; the next setup removes it"
      Call Log
    ${EndIf}
    StrCpy $0 1
  ${Else}
    Push "cannot swap $MarkerBase.previous back into $INSTDIR (a file is in use); the next start of the launcher or the next setup tries again"
    Call Log
  ${EndIf}
  Exch $0
FunctionEnd

; The probation failed ($WatchDetail says how): what is left of the new version is ended, the
; failure recorded and the previous version put back. Pushes 1 when it is back in place.
Function RollBack
  Push $0
  Push $1
  Push "${PRODUCT} $ProbNew could not start ($WatchDetail); putting $ProbPrev back"
  Call Log
  Call EndInstallationPrograms
  Pop $0
  ${If} $0 != ""
    Push "cannot end ${PRODUCT} $ProbNew (process $0); the previous version stays in $MarkerBase.previous for the next start of the launcher or the next setup"
    Call Log
    StrCpy $0 0
  ${Else}
    Call RecordFailedVersion
    Push "$MarkerBase.restored"
    Push "$ProbNew$\n$ProbPrev$\n"
    Call WriteMarker
    Pop $0
    Call SwapPreviousBack
    Pop $0
    ${If} $0 = 1
      ; The uninstall entry names the version that is installed again.
      ClearErrors
      ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
      ${IfNot} ${Errors}
        WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "$ProbPrev"
      ${EndIf}
      Push "${PRODUCT} $ProbNew could not start; $ProbPrev was restored"
      Call Log
    ${EndIf}
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; The new version proved itself: the previous one and the probation's markers go.
Function EndProbationProved
  Push $0
  Push "$MarkerBase.previous"
  Call RemoveFolder
  Pop $0
  ${If} $0 <> 1
    Push "could not remove every file of the previous version in $MarkerBase.previous; the next setup removes it"
    Call Log
  ${EndIf}
  Delete "$MarkerBase.probation"
  Delete "$MarkerBase.proved"
  Push "${PRODUCT} $ProbNew started; the previous version $ProbPrev was removed"
  Call Log
  Pop $0
FunctionEnd

; Finishes what a probation whose watcher was stopped left (the caller holds the lock and no
; watcher runs). Pushes what is left to do:
;   done      nothing (no probation, or it was finished here: proved, or a rollback completed);
;   unproven  a probation of $ProbNew with the previous version $ProbPrev kept, that never
;             proved itself and was not rolled back.
; The rules, in order:
;   the installation folder missing and .previous whole: a rollback stopped between its renames:
;     .previous goes back in place;
;   no (readable) .probation: .previous, if there, is what an update stopped before its
;     probation began left: it is removed, with a stray .proved;
;   .probation without .previous: the probation had ended (proved, or rolled back): its markers
;     go;
;   .restored naming the same two versions: a rollback decided before the swap: it is finished;
;   .proved naming the version on probation: the probation ends as proved.
Function RecoverProbation
  Push $0
  Call SetMarkerBase
  ${IfNot} ${FileExists} "$INSTDIR\Kestrelbay.exe"
  ${AndIfNot} ${FileExists} "$INSTDIR.old\Kestrelbay.exe"
  ${AndIf} ${FileExists} "$MarkerBase.previous\Kestrelbay.exe"
    ${If} ${FileExists} "$INSTDIR\*.*"
      RMDir "$INSTDIR"
    ${EndIf}
    Push "$MarkerBase.previous"
    Push "$INSTDIR"
    Call RenameFolder
    Pop $0
    ${If} $0 = 1
      Delete "$MarkerBase.probation"
      Delete "$MarkerBase.proved"
      Push "finished putting back the previous version after a rollback that was stopped"
      Call Log
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR.failed\*.*"
    Push "$INSTDIR.failed"
    Call RemoveFolder
    Pop $0
  ${EndIf}
  StrCpy $0 done
  Push "$MarkerBase.probation"
  Call ReadMarker
  StrCpy $ProbNew $Line1
  StrCpy $ProbPrev $Line2
  ${If} $ProbPrev == ""
    Delete "$MarkerBase.probation"
    Delete "$MarkerBase.proved"
    ${If} ${FileExists} "$MarkerBase.previous\*.*"
      Push "$MarkerBase.previous"
      Call RemoveFolder
      Pop $0
      Push "removed the previous version that an update stopped before its probation left in $MarkerBase.previous"
      Call Log
      StrCpy $0 done
    ${EndIf}
  ${ElseIfNot} ${FileExists} "$MarkerBase.previous\Kestrelbay.exe"
    Delete "$MarkerBase.probation"
    Delete "$MarkerBase.proved"
    ${If} ${FileExists} "$MarkerBase.previous\*.*"
      Push "$MarkerBase.previous"
      Call RemoveFolder
      Pop $0
    ${EndIf}
    StrCpy $0 done
  ${Else}
    Push "$MarkerBase.restored"
    Call ReadMarker
    ${If} $Line1 S== $ProbNew
    ${AndIf} $Line2 S== $ProbPrev
      Push "finishing the rollback of ${PRODUCT} $ProbNew that was stopped"
      Call Log
      Call EndInstallationPrograms
      Pop $0
      ${If} $0 == ""
        Call SwapPreviousBack
        Pop $0
      ${EndIf}
      StrCpy $0 done
    ${Else}
      Push "$MarkerBase.proved"
      Call ReadMarker
      ${If} $Line1 S== $ProbNew
        Call EndProbationProved
        StrCpy $0 done
      ${Else}
        StrCpy $0 unproven
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Exch $0
FunctionEnd

!macroend
