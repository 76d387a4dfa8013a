; vizor's Windows installer (NSIS 3, built by packaging/windows/make-installer).
; For the user alone (no administrator needed) or for every user of the
; machine; a Start-menu entry with the icon, an uninstaller in Apps and
; features, and the images' folder explained on the last page.
;
;   makensis -DVERSION=2.0.15 -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> vizor.nsi
; A 64-bit installer for a 64-bit program: it writes the 64-bit registry
; view and Program Files, with no 32-bit redirection in between.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "vizor-${VERSION}-windows-x64-setup.exe"
!endif

!define PRODUCT "vizor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\vizor"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"

; Per user (the default: no administrator) or per machine, chosen on a page
; of its own or with /AllUsers or /CurrentUser on the command line.
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${PRODUCT}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallMode"
!include MultiUser.nsh
!include MUI2.nsh

!define MUI_ICON "${STAGE}\vizor.ico"
!define MUI_UNICON "${STAGE}\vizor.ico"
!define MUI_ABORTWARNING

!define MUI_FINISHPAGE_TITLE "vizor is installed"
!define MUI_FINISHPAGE_TEXT "vizor is in the Start menu.$\r$\n$\r$\n\
Put the firmware images (the .mot files) in the folder$\r$\n\
    %LOCALAPPDATA%\vizor\Data$\r$\n\
($LOCALAPPDATA\vizor\Data for you; each user has one, made now for you). \
vizor looks first in a Data folder where it is started, then there.$\r$\n$\r$\n\
The update log and the history that field support asks for are written beside it, \
in %LOCALAPPDATA%\vizor. For the command line use vizor-cli in a console \
(vizor-cli --help)."
!define MUI_FINISHPAGE_RUN "$INSTDIR\vizor.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start vizor"
!define MUI_FINISHPAGE_SHOWREADME "$LOCALAPPDATA\vizor\Data"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Open the Data folder"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENCE.txt"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "vizor maintainers; see LICENCE.txt"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

Function .onInit
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "vizor" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\vizor.exe"
  File "${STAGE}\vizor-cli.exe"
  File "${STAGE}\README.md"
  File "${STAGE}\LICENCE.txt"
  File "${STAGE}\vizor.ico"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The images' folder of the user who installs; every other user's is
  ; made by vizor's first look, or by hand.
  CreateDirectory "$LOCALAPPDATA\vizor\Data"

  ; $SMPROGRAMS is the user's or everyone's Start menu, as the mode says.
  CreateShortcut "$SMPROGRAMS\vizor.lnk" "$INSTDIR\vizor.exe" "" "$INSTDIR\vizor.ico" 0 \
    SW_SHOWNORMAL "" "Update alarm panel firmware over a serial line"

  ; SHCTX is HKCU or HKLM, as the mode says.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "vizor maintainers"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vizor.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallMode" "$MultiUser.InstallMode"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" \
    '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" \
    '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecProgram} $0
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The images, the update logs and the history are the user's: they stay.
Section "Uninstall"
  Delete "$SMPROGRAMS\vizor.lnk"
  Delete "$INSTDIR\vizor.exe"
  Delete "$INSTDIR\vizor-cli.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\LICENCE.txt"
  Delete "$INSTDIR\vizor.ico"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
