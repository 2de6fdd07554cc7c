; Installer of Travik for 64-bit Windows. Built by scripts/windows/package.sh:
;   makensis -DVERSION=1.0.0 -DLISTS=<folder with install.nsh and uninstall.nsh>
;            -DOUTFILE=<setup.exe> [-DICON=<travik.ico>] travik.nsi
; A silent install (/S) and a silent uninstall (/S) take the defaults and ask nothing.
; A 64-bit installer: it runs where only 64-bit programs run (and under a 64-bit-only Wine).
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "x64.nsh"

!define PRODUCT "Travik"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Travik"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "Software\${PRODUCT}" "InstallDir"
RequestExecutionLevel admin
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=0 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PRODUCT}"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_LANGDLL_ALLLANGUAGES
!define MUI_LANGDLL_REGISTRY_ROOT "HKLM"
!define MUI_LANGDLL_REGISTRY_KEY "Software\${PRODUCT}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "InstallerLanguage"
; Asked before any language is chosen, so it speaks all three.
!define MUI_LANGDLL_WINDOWTITLE "Travik: 语言 / 語言 / Language"
!define MUI_LANGDLL_INFO "请选择安装程序的语言。$\r$\n請選擇安裝程式的語言。$\r$\nPlease select the installer's language."
; The finish page starts nothing: the program would run elevated like the installer, and Windows
; refuses files dragged from Explorer into an elevated window.

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "$(EULA_FILE)"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the default, also for /S.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "TradChinese"
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_RESERVEFILE_LANGDLL

LangString NOT_64BIT ${LANG_SIMPCHINESE} "Travik 需要 64 位 Windows。"
LangString NOT_64BIT ${LANG_TRADCHINESE} "Travik 需要 64 位元 Windows。"
LangString NOT_64BIT ${LANG_ENGLISH} "Travik needs 64-bit Windows."
LangString SHORTCUT_TIP ${LANG_SIMPCHINESE} "压缩 Excel 工作簿中的图片"
LangString SHORTCUT_TIP ${LANG_TRADCHINESE} "壓縮 Excel 活頁簿中的圖片"
LangString SHORTCUT_TIP ${LANG_ENGLISH} "Make the pictures in Excel workbooks smaller"
LangString VERB_TEXT ${LANG_SIMPCHINESE} "用 Travik 缩小"
LangString VERB_TEXT ${LANG_TRADCHINESE} "用 Travik 縮小"
LangString VERB_TEXT ${LANG_ENGLISH} "Shrink with Travik"
; The licence page shows the EULA in the installer's language (copies with a byte-order mark,
; which the page needs to read UTF-8, made by package.sh).
LicenseLangString EULA_FILE ${LANG_SIMPCHINESE} "${LISTS}/EULA_zh_CN.txt"
LicenseLangString EULA_FILE ${LANG_TRADCHINESE} "${LISTS}/EULA_zh_TW.txt"
LicenseLangString EULA_FILE ${LANG_ENGLISH} "${LISTS}/EULA_English.txt"

; The right-click entry on workbooks and folders in Explorer, for every user. Explorer starts the
; program once per chosen file; the first window takes the others' files.
!macro WRITE_VERB CLASS
  WriteRegStr HKLM "Software\Classes\${CLASS}\shell\${PRODUCT}" "" "$(VERB_TEXT)"
  WriteRegStr HKLM "Software\Classes\${CLASS}\shell\${PRODUCT}" "Icon" '"$INSTDIR\travik.exe",0'
  WriteRegStr HKLM "Software\Classes\${CLASS}\shell\${PRODUCT}" "MultiSelectModel" "Player"
  WriteRegStr HKLM "Software\Classes\${CLASS}\shell\${PRODUCT}\command" "" \
    '"$INSTDIR\travik.exe" "%1"'
!macroend
!macro DELETE_VERB CLASS
  DeleteRegKey HKLM "Software\Classes\${CLASS}\shell\${PRODUCT}"
  DeleteRegKey /ifempty HKLM "Software\Classes\${CLASS}\shell"
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "$(NOT_64BIT)" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro MUI_UNGETLANGUAGE
FunctionEnd

Section "Travik" SecMain
  SectionIn RO
  !include "${LISTS}/install.nsh"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\travik.exe" "" "$INSTDIR\travik.exe" 0 \
    SW_SHOWNORMAL "" "$(SHORTCUT_TIP)"
  WriteRegStr HKLM "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\travik.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  !insertmacro WRITE_VERB "SystemFileAssociations\.xlsx"
  !insertmacro WRITE_VERB "SystemFileAssociations\.xlsm"
  !insertmacro WRITE_VERB "SystemFileAssociations\.xltx"
  !insertmacro WRITE_VERB "SystemFileAssociations\.xltm"
  !insertmacro WRITE_VERB "Directory"
SectionEnd

; Removes exactly what the installer put there; files the user added to the folder stay, and
; then so does the folder.
Section "Uninstall"
  !insertmacro DELETE_VERB "SystemFileAssociations\.xlsx"
  !insertmacro DELETE_VERB "SystemFileAssociations\.xlsm"
  !insertmacro DELETE_VERB "SystemFileAssociations\.xltx"
  !insertmacro DELETE_VERB "SystemFileAssociations\.xltm"
  !insertmacro DELETE_VERB "Directory"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  !include "${LISTS}/uninstall.nsh"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\${PRODUCT}"
SectionEnd
