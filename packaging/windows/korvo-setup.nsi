; Installer of Korvo Setup for 64-bit Windows (NSIS 3). Build it with
; make-installer.sh beside this file, which passes these defines:
;
;   KORVO_VERSION         the version shown and registered, e.g. 1.0.0
;   KORVO_FILE_VERSION    the same as four numbers for the version resource
;   KORVO_OUTFILE         the installer to write (absolute path)
;   KORVO_ICON            resources/korvo-setup.ico (absolute path)
;   KORVO_INSTALL_LIST    .nsh with the macro KORVO_INSTALL_FILES: SetOutPath and
;                         File for every folder and file of the program folder
;   KORVO_UNINSTALL_LIST  .nsh with the macros KORVO_CHECK_FILES (KORVO_CHECK_FILE
;                         for every file to install), KORVO_DELETE_FILES (every
;                         installed file by name) and KORVO_REMOVE_FOLDERS (every
;                         installed folder, deepest first)
;
; Who it installs for:
;   - run by a standard user (or an administrator whose token is not elevated):
;     for that user only, in $LOCALAPPDATA\Programs\Korvo Setup, registered
;     under HKCU, shortcut in that user's Start menu;
;   - run elevated: for all users, in $PROGRAMFILES64\Korvo Setup, registered
;     under HKLM, shortcut in the common Start menu.
;   /CURRENTUSER and /ALLUSERS force either; /ALLUSERS without administrator
;   rights stops before anything is written, with exit code 740
;   (ERROR_ELEVATION_REQUIRED). /D=FOLDER (last on the command line, unquoted)
;   chooses the folder, /S installs silently.
;
; An installation for the other of the two (registered under the other hive)
; would stay beside this one as a second entry under Apps. The installer asks
; whether to replace it (Yes: its uninstaller runs before this installation's
; files are written; No: both stay; Cancel: nothing is done). Silently it is
; replaced, unless /KEEPOTHER is given, which keeps it without asking. An
; installation for all users is removed only with administrator rights: in
; the GUI the system asks for them; silently, without them, the installer
; stops before anything is written, with exit code 740.
;
; The mode is written to korvo-uninstall.ini next to the uninstaller, which
; reads it in un.onInit to know which hive and Start menu to clean.
;
; The uninstaller removes exactly what the installer wrote, by name: the folder
; may have been pointed at a place that holds other files, so it never removes
; a folder that is not empty.
;
; Test-only define: KORVO_TEST_STANDARD_USER makes the installer and the
; uninstaller take the paths of a user without administrator rights even when
; the user is an administrator, as under Wine, where the user always is.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef KORVO_VERSION | KORVO_FILE_VERSION | KORVO_OUTFILE | KORVO_ICON | KORVO_INSTALL_LIST | KORVO_UNINSTALL_LIST
  !error "korvo-setup.nsi is built by make-installer.sh, which defines KORVO_VERSION, KORVO_FILE_VERSION, KORVO_OUTFILE, KORVO_ICON, KORVO_INSTALL_LIST and KORVO_UNINSTALL_LIST"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!include "${KORVO_INSTALL_LIST}"
!include "${KORVO_UNINSTALL_LIST}"

!define PRODUCT "Korvo Setup"
!define PUBLISHER "Korvo"
!define PROGRAM_EXE "korvo-setup.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvoSetup"
!define UNINSTALLER "korvo-uninstall.exe"
!define MODE_FILE "korvo-uninstall.ini"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The technicians' guide, an HTML file in the program folder, opened by the
; browser the user has chosen for HTML files.
!define GUIDE_FILE "user-guide.html"
!define GUIDE_SHORTCUT "$SMPROGRAMS\${PRODUCT} User Guide.lnk"
!define ERROR_ELEVATION_REQUIRED 740
; $INSTDIR as NSIS leaves it when no valid /D= was given. It is never a real
; folder (no drive), so .onInit can tell it from a /D= folder; its last part
; is what the directory page's Browse button appends to the chosen folder.
!define NO_FOLDER_GIVEN "\${PRODUCT}"

