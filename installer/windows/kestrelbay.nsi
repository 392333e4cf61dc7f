; The Kestrelbay setup program: installs Kestrelbay for the current user, without elevation, into
; %LOCALAPPDATA%\Programs\Kestrelbay:
;
;   Kestrelbay.exe            the program
;   Uninstall.exe             the uninstaller
;   resources\runtime\        the library server's runtime (node-runtime.exe, dist\server.js, ...)
;
; with the launcher %LOCALAPPDATA%\Programs\Kestrelbay.exe beside that folder (launcher.nsi),
; a Start-menu shortcut and an uninstall entry under the user's
; Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelbay. The shortcut and the Run value
; (launch at login, when the user has it on) start the launcher, which is never moved: it starts
; a whole program wherever a setup was stopped (see launcher.nsi). The user's data directory
; (%AppData%\Kestrelbay or KESTRELBAY_TRAY_DATA_DIR) is never touched.
;
; Switches (setup and uninstaller): /SILENT (or /S) shows no page and asks nothing;
; /CLOSEAPPLICATIONS (setup) asks a running Kestrelbay of this installation to close instead of
; only waiting for it. Exit status: 0 done, 1 cancelled by the user, 2 failed, 3 another setup or
; uninstall of Kestrelbay was running, 4 Kestrelbay kept running, 5 the new version did not start
; and the previous one was put back. Every run appends what it did
; to Kestrelbay-setup.log beside the installation folder.
;
; The installed program is never changed in place. An install:
;   1. unpacks into Kestrelbay.new beside the installation folder and checks it is complete;
;      an update whose runtime has the digest recorded in the installation, and whose installed
;      runtime files are all there with their recorded sizes, hard-links those files into
;      Kestrelbay.new instead of unpacking them (a file system without hard links gets copies;
;      programs and libraries, which Windows deletes under no name while they run, are copied).
;      Installed files are never changed in place, so the trees may share them: removing one
;      tree (the previous version after its probation, a failed version after a rollback)
;      leaves the other whole;
;   2. closes a running Kestrelbay of this installation (or waits for it to end);
;   3. after an update, writes the launcher, the shortcut and the Run value (they start a whole
;      program before, between and after the renames);
;   4. renames Kestrelbay to Kestrelbay.old, then Kestrelbay.new to Kestrelbay;
;   5. after an update keeps Kestrelbay.old as .Kestrelbay.previous for the new version's
;      probation (otherwise removes it), writes the uninstall entry (and, after a first install,
;      the launcher, the shortcut and the Run value: none of them names a program that is not
;      there);
;   6. after an update, starts the new Kestrelbay and waits for it to start (its probation, see
;      shared.nsh): the previous version then goes, or, when the new one does not start, is put
;      back and started.
; Every run first finishes or undoes what a run that was stopped left behind (see Recover), so
; a run killed at any moment leaves a complete program, old or new.
;
; build-setup runs makensis twice with this script. The first run (EXPORT_UNINSTALLER defined)
; makes only the uninstaller and copies it out, so that it can be signed as a file of its own;
; the second run (UNINSTALLER defined) makes the setup program, which carries that uninstaller
; as an ordinary file. Defines:
;   VERSION             major.minor.patch
;   ICON                the program's icon (.ico)
;   OUTFILE             the program makensis writes
;   EXPORT_UNINSTALLER  first run: where the uninstaller is copied to
;   UNINSTALLER         second run: the uninstaller to carry
;   PROGRAM, RUNTIME    second run: Kestrelbay.exe and the runtime folder to carry
;   RUNTIME_DIGEST      second run: the runtime tree's digest (see build-setup), recorded in
;                       the installed tree as resources\runtime.sha256
;   RUNTIME_LIST        second run: an include file whose macros RUNTIME_FOLDERS and
;                       RUNTIME_FILES list the runtime's folders and files (with their sizes)
;   LAUNCHER            second run: the launcher to carry (made from launcher.nsi)
;   PROGRAM_BYTES, UNINSTALLER_BYTES, LAUNCHER_BYTES, RUNTIME_BYTES, RUNTIME_FILES
;                       second run: what the unpacked files must add up to

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
; One solid block, the runtime's files last in it: a setup that reuses the installed runtime
; ends its unpacking before them and never decompresses them.
SetCompressor /SOLID lzma
; Files are only ever written into a fresh folder. A file that cannot be written sets the error
; flag, which the setup checks, instead of asking (a silent run must never wait for an answer).
SetOverwrite try
AllowSkipFiles off

!macro REQUIRE_DEFINE NAME
  !ifndef ${NAME}
    !error "${NAME} must be defined (installer/windows/build-setup defines it)"
  !endif
