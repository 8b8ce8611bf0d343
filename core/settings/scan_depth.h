// The scan daemon's "ScanDepth" (/VTUX/ScanDaemon/ScanDepth): how deep
// archives and other containers are opened. vtscand and the engine module
// each read the key on their own, so both take its range and default from
// here; the guide's table of settings keys states the same range and
// default, and the default settings file is made from that table.
// Header-only, nothing to link.
#pragma once

namespace vt {

// The range a configured or requested depth is held to, and the depth
// used while the key is missing or unreadable.
inline constexpr int kScanDepthLowest = 1;
inline constexpr int kScanDepthDeepest = 100;
inline constexpr int kScanDepthDefault = 16;

} // namespace vt