Name "${PRODUCT}"
Caption "${PRODUCT} ${KORVO_VERSION} installation"
UninstallCaption "${PRODUCT} uninstallation"
BrandingText "${PRODUCT} ${KORVO_VERSION}"
OutFile "${KORVO_OUTFILE}"
InstallDir "${NO_FOLDER_GIVEN}"
; A file that cannot be written (the program still running) stops the
; installation instead of being skipped.
AllowSkipFiles off

VIProductVersion "${KORVO_FILE_VERSION}"
VIFileVersion "${KORVO_FILE_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${KORVO_VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${KORVO_VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 Korvo Setup developers"

Var AllUsers     ; 1: for all users (HKLM, common Start menu); 0: current user
Var IsAdmin      ; 1 when the process token is an administrator's
Var ModeText     ; the mode in words, for the directory page
Var OtherDir     ; the folder of an installation for the other mode ("" if none)
Var OtherFound   ; 1 when the other mode's hive holds a registration
Var OtherAllUsers ; 1 when that other installation is the one for all users
Var OtherText    ; its mode in words
Var OtherVersion ; its version
Var ReplaceOther ; 1: remove it before installing

; ---------------------------------------------------------------- pages

!define MUI_ICON "${KORVO_ICON}"
!define MUI_UNICON "${KORVO_ICON}"
!define MUI_ABORTWARNING

!define MUI_WELCOMEPAGE_TITLE "Welcome to the installation of ${PRODUCT} ${KORVO_VERSION}"
!define MUI_WELCOMEPAGE_TEXT "${PRODUCT} updates the firmware of a Korvo video test-pattern generator over a serial port.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!define MUI_DIRECTORYPAGE_TEXT_TOP "${PRODUCT} will be installed $ModeText in the following folder. To install it in another folder, click Browse and choose it."
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${PRODUCT} is installed"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---------------------------------------------------------------- shared

; Whether the process token is an administrator's: 1 or 0 in OUT.
!macro KORVO_CHECK_ADMIN OUT
  !ifdef KORVO_TEST_STANDARD_USER
    StrCpy ${OUT} 0
  !else
    System::Call 'shell32::IsUserAnAdmin() i .s'
    Pop ${OUT}
    ; "error" when the call itself failed: treat it as a standard user.
    ${If} ${OUT} == "error"
    ${OrIf} ${OUT} = 0
      StrCpy ${OUT} 0
    ${Else}
      StrCpy ${OUT} 1
    ${EndIf}
  !endif
!macroend

; Sets $R7 to PATH if it is there but cannot be opened for writing: the
; program (or a DLL it loaded) is running. Only the first such file is kept.
!macro KORVO_CHECK_FILE PATH
  ${If} $R7 == ""
  ${AndIf} ${FileExists} "${PATH}"
    ClearErrors
    FileOpen $R6 "${PATH}" a
    ${If} ${Errors}
      StrCpy $R7 "${PATH}"
    ${Else}
      FileClose $R6
    ${EndIf}
  ${EndIf}
!macroend

; Before anything is deleted or overwritten: stop (after Retry, in the GUI)
; while a file of the program in $INSTDIR is in use, rather than leave a
; half-replaced or half-removed program.
!macro KORVO_STOP_WHILE_IN_USE
  check_files:
  StrCpy $R7 ""
  !insertmacro KORVO_CHECK_FILES
  ${If} $R7 != ""
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R7 cannot be written: ${PRODUCT} may still be running.$\r$\n$\r$\nClose ${PRODUCT} and korvo-cli, then click Retry." /SD IDCANCEL IDRETRY check_files
    DetailPrint "$R7 is in use."
    SetErrorLevel 2
    Abort
  ${EndIf}
!macroend

; Shell folders ($SMPROGRAMS) and SHCTX (HKLM or HKCU) follow $AllUsers.
!macro KORVO_USE_MODE
  ${If} $AllUsers = 1
    SetShellVarContext all
    StrCpy $ModeText "for all users of this computer"
  ${Else}
    SetShellVarContext current
    StrCpy $ModeText "for your account only"
  ${EndIf}