!macroend
!insertmacro REQUIRE_DEFINE VERSION
!insertmacro REQUIRE_DEFINE ICON
!insertmacro REQUIRE_DEFINE OUTFILE
!ifdef UNINSTALLER
  !insertmacro REQUIRE_DEFINE PROGRAM
  !insertmacro REQUIRE_DEFINE RUNTIME
  !insertmacro REQUIRE_DEFINE PROGRAM_BYTES
  !insertmacro REQUIRE_DEFINE UNINSTALLER_BYTES
  !insertmacro REQUIRE_DEFINE LAUNCHER
  !insertmacro REQUIRE_DEFINE LAUNCHER_BYTES
  !insertmacro REQUIRE_DEFINE RUNTIME_BYTES
  !insertmacro REQUIRE_DEFINE RUNTIME_FILES
  !insertmacro REQUIRE_DEFINE RUNTIME_DIGEST
  !insertmacro REQUIRE_DEFINE RUNTIME_LIST
!else
  !insertmacro REQUIRE_DEFINE EXPORT_UNINSTALLER
  ; This run's setup is thrown away: the setup's functions it leaves unused are expected.
  !pragma warning disable 6010
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!include "${__FILEDIR__}/shared.nsh"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
UninstallCaption "${PRODUCT} Uninstall"
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An update goes where the installation is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"

Var FailStatus         ; exit status of a failed run
Var Unpacked           ; 1 once Kestrelbay.new holds this run's files
Var IsUpdate           ; 1 when a Kestrelbay was installed before this run
Var Failed             ; 1 once a failure has been logged
Var FinishText         ; the finish page's text
!ifdef UNINSTALLER
  Var NewVersion       ; the version text of the program this run installs
  Var OldVersion       ; after an update: the version text of the program it replaces
  Var Probation        ; 1 once the previous version is kept for the new one's probation
  Var Unproven         ; 1 when a probation whose watcher was stopped never proved itself
  Var ReuseFrom        ; ReuseRuntime: the installed runtime folder
  Var ReuseTo          ; the new tree's runtime folder
  Var ReuseOk          ; 1 while every file so far was reused
  Var ReuseLinked      ; files hard-linked
  Var ReuseCopied      ; files copied (no hard links on this file system)
  Var ReuseWhy         ; why the installed runtime is not reused
!endif

; ---- Pages ----------------------------------------------------------------------------------

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_CUSTOMFUNCTION_ABORT LogCancel
!define MUI_WELCOMEPAGE_TEXT "Setup installs ${PRODUCT} ${VERSION} for you in$\r$\n$INSTDIR$\r$\n(no administrator rights needed). Your library and settings stay as they are.$\r$\n$\r$\nIf ${PRODUCT} is running, quit it from its menu in the notification area first.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
; After an update the new version is already running (or the previous one is back): the page
; says which, and offers no start.
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_FINISH
!ifndef UNINSTALLER
  !insertmacro MUI_UNPAGE_CONFIRM
  !insertmacro MUI_UNPAGE_INSTFILES
!endif
!insertmacro MUI_LANGUAGE "English"

VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PRODUCT}"

; Ends the run as failed with the exit status and the reason: a log line, a message in an
; interactive run, and the setup's abort (the installed program is as it was before the run).
!macro FAIL STATUS MESSAGE
  StrCpy $FailStatus ${STATUS}
  Push "${MESSAGE}"
  Call Fail
!macroend
!macro CHECK_UNPACKED PATH BYTES FILES
  Push "${PATH}"
  Push "${BYTES}"
  Push "${FILES}"
  Call CheckUnpacked
!macroend
!macro UN_FAIL STATUS MESSAGE
  StrCpy $FailStatus ${STATUS}
  Push "${MESSAGE}"
  Call un.Fail
!macroend

!insertmacro COMMON_FUNCTIONS ""
!ifdef UNINSTALLER
  !insertmacro PROBATION_FUNCTIONS
!endif
!ifndef UNINSTALLER
  !insertmacro COMMON_FUNCTIONS "un."
!endif

; ---- The setup ------------------------------------------------------------------------------

Function .onInit
  StrCpy $Action "setup ${VERSION}"
  StrCpy $CloseApplications 0
  StrCpy $Unpacked 0
  StrCpy $IsUpdate 0
  StrCpy $Failed 0
  StrCpy $EndFound 0
!ifdef UNINSTALLER
  StrCpy $Probation 0
  StrCpy $Unproven 0
!endif
  StrCpy $FinishText "${PRODUCT} ${VERSION} has been installed.$\r$\n$\r$\nClick Finish to close Setup."
  Call ReadSwitches
  Call ReadProbationBound
  Call TakeLock
FunctionEnd

; An update has started the program itself: no start is offered.
Function FinishShow
  ${If} $IsUpdate = 1
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

Function LogCancel
  Push "cancelled by the user"
  Call Log
FunctionEnd

!ifdef UNINSTALLER

