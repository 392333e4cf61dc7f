; Kestrelbay's launcher: installed by the setup beside the installation folder, as
; %LOCALAPPDATA%\Programs\Kestrelbay.exe next to the folder %LOCALAPPDATA%\Programs\Kestrelbay.
; The Start-menu shortcut and the Run value (launch at login) start this file, which the setup
; never moves: it starts Kestrelbay.exe of the folder named like itself, with the arguments it
; was given and that folder as the working directory, and ends. When an update was stopped
; between its two renames (the folder moved aside to Kestrelbay.old, the new one not yet in
; place), it starts the previous version there instead; the next setup finishes the update.
; When a new version's probation was left unfinished (its setup was stopped, see shared.nsh)
; and no setup runs, it finishes it first: with the new version's proof it removes the previous
; version; without one it watches the new version (starting it unless it runs) as the setup
; would, and puts the previous version back when it does not start.
;
; Exit status: 0 started; 2 there is no Kestrelbay to start, or it could not be started (a
; message says which).
;
; build-setup makes it with makensis from this script. Defines:
;   VERSION   major.minor.patch
;   ICON      the program's icon (.ico)
;   OUTFILE   the program makensis writes

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
SilentInstall silent
; Nothing is carried, so there is nothing to check at every start.
CRCCheck off

!ifndef VERSION
  !error "VERSION must be defined (installer/windows/build-setup defines it)"
!endif
!ifndef ICON
  !error "ICON must be defined (installer/windows/build-setup defines it)"
!endif
!ifndef OUTFILE
  !error "OUTFILE must be defined (installer/windows/build-setup defines it)"
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include "${__FILEDIR__}/shared.nsh"
; The launcher uses only some of the functions it shares with the setup.
!pragma warning disable 6010
!insertmacro COMMON_FUNCTIONS ""
!insertmacro PROBATION_FUNCTIONS

Name "Kestrelbay"
Caption "Kestrelbay"
OutFile "${OUTFILE}"
Icon "${ICON}"
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Kestrelbay"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Kestrelbay"
VIAddVersionKey /LANG=1033 "CompanyName" "Kestrelbay"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Kestrelbay"

Var LaunchArgs  ; the arguments this launcher was given, for the program

; Finishes what a probation whose watcher was stopped left (see RecoverProbation in shared.nsh),
; when no setup or watcher holds the lock. A probation that never proved itself is run again
; here: the new version is started (unless it runs already) and watched as the setup watches
; it, and the previous version is put back when it does not start. Pushes 1 when the program
; was started here.
Function FinishProbation
  Push $0
  Push $1
  StrCpy $1 0
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${SETUP_MUTEX}") p .r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r0, i 0) i .r0'
    ${If} $0 = 0
    ${OrIf} $0 = 0x80
      ; The lock stays held until this launcher ends.
      Call ReadProbationBound
      Call RecoverProbation
      Pop $0
      ${If} $0 == unproven
        Push "the probation of ${PRODUCT} $ProbNew was stopped before it proved itself: watching it again"
        Call Log
        Call FindRunning
        Pop $0
        StrCpy $WatchDetail ""
        ${If} $0 == ""
          Push $LaunchArgs
          Call LaunchProgram
          Pop $0
          StrCpy $1 1
        ${Else}
          StrCpy $0 0
        ${EndIf}
        Push $0
        Call WatchProbation
        ${If} $WatchEnd == proved
          Call EndProbationProved
        ${Else}
          Call RollBack
          Pop $0
          StrCpy $1 0
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
  StrCpy $0 $1
  Pop $1
  Exch $0
FunctionEnd

Function .onInit
  ; The installation folder: this file's path without ".exe".
  StrCpy $INSTDIR "$EXEPATH" -4
  StrCpy $0 "$INSTDIR"
  StrCpy $Action "launcher ${VERSION}"
  StrCpy $EndFound 0
  ${GetParameters} $LaunchArgs
  StrCpy $1 $LaunchArgs
  Call SetMarkerBase
  ; Only when a probation was under way is there anything to finish.
  ${If} ${FileExists} "$MarkerBase.probation"
  ${OrIf} ${FileExists} "$MarkerBase.previous\*.*"
    Call FinishProbation
    Pop $2
    ${If} $2 = 1
      SetErrorLevel 0
      Quit
    ${EndIf}
    ; A rollback under way (by a setup or another launcher) puts the previous version back in
    ; moments.
    StrCpy $2 0
    ${Do}
      ${If} ${FileExists} "$0\Kestrelbay.exe"
      ${OrIf} ${FileExists} "$0.old\Kestrelbay.exe"
      ${OrIf} $2 >= 50
        ${Break}
      ${EndIf}
      Sleep 200
      IntOp $2 $2 + 1
    ${Loop}
  ${EndIf}
  ${If} ${FileExists} "$0\Kestrelbay.exe"
    StrCpy $2 "$0"
  ${ElseIf} ${FileExists} "$0.old\Kestrelbay.exe"
    StrCpy $2 "$0.old"
  ${Else}
    MessageBox MB_OK|MB_ICONSTOP "Kestrelbay is not installed in $0. Run its setup program to install it again."
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetOutPath "$2"
  ; Quit from here ends with status 2 unless a status was set.
  SetErrorLevel 0
  ClearErrors
  ${If} $1 == ""
    Exec '"$2\Kestrelbay.exe"'
  ${Else}
    Exec '"$2\Kestrelbay.exe" $1'
  ${EndIf}
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Kestrelbay could not be started from $2."
    SetErrorLevel 2
  ${EndIf}
  Quit
FunctionEnd

Section
SectionEnd