!macroend

; ---------------------------------------------------------------- installer

Function .onInit
  SetRegView 64
  !insertmacro KORVO_CHECK_ADMIN $IsAdmin

  ${GetParameters} $R0
  StrCpy $R1 ""
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R2
  ${IfNot} ${Errors}
    StrCpy $R1 "all"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $R2
  ${IfNot} ${Errors}
    ${If} $R1 == "all"
      MessageBox MB_ICONSTOP|MB_OK "/ALLUSERS and /CURRENTUSER cannot be given together." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $R1 "current"
  ${EndIf}

  ${If} $R1 == "all"
    ${If} $IsAdmin = 0
      MessageBox MB_ICONSTOP|MB_OK "Installing ${PRODUCT} for all users needs administrator rights.$\r$\n$\r$\nRun the installer as administrator, or without /ALLUSERS to install it for your account only." /SD IDOK
      SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
      Quit
    ${EndIf}
    StrCpy $AllUsers 1
  ${ElseIf} $R1 == "current"
    StrCpy $AllUsers 0
  ${Else}
    StrCpy $AllUsers $IsAdmin
  ${EndIf}
  !insertmacro KORVO_USE_MODE

  ; Without /D=, the folder of an installation in the same mode (an upgrade),
  ; else the mode's usual folder.
  ${If} $INSTDIR == "${NO_FOLDER_GIVEN}"
    ReadRegStr $R0 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R0 != ""
    ${AndIf} ${FileExists} "$R0\${MODE_FILE}"
      StrCpy $INSTDIR $R0
    ${ElseIf} $AllUsers = 1
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ${Else}
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
    ${EndIf}
  ${EndIf}

  ; The registration of the other mode, under the other hive.
  ${If} $AllUsers = 1
    StrCpy $OtherAllUsers 0
    StrCpy $OtherText "for your account only"
    ReadRegStr $R3 HKCU "${UNINSTALL_KEY}" "DisplayName"
    ReadRegStr $OtherDir HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ReadRegStr $OtherVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${Else}
    StrCpy $OtherAllUsers 1
    StrCpy $OtherText "for all users of this computer"
    ReadRegStr $R3 HKLM "${UNINSTALL_KEY}" "DisplayName"
    ReadRegStr $OtherDir HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ReadRegStr $OtherVersion HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${EndIf}
  StrCpy $OtherFound 0
  ${If} $R3 != ""
  ${OrIf} $OtherDir != ""
    StrCpy $OtherFound 1
  ${EndIf}
  StrCpy $ReplaceOther 0
  ${If} $OtherFound = 1
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/KEEPOTHER" $R2
    ${If} ${Errors}
      ${If} ${Silent}
        StrCpy $ReplaceOther 1
      ${Else}
        StrCpy $R4 ""
        ${If} $OtherAllUsers = 1
        ${AndIf} $IsAdmin = 0
          StrCpy $R4 "$\r$\n$\r$\nRemoving it needs administrator rights: Windows will ask for them."
        ${EndIf}
        MessageBox MB_YESNOCANCEL|MB_ICONQUESTION "${PRODUCT} $OtherVersion is already installed $OtherText, in $OtherDir. Kept beside this installation, it stays a second entry under Apps.$\r$\n$\r$\nReplace it? Yes removes it before ${PRODUCT} ${KORVO_VERSION} is installed $ModeText, No keeps both, Cancel stops here.$R4" IDYES other_replace IDNO other_keep
        SetErrorLevel 1
        Quit
        other_replace:
        StrCpy $ReplaceOther 1
        other_keep:
      ${EndIf}
    ${EndIf}
    ${If} $ReplaceOther = 1
    ${AndIf} $OtherAllUsers = 1
    ${AndIf} $IsAdmin = 0
    ${AndIf} ${Silent}
      MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} $OtherVersion is installed for all users of this computer, in $OtherDir: replacing it needs administrator rights.$\r$\n$\r$\nRun the installer as administrator, or with /KEEPOTHER to install beside it." /SD IDOK
      SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; Runs the uninstaller of an earlier installation in the folder $R9, in place