; The reason (on the stack) goes to the log and, in an interactive run, to the user; this run's
; unpacked files go (what a stopped run left is for the next run's Recover); the exit status
; becomes $FailStatus.
Function ReportFailure
  Exch $0
  Push $1
  Push "failed: $0"
  Call Log
  StrCpy $Failed 1
  ${If} $Unpacked = 1
    Push "$INSTDIR.new"
    Call RemoveFolder
    Pop $1
  ${EndIf}
  ${IfNot} ${Silent}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} ${VERSION} was not installed: $0"
  ${EndIf}
  SetErrorLevel $FailStatus
  Pop $1
  Pop $0
FunctionEnd

Function Fail
  Call ReportFailure
  Abort "${PRODUCT} ${VERSION} was not installed"
FunctionEnd

; A run that NSIS itself ended (a file it could not unpack) still says so and cleans up.
Function .onInstFailed
  ${If} $Failed <> 1
    StrCpy $FailStatus ${EXIT_FAILED}
    Push "the setup stopped before it finished"
    Call ReportFailure
  ${EndIf}
FunctionEnd

!ifdef TEST_STOP_POINTS
; A setup built for tests (build-setup --test-stop-points): a test stops a run at a named point
; (unpacked, swap, swapped) by naming it in this variable; the run writes "paused at NAME" to its
; log and waits there for 120 s. A release's setup has no such point.
!define PAUSE_VARIABLE "KESTRELBAY_SETUP_PAUSE_AT"

; With KESTRELBAY_SETUP_PAUSE_AT naming this point: a log line, then a 120 s wait, in which a
; test ends the run as a power cut would. In: the point's name on the stack.
Function PausePoint
  Exch $0
  Push $1
  ClearErrors
  ReadEnvStr $1 ${PAUSE_VARIABLE}
  ${If} $1 S== $0
    Push "paused at $0 (${PAUSE_VARIABLE})"
    Call Log
    StrCpy $1 0
    ${DoWhile} $1 < 600
      Sleep 200
      IntOp $1 $1 + 1
    ${Loop}
    Push "resumed after the pause at $0"
    Call Log
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!macro PAUSE_POINT NAME
  Push "${NAME}"
  Call PausePoint
!macroend
!else
!macro PAUSE_POINT NAME
!macroend
!endif

; Finishes or undoes what a run that was stopped left beside the installation folder:
;   Kestrelbay.old without Kestrelbay: stopped between the two renames: Kestrelbay.new (complete,
;     or it would not have been moved toward its place) goes in; without it, the old one goes
;     back;
;   Kestrelbay.old beside Kestrelbay: stopped before the old one was removed: it is removed
;     once no program of the installation runs (the launcher starts the previous version from
;     there while an update is stopped between its renames), just before the swap;
;   Kestrelbay.new otherwise: an unpack that did not reach the swap: it is removed;
;   Kestrelbay.removing: an uninstall that did not finish: it is removed;
;   a probation whose watcher was stopped: see RecoverProbation (shared.nsh); one that never
;     proved itself leaves the version it replaced, the last one known to start, to be put back
;     once no program of the installation runs.
!macro REMOVE_STRAY_FILE PATH
  ${If} ${FileExists} "${PATH}"
  ${AndIfNot} ${FileExists} "${PATH}\*.*"
    ClearErrors
    Delete "${PATH}"
    ${If} ${Errors}
      !insertmacro FAIL ${EXIT_FAILED} "cannot remove the file ${PATH}, which is in the way"
    ${EndIf}
    Push "removed the file ${PATH}, which was in the way"
    Call Log
  ${EndIf}
!macroend
Function Recover
  Push $0
  ; Only this setup makes these names: a plain file under one of them is in the way.
  !insertmacro REMOVE_STRAY_FILE "$INSTDIR.new"
  !insertmacro REMOVE_STRAY_FILE "$INSTDIR.old"
  !insertmacro REMOVE_STRAY_FILE "$INSTDIR.removing"
  ${If} ${FileExists} "$INSTDIR.exe.new"
    Delete "$INSTDIR.exe.new"
  ${EndIf}
  Call RecoverProbation
  Pop $0
  ${If} $0 == unproven
    StrCpy $Unproven 1
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR.old\*.*"
    ${IfNot} ${FileExists} "$INSTDIR\*.*"
      ${If} ${FileExists} "$INSTDIR.new\*.*"
        Push "$INSTDIR.new"
        Push "$INSTDIR"
        Call RenameFolder
        Pop $0
        ${If} $0 <> 1
          !insertmacro FAIL ${EXIT_FAILED} "cannot move $INSTDIR.new to $INSTDIR to finish the update that was stopped"
        ${EndIf}
        Push "finished an update that was stopped between its two renames"
        Call Log
      ${Else}
        Push "$INSTDIR.old"
        Push "$INSTDIR"
        Call RenameFolder
        Pop $0
        ${If} $0 <> 1
          !insertmacro FAIL ${EXIT_FAILED} "cannot move $INSTDIR.old back to $INSTDIR"
        ${EndIf}
        Push "put back the program that a stopped update had moved aside"
        Call Log
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR.new\*.*"
    Push "$INSTDIR.new"
    Call RemoveFolder
    Pop $0
    ${If} $0 <> 1
      !insertmacro FAIL ${EXIT_FAILED} "cannot remove $INSTDIR.new, left by a stopped setup (a file in it is in use)"
    ${EndIf}
    Push "removed the files a stopped setup had unpacked"
    Call Log
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR.removing\*.*"
    Push "$INSTDIR.removing"
    Call RemoveFolder
    Pop $0
    ${If} $0 = 1
      Push "removed what a stopped uninstall left"
      Call Log
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

