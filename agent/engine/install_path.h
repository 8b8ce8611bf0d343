// Where the agent's installation lies and where its PID file goes.
#pragma once

#include <string>

// Fills `szInstallPath` unless it is set already (by "-i"): VT_INSTALL_DIR
// when set, else the installation that the "/etc/<company>" link points
// into (the part of its target before the last "etc" component), else
// "/opt/<company>" when there is no such link; left empty when the link
// cannot be read for another reason or is no link. Returns szInstallPath.
const wchar_t *GetInstallPath();
// The installation path of the link target `target`: the text before its
// last "/etc" component; "/opt/<company>" when there is none.
std::string InstallPathFromLinkTarget(const std::string &target);
// "vtemagentd.pid" in VTSOCKPATH when that is set, else in
// "/var/run/<company>".
std::string PidFilePath();