; (_?=), so that files the new version no longer ships do not stay behind
; unregistered. A folder without our mode file is not ours: left alone. When
; that uninstaller fails (the old version running, or installed for all users
; and we are not an administrator) nothing has been removed and the
; installation stops here.
Function RemoveEarlierInstallation
  ${IfNot} ${FileExists} "$R9\${MODE_FILE}"
  ${OrIfNot} ${FileExists} "$R9\${UNINSTALLER}"
    Return
  ${EndIf}
  DetailPrint "Removing the earlier installation in $R9"
  ClearErrors
  ExecWait '"$R9\${UNINSTALLER}" /S _?=$R9' $R8
  ${If} ${Errors}
  ${OrIf} $R8 <> 0
    DetailPrint "The earlier installation in $R9 could not be removed (exit code $R8)."
    MessageBox MB_ICONSTOP|MB_OK "The earlier installation of ${PRODUCT} in $R9 could not be removed: it may still be running, or it was installed by an administrator. Close it and run the installer again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${ElseIf} $R9 != $INSTDIR
    ; Run in place, the uninstaller could not delete itself.
    Delete "$R9\${UNINSTALLER}"
    RMDir "$R9"
  ${EndIf}
FunctionEnd

; Removes the installation for the other mode that .onInit found, by its
; own uninstaller, so that Apps lists one ${PRODUCT}. When that fails nothing
; of this installation has been written and it stops here.
Function RemoveOtherInstallation
  ${If} $OtherDir != ""
  ${AndIf} ${FileExists} "$OtherDir\${MODE_FILE}"
  ${AndIf} ${FileExists} "$OtherDir\${UNINSTALLER}"
    ${If} $OtherAllUsers = 1
    ${AndIf} $IsAdmin = 0
      ; Only in the GUI (.onInit stops a silent run). A copy of its
      ; uninstaller runs with administrator rights, the system asking for
      ; them; run from here, it can delete its original too.
      DetailPrint "Removing the installation for all users in $OtherDir"
      InitPluginsDir
      ClearErrors
      CopyFiles /SILENT "$OtherDir\${UNINSTALLER}" "$PLUGINSDIR\other-uninstall.exe"
      ${IfNot} ${Errors}
        ExecShellWait "runas" "$PLUGINSDIR\other-uninstall.exe" "/S _?=$OtherDir"
      ${EndIf}
      ${If} ${Errors}
      ${OrIf} ${FileExists} "$OtherDir\${MODE_FILE}"
        DetailPrint "The installation for all users in $OtherDir could not be removed."
        MessageBox MB_ICONSTOP|MB_OK "The installation of ${PRODUCT} for all users in $OtherDir could not be removed: it may still be running, or administrator rights were not given. Nothing has been installed." /SD IDOK
        SetErrorLevel 2
        Abort
      ${EndIf}
    ${Else}
      StrCpy $R9 $OtherDir
      Call RemoveEarlierInstallation
    ${EndIf}
  ${ElseIf} $OtherAllUsers = 1
    ; Only its registration is left (its folder is gone, or is not ours).
    ${If} $IsAdmin = 1
      DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ${Else}
      DetailPrint "The entry under Apps of the installation for all users stays: only an administrator can remove it."
    ${EndIf}
  ${Else}
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
FunctionEnd