; Fails unless the file or folder adds up to the bytes and files that build-setup counted: an
; unpack cut short (a full disk) is never taken for a program. In: path, bytes, files (pushed in
; that order).
Function CheckUnpacked
  Exch $2 ; files
  Exch
  Exch $1 ; bytes
  Exch 2
  Exch $0 ; path
  Push $3
  Push $4
  Push $5
  ${If} ${FileExists} "$0\*.*"
    ${GetSize} "$0" "/S=0B /G=1" $3 $4 $5
  ${Else}
    ${GetParent} "$0" $3
    ${GetFileName} "$0" $4
    ${GetSize} "$3" "/M=$4 /S=0B /G=0" $3 $4 $5
  ${EndIf}
  ${If} $3 != $1
  ${OrIf} $4 != $2
    !insertmacro FAIL ${EXIT_FAILED} "the unpacked $0 is incomplete: $3 bytes and $4 files where $1 bytes and $2 files were expected (is the disk full?)"
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $0 ; the stack held the saved $0, $2, $1
  Pop $2
  Pop $1
FunctionEnd

; ---- Reusing the installed runtime -----------------------------------------------------------

; Reuses one file of the installed runtime: when it is there with the recorded size, it is
; hard-linked (or, without hard links, copied) into the new tree; a program or library (how:
; copy) is copied: while the new version's server runs it, Windows would delete it under none
; of its names, and the previous version's tree could not be removed after the probation.
; Otherwise, or when that fails, $ReuseOk becomes 0 and $ReuseWhy says why. In: the relative
; path, the size and how (link or copy), pushed in that order.
Function LinkRuntimeFile
  Exch $6 ; how
  Exch
  Exch $1 ; size
  Exch 2
  Exch $0 ; relative path
  Push $2
  Push $3
  Push $4
  Push $5
  ; WIN32_FILE_ATTRIBUTE_DATA: attributes, three FILETIMEs, size (high, low)
  System::Alloc 36
  Pop $2
  System::Call 'kernel32::GetFileAttributesExW(w "$ReuseFrom\$0", i 0, p r2) i .r3'
  ${If} $3 = 0
    StrCpy $ReuseOk 0
    StrCpy $ReuseWhy "the installed runtime has no $0"
  ${Else}
    System::Call '*$2(i .r3, i, i, i, i, i, i, i .r4, i .r5)'
    IntFmt $5 "%u" $5
    IntOp $3 $3 & 0x10 ; FILE_ATTRIBUTE_DIRECTORY
    ${If} $3 <> 0
    ${OrIf} $4 <> 0
    ${OrIf} $5 != $1
      StrCpy $ReuseOk 0
      StrCpy $ReuseWhy "the installed runtime's $0 is not the one recorded ($5 bytes where $1 were installed)"
    ${Else}
      StrCpy $3 0
      ${If} $6 == link
        System::Call 'kernel32::CreateHardLinkW(w "$ReuseTo\$0", w "$ReuseFrom\$0", p 0) i .r3'
      ${EndIf}
      ${If} $3 <> 0
        IntOp $ReuseLinked $ReuseLinked + 1
      ${Else}
        ; A program or library, or a file system without hard links (FAT, some network
        ; shares): a copy, which fails when the target exists.
        System::Call 'kernel32::CopyFileW(w "$ReuseFrom\$0", w "$ReuseTo\$0", i 1) i .r3'
        ${If} $3 <> 0
          IntOp $ReuseCopied $ReuseCopied + 1
        ${Else}
          StrCpy $ReuseOk 0
          StrCpy $ReuseWhy "the installed runtime's $0 could be neither linked nor copied"
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
  System::Free $2
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  ; The stack holds the saved $0, $6, $1.
  Pop $0
  Pop $6
  Pop $1
FunctionEnd

!macro RUNTIME_FOLDER PATH
  ${If} $ReuseOk = 1
    ClearErrors
    CreateDirectory "$ReuseTo\${PATH}"
    ${If} ${Errors}
      StrCpy $ReuseOk 0
      StrCpy $ReuseWhy "cannot make the folder $ReuseTo\${PATH}"
    ${EndIf}
  ${EndIf}
!macroend
!macro RUNTIME_FILE PATH SIZE HOW
  ${If} $ReuseOk = 1
    Push "${PATH}"
    Push "${SIZE}"
    Push "${HOW}"
    Call LinkRuntimeFile
  ${EndIf}
