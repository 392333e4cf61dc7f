; Kestrelbay's launcher: installed by the setup beside the installation folder, as
; %LOCALAPPDATA%\Programs\Kestrelbay.exe next to the folder %LOCALAPPDATA%\Programs\Kestrelbay.
; The Start-menu shortcut and the Run value (launch at login) start this file, which the setup
; never moves: it starts Kestrelbay.exe of the folder named like itself, with the arguments it
; was given and that folder as the working directory, and ends. When an update was stopped
; between its two renames (the folder moved aside to Kestrelbay.old, the new one not yet in
; place), it starts the previous version there instead; the next setup finishes the update.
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

Function .onInit
  ; The installation folder: this file's path without ".exe".
  StrCpy $0 "$EXEPATH" -4
  ${GetParameters} $1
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