Section "-${PRODUCT}" SecProgram
  !insertmacro KORVO_STOP_WHILE_IN_USE
  ${If} $ReplaceOther = 1
    Call RemoveOtherInstallation
  ${EndIf}
  ReadRegStr $R9 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R9 != ""
  ${AndIf} $R9 != $INSTDIR
    Call RemoveEarlierInstallation
  ${EndIf}
  StrCpy $R9 $INSTDIR
  Call RemoveEarlierInstallation

  !insertmacro KORVO_INSTALL_FILES

  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} $AllUsers = 1
    WriteINIStr "$INSTDIR\${MODE_FILE}" "Installation" "Mode" "AllUsers"
  ${Else}
    WriteINIStr "$INSTDIR\${MODE_FILE}" "Installation" "Mode" "CurrentUser"
  ${EndIf}
  WriteINIStr "$INSTDIR\${MODE_FILE}" "Installation" "Version" "${KORVO_VERSION}"

  ; The working folder of the shortcut is $OUTDIR, the installation folder.
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM_EXE}" "" "$INSTDIR\${PROGRAM_EXE}" 0 \
    SW_SHOWNORMAL "" "Update a Korvo video test-pattern generator"
  CreateShortcut "${GUIDE_SHORTCUT}" "$INSTDIR\${GUIDE_FILE}" "" "" 0 \
    SW_SHOWNORMAL "" "How to update a Korvo generator with Korvo Setup"

  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${KORVO_VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_EXE},0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KB: what the File lines of this section unpack.
  SectionGetSize ${SecProgram} $R0
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $R0
SectionEnd

; ---------------------------------------------------------------- uninstaller

Function un.onInit
  SetRegView 64
  !insertmacro KORVO_CHECK_ADMIN $IsAdmin

  ReadINIStr $R0 "$INSTDIR\${MODE_FILE}" "Installation" "Mode"
  ${If} $R0 == "AllUsers"
    StrCpy $AllUsers 1
  ${ElseIf} $R0 == "CurrentUser"
    StrCpy $AllUsers 0
  ${Else}
    ; No mode file: an uninstallation that stopped after removing it. The
    ; registration that names this folder tells the mode.
    ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R1 == $INSTDIR
      StrCpy $AllUsers 1
    ${ElseIf} $R2 == $INSTDIR
      StrCpy $AllUsers 0
    ${Else}
      MessageBox MB_ICONSTOP|MB_OK "There is no installation of ${PRODUCT} in $INSTDIR." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}

  ${If} $AllUsers = 1
  ${AndIf} $IsAdmin = 0
    ; Silent: no prompt of any kind, just the exit code. Otherwise start this
    ; uninstaller again with administrator rights (the system asks for
    ; consent) and wait for it; /ELEVATED keeps it from asking twice.
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/ELEVATED" $R1
    ${If} ${Silent}
    ${OrIfNot} ${Errors}
      MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} was installed for all users: uninstalling it needs administrator rights." /SD IDOK
      SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
      Quit
    ${EndIf}
    ClearErrors
    ExecShellWait "runas" "$EXEPATH" "/ELEVATED _?=$INSTDIR"
    ${If} ${Errors}
      MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} was installed for all users: uninstalling it needs administrator rights." /SD IDOK
      SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
    ${ElseIf} ${FileExists} "$INSTDIR\${MODE_FILE}"
      SetErrorLevel 2
    ${EndIf}
    Quit
  ${EndIf}

  !insertmacro KORVO_USE_MODE
FunctionEnd

Section "Uninstall"
  !insertmacro KORVO_STOP_WHILE_IN_USE
  ; The program's files first: if one still cannot be deleted, stop with the
  ; registration and the mode file in place, so that running the uninstaller
  ; again finishes the job.
  ClearErrors
  !insertmacro KORVO_DELETE_FILES
  ${If} ${Errors}
    DetailPrint "Some files in $INSTDIR could not be deleted."
    MessageBox MB_ICONSTOP|MB_OK "Some files of ${PRODUCT} in $INSTDIR could not be deleted: it may still be running. Close it and run the uninstaller again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; Without /r: a folder that still holds files of someone else's stays.
  !insertmacro KORVO_REMOVE_FOLDERS

  ; The shortcut and the registration belong to this folder only if the
  ; registration names it (a newer installation elsewhere keeps its own).
  ReadRegStr $R0 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 == $INSTDIR
  ${OrIf} $R0 == ""
    Delete "${SHORTCUT}"
    Delete "${GUIDE_SHORTCUT}"
    DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  ${EndIf}

  Delete "$INSTDIR\${MODE_FILE}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
SectionEnd