!macroend
!include "${RUNTIME_LIST}"

; After an update whose runtime has the digest the installed tree records
; (resources\runtime.sha256), and whose installed runtime files are all there with the sizes
; this setup carries, those files are put into the new tree as hard links instead of being
; unpacked. Pushes 1 when $INSTDIR.new\resources\runtime holds the runtime, 0 when it is to be
; unpacked (the log says why).
Function ReuseRuntime
  Push $0
  Push $1
  Push $2
  StrCpy $ReuseOk 0
  StrCpy $ReuseLinked 0
  StrCpy $ReuseCopied 0
  StrCpy $ReuseWhy ""
  StrCpy $ReuseFrom "$INSTDIR\resources\runtime"
  StrCpy $ReuseTo "$INSTDIR.new\resources\runtime"
  ${If} $IsUpdate = 1
    StrCpy $1 ""
    ClearErrors
    FileOpen $0 "$INSTDIR\resources\runtime.sha256" r
    ${IfNot} ${Errors}
      FileRead $0 $1
      FileClose $0
      StrCpy $2 $1 1 -1
      ${If} $2 == "$\n"
        StrCpy $1 $1 -1
      ${EndIf}
    ${EndIf}
    ${If} $1 == ""
      StrCpy $ReuseWhy "the installed version records no runtime digest"
    ${ElseIf} $1 S!= "${RUNTIME_DIGEST}"
      StrCpy $ReuseWhy "the runtime changed"
    ${Else}
      StrCpy $ReuseOk 1
      ClearErrors
      CreateDirectory "$ReuseTo"
      ${If} ${Errors}
        StrCpy $ReuseOk 0
        StrCpy $ReuseWhy "cannot make the folder $ReuseTo"
      ${EndIf}
      !insertmacro RUNTIME_FOLDERS
      !insertmacro RUNTIME_FILES
      ${If} $ReuseOk <> 1
        ; Only links and copies of this run are in it: the installed files stay.
        RMDir /r "$ReuseTo"
      ${EndIf}
    ${EndIf}
    ${If} $ReuseOk = 1
      Push "reused the installed runtime (digest ${RUNTIME_DIGEST}): $ReuseLinked files hard-linked, $ReuseCopied copied"
    ${Else}
      Push "unpacking the runtime: $ReuseWhy"
    ${EndIf}
    Call Log
  ${EndIf}
  StrCpy $0 $ReuseOk
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!endif

; Starts the installed program as the user who runs the setup, with the setup's environment and
; the installation folder as its working directory, and does not wait for it.
Function StartProgram
  SetOutPath "$INSTDIR"
  ClearErrors
  Exec '"$INSTDIR\Kestrelbay.exe"'
  ${If} ${Errors}
    Push "cannot start $INSTDIR\Kestrelbay.exe"
  ${Else}
    Push "started $INSTDIR\Kestrelbay.exe"
  ${EndIf}
  Call Log
FunctionEnd

!ifdef UNINSTALLER

; Puts the launcher in place (a new file beside it, renamed over it; a launcher that is starting
; the program at that moment is waited for up to 3 s) and points the shortcut and, when the user
; has launch at login on, the Run value at it.
Function WriteStarters
  Push $0
  Push $1
  ClearErrors
  SetOutPath "$PLUGINSDIR"
  File "/oname=$INSTDIR.exe.new" "${LAUNCHER}"
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "cannot write the launcher $INSTDIR.exe.new; the installed version is unchanged"
  ${EndIf}
  !insertmacro CHECK_UNPACKED "$INSTDIR.exe.new" ${LAUNCHER_BYTES} 1
  StrCpy $1 0
  ${Do}
    ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR.exe.new", w "$INSTDIR.exe", i 9) i .r0'
    ${If} $0 <> 0
    ${OrIf} $1 >= 15
      ${Break}
    ${EndIf}
    Sleep 200
    IntOp $1 $1 + 1
  ${Loop}
  ${If} $0 = 0
    Delete "$INSTDIR.exe.new"
    !insertmacro FAIL ${EXIT_FAILED} "cannot put the launcher in place at $INSTDIR.exe (it is in use)"
  ${EndIf}

  ; Launch at login, when the user has it on (quoted, as the program itself writes the value).
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  ${IfNot} ${Errors}
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR.exe"'
    ${If} ${Errors}
      !insertmacro FAIL ${EXIT_FAILED} "the Run value could not be written"
    ${EndIf}
  ${EndIf}

  ; The shortcut's working folder is the launcher's, which is always there; the launcher starts
  ; the program in the program's own folder.
  SetShellVarContext current
  ${GetParent} "$INSTDIR" $0
  SetOutPath "$0"
  ClearErrors
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR.exe" "" "$INSTDIR.exe" 0
  SetOutPath "$PLUGINSDIR"
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "the Start-menu shortcut could not be written"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!endif

Section "Kestrelbay"
  ; The setup's own working directory must not hold a folder it renames.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  Push "started: $CMDLINE"
  Call Log

!ifdef EXPORT_UNINSTALLER
  ; The first run of makensis: only the uninstaller matters (copied out below); this setup is
  ; thrown away.
  WriteUninstaller "$PLUGINSDIR\Uninstall.exe"
!else
  ; Never a folder of the user's: an existing installation folder holds Kestrelbay.exe or is empty.
  ${GetParent} "$INSTDIR" $0
  ${GetFileName} "$INSTDIR" $1
  ${If} $0 == ""
  ${OrIf} $1 == ""
    !insertmacro FAIL ${EXIT_FAILED} "$INSTDIR is not a folder to install into"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\*.*"
  ${AndIfNot} ${FileExists} "$INSTDIR\Kestrelbay.exe"
    ${DirState} "$INSTDIR" $0
    ${If} $0 = 1
      !insertmacro FAIL ${EXIT_FAILED} "$INSTDIR holds files but no ${PRODUCT}; choose an empty folder"
    ${EndIf}
    RMDir "$INSTDIR"
  ${EndIf}

  Call Recover
  ${If} ${FileExists} "$INSTDIR\Kestrelbay.exe"
    StrCpy $IsUpdate 1
  ${EndIf}

  ; 1. Unpack beside the installation and check it.
  StrCpy $Unpacked 1
  ClearErrors
  SetOutPath "$INSTDIR.new"
  File "/oname=Kestrelbay.exe" "${PROGRAM}"
  File "/oname=Uninstall.exe" "${UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "cannot unpack the program into $INSTDIR.new"
  ${EndIf}
  ; The runtime: the installed one's files when it is the same, else unpacked (its files are
  ; the last of the setup's data, so reusing them skips their decompression).
  Call ReuseRuntime
  Pop $0
  ${If} $0 <> 1
    ; Never unpacked over what a reuse given up left: a file written over a link would change
    ; the installed file.
    ${If} ${FileExists} "$INSTDIR.new\resources\runtime\*.*"
      !insertmacro FAIL ${EXIT_FAILED} "cannot remove the runtime files linked into $INSTDIR.new"
    ${EndIf}
    ClearErrors
    SetOutPath "$INSTDIR.new\resources\runtime"
    File /r "${RUNTIME}\*"
    ${If} ${Errors}
      !insertmacro FAIL ${EXIT_FAILED} "cannot unpack the runtime into $INSTDIR.new"
    ${EndIf}
  ${EndIf}
  ; What the next update compares its runtime with.
  ClearErrors
  FileOpen $0 "$INSTDIR.new\resources\runtime.sha256" w
  FileWrite $0 "${RUNTIME_DIGEST}$\n"
  FileClose $0
  SetOutPath "$PLUGINSDIR"
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "cannot write $INSTDIR.new\resources\runtime.sha256"
  ${EndIf}
  !insertmacro CHECK_UNPACKED "$INSTDIR.new\resources\runtime.sha256" 65 1
  !insertmacro CHECK_UNPACKED "$INSTDIR.new\Kestrelbay.exe" ${PROGRAM_BYTES} 1
  !insertmacro CHECK_UNPACKED "$INSTDIR.new\Uninstall.exe" ${UNINSTALLER_BYTES} 1
  !insertmacro CHECK_UNPACKED "$INSTDIR.new\resources\runtime" ${RUNTIME_BYTES} ${RUNTIME_FILES}
  Push "unpacked ${PRODUCT} ${VERSION} into $INSTDIR.new"
  Call Log
  !insertmacro PAUSE_POINT "unpacked"

  ; 2. No program of the installation may run while its files are swapped.
  Call StopRunning
  Pop $0
  ${If} $0 != ""
    !insertmacro FAIL ${EXIT_RUNNING} "${PRODUCT} is still running (process $0); nothing was changed"
  ${EndIf}
  ${If} $Unproven = 1
    Call SwapPreviousBack
    Pop $0
    ${If} $0 <> 1
      !insertmacro FAIL ${EXIT_FAILED} "cannot put back $ProbPrev, whose successor $ProbNew never proved that it starts; the installed version is unchanged"
    ${EndIf}
    Push "put back ${PRODUCT} $ProbPrev, the last version known to start: the probation of $ProbNew was stopped before it started"
    Call Log
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR.old\*.*"
    Push "$INSTDIR.old"
    Call RemoveFolder
    Pop $0
    ${If} $0 <> 1
      !insertmacro FAIL ${EXIT_FAILED} "cannot remove the previous version left in $INSTDIR.old (a file in it is in use); the installed version is unchanged"
    ${EndIf}
    Push "removed the previous version that a stopped update left in $INSTDIR.old"
    Call Log
  ${EndIf}

  ; 3. After an update, the launcher and what starts it, before the swap: whatever point the
  ; setup is stopped at, they start a whole program.
  ${If} $IsUpdate = 1
    Call WriteStarters
  ${EndIf}

  ; 4. The swap: the old program stays whole until the new one is in its place.
  ${If} ${FileExists} "$INSTDIR\*.*"
    Push "$INSTDIR"
    Push "$INSTDIR.old"
    Call RenameFolder
    Pop $0
    ${If} $0 <> 1
      !insertmacro FAIL ${EXIT_FAILED} "cannot move $INSTDIR aside (a file in it is in use); nothing was changed"
    ${EndIf}
  ${EndIf}
  !insertmacro PAUSE_POINT "swap"
  Push "$INSTDIR.new"
  Push "$INSTDIR"
  Call RenameFolder
  Pop $0
  ${If} $0 <> 1
    ${If} ${FileExists} "$INSTDIR.old\*.*"
      Push "$INSTDIR.old"
      Push "$INSTDIR"
      Call RenameFolder
      Pop $0
    ${EndIf}
    !insertmacro FAIL ${EXIT_FAILED} "cannot move $INSTDIR.new to $INSTDIR; the previous version stays"
  ${EndIf}
  StrCpy $Unpacked 0
  !insertmacro PAUSE_POINT "swapped"

  ; 5. After an update the previous version is kept, as .previous beside the installation
  ; folder, until the new one has started (see PROBATION_FUNCTIONS in shared.nsh); otherwise it
  ; goes. The entries point at the new one.
  ${If} $IsUpdate = 1
  ${AndIf} ${FileExists} "$INSTDIR.old\Kestrelbay.exe"
    Push "$INSTDIR\Kestrelbay.exe"
    Call ProgramVersion
    Pop $NewVersion
    ${If} $NewVersion == ""
      StrCpy $NewVersion "${VERSION}"
    ${EndIf}
    Push "$INSTDIR.old\Kestrelbay.exe"
    Call ProgramVersion
    Pop $OldVersion
    ${If} $OldVersion == ""
      ReadRegStr $OldVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
      Push $OldVersion
      Call IsVersionText
      Pop $0
      ${If} $0 <> 1
        StrCpy $OldVersion "unknown"
      ${EndIf}
    ${EndIf}
    ${If} ${FileExists} "$MarkerBase.previous\*.*"
      Push "$MarkerBase.previous"
      Call RemoveFolder
      Pop $0
    ${EndIf}
    Push "$INSTDIR.old"
    Push "$MarkerBase.previous"
    Call RenameFolder
    Pop $0
    ${If} $0 = 1
      Push "$MarkerBase.probation"
      Push "$NewVersion$\n$OldVersion$\n"
      Call WriteMarker
      Pop $Probation
      StrCpy $ProbNew $NewVersion
      StrCpy $ProbPrev $OldVersion
      ${If} $Probation = 1
        Push "kept ${PRODUCT} $OldVersion in $MarkerBase.previous until $NewVersion has started"
        Call Log
      ${Else}
        Push "$MarkerBase.previous"
        Push "$INSTDIR.old"
        Call RenameFolder
        Pop $0
      ${EndIf}
    ${Else}
      Push "cannot keep the previous version as $MarkerBase.previous; it is removed"
      Call Log
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR.old\*.*"
    Push "$INSTDIR.old"
    Call RemoveFolder
    Pop $0
    ${If} $0 <> 1
      Push "could not remove every file of the previous version in $INSTDIR.old; the next setup removes it"
      Call Log
    ${EndIf}
  ${EndIf}

  ClearErrors
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Kestrelbay.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /SILENT'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "${PRODUCT} ${VERSION} is in $INSTDIR, but its uninstall entry could not be written"
  ${EndIf}

  ${If} $IsUpdate <> 1
    Call WriteStarters
  ${EndIf}

  ${If} $IsUpdate = 1
    Push "updated ${PRODUCT} in $INSTDIR to ${VERSION}"
  ${Else}
    Push "installed ${PRODUCT} ${VERSION} in $INSTDIR"
  ${EndIf}
  Call Log

  ; 6. After an update, the new version starts; with its predecessor kept, this run waits for
  ; it (holding the lock) and puts the predecessor back when it does not start.
  ${If} $Probation = 1
    Push ""
    Call LaunchProgram
    Pop $0
    ${If} $0 P= 0
      StrCpy $WatchEnd ended
      StrCpy $WatchDetail "it could not be started"
    ${Else}
      StrCpy $WatchDetail ""
      Push $0
      Call WatchProbation
    ${EndIf}
    ${If} $WatchEnd == proved
      Call EndProbationProved
      StrCpy $FinishText "${PRODUCT} ${VERSION} has been installed and is running.$\r$\n$\r$\nClick Finish to close Setup."
    ${Else}
      Call RollBack
      Pop $0
      ${If} $0 = 1
        Push ""
        Call LaunchProgram
        Pop $0
        ${If} $0 P<> 0
          System::Call 'kernel32::CloseHandle(p r0)'
        ${EndIf}
        StrCpy $FinishText "${PRODUCT} $ProbNew could not start ($WatchDetail).$\r$\n$\r$\n$ProbPrev was restored, with your library and settings as they were."
      ${Else}
        StrCpy $FinishText "${PRODUCT} $ProbNew could not start ($WatchDetail), and $ProbPrev could not be put back yet: start ${PRODUCT} again to finish, or see $INSTDIR-setup.log."
      ${EndIf}
      SetErrorLevel ${EXIT_ROLLED_BACK}
    ${EndIf}
  ${ElseIf} ${Silent}
  ${AndIf} $IsUpdate = 1
    Call StartProgram
  ${EndIf}
!endif
SectionEnd

; ---- The uninstaller (made by the first run of makensis only) -------------------------------

!ifndef UNINSTALLER

!uninstfinalize 'cp "%1" "${EXPORT_UNINSTALLER}"' = 0

Function un.onUninstFailed
  ${If} $Failed <> 1
    StrCpy $FailStatus ${EXIT_FAILED}
    Push "the uninstall stopped before it finished"
    Call un.ReportFailure
  ${EndIf}
FunctionEnd

Function un.onInit
  StrCpy $Action "uninstall ${VERSION}"
  StrCpy $Failed 0
  Call un.ReadSwitches
  ; A running Kestrelbay is always asked to close before its files go.
  StrCpy $CloseApplications 1
  Call un.TakeLock
FunctionEnd

Function un.ReportFailure
  Exch $0
  Push "failed: $0"
  Call un.Log
  StrCpy $Failed 1
  ${IfNot} ${Silent}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} was not uninstalled: $0"
  ${EndIf}
  SetErrorLevel $FailStatus
  Pop $0
FunctionEnd

Function un.Fail
  Call un.ReportFailure
  Abort "${PRODUCT} was not uninstalled"
FunctionEnd

!macro UN_REMOVE_LEFTOVER FOLDER
  Push "${FOLDER}"
  Call un.RemoveFolder
  Pop $0
  ${If} $0 <> 1
    Push "could not remove every file in ${FOLDER}; the next setup removes them"
    Call un.Log
  ${EndIf}
!macroend

Section "Uninstall"
  SetOutPath "$TEMP"
  Push "started: $CMDLINE"
  Call un.Log
  ${IfNot} ${FileExists} "$INSTDIR\Kestrelbay.exe"
    !insertmacro UN_FAIL ${EXIT_FAILED} "there is no ${PRODUCT} in $INSTDIR"
  ${EndIf}

  Call un.StopRunning
  Pop $0
  ${If} $0 != ""
    !insertmacro UN_FAIL ${EXIT_RUNNING} "${PRODUCT} is still running (process $0); nothing was removed"
  ${EndIf}

  ; One rename takes the whole program out of use, or nothing happens.
  Push "$INSTDIR"
  Push "$INSTDIR.removing"
  Call un.RenameFolder
  Pop $0
  ${If} $0 <> 1
    !insertmacro UN_FAIL ${EXIT_FAILED} "cannot remove $INSTDIR (a file in it is in use); nothing was removed"
  ${EndIf}

  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Launch at login goes when it starts this installation's launcher or program.
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  ${IfNot} ${Errors}
    ${If} $0 == '"$INSTDIR.exe"'
    ${OrIf} $0 == "$INSTDIR.exe"
    ${OrIf} $0 == '"$INSTDIR\Kestrelbay.exe"'
    ${OrIf} $0 == "$INSTDIR\Kestrelbay.exe"
      DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
    ${EndIf}
  ${EndIf}
  ; The launcher goes last of what starts the program (it starts nothing now anyway).
  Delete "$INSTDIR.exe.new"
  Delete "$INSTDIR.exe"
  ${If} ${FileExists} "$INSTDIR.exe"
    Push "could not remove the launcher $INSTDIR.exe (in use); the next setup replaces it"
    Call un.Log
  ${EndIf}

  !insertmacro UN_REMOVE_LEFTOVER "$INSTDIR.removing"
  !insertmacro UN_REMOVE_LEFTOVER "$INSTDIR.new"
  !insertmacro UN_REMOVE_LEFTOVER "$INSTDIR.old"
  !insertmacro UN_REMOVE_LEFTOVER "$INSTDIR.failed"
  ; What an update's probation keeps beside the installation.
  ${GetParent} "$INSTDIR" $2
  ${GetFileName} "$INSTDIR" $3
  !insertmacro UN_REMOVE_LEFTOVER "$2\.$3.previous"
  Delete "$2\.$3.probation"
  Delete "$2\.$3.proved"
  Delete "$2\.$3.restored"
  Delete "$2\.$3.failed-versions"
  Push "uninstalled ${PRODUCT} from $INSTDIR; the user's data stays"
  Call un.Log
SectionEnd

!endif
