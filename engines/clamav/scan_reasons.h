// Why an object was not fully scanned, as the log says it, and what the
// scan (clamav_scan.cpp) and the zips' second reading (zip_layers.cpp) make
// of libclamav's types and limits.
#pragma once

#include <clamav.h>

#include <cstdint>
#include <string>

namespace vt_clamav {

constexpr char kArchivesOff[] = "archives off: the request leaves archives unopened";
constexpr char kSizeLimit[] = "size limit";
constexpr char kFileLimit[] = "file-count limit";
constexpr char kDepthLimit[] = "depth";
constexpr char kTimeLimit[] = "time";
constexpr char kTimeReached[] = "time: the scan's time limit was reached";
constexpr char kEncrypted[] = "encrypted";

// True for the types libclamav opens with its zip parser.
bool is_zip_type(const char *type);

// True for the containers whose streams libclamav reassembles from sectors
// chained in any order (compound files).
bool is_reassembled_type(const char *type);

// libclamav's own limits (file and scan size, file count, scan time,
// recursion) stopped part of the scan.
bool limit_result(cl_error_t rc);

// The reason for one of libclamav's limit results or alerts.
std::string limit_reason(const char *what);

// Where the notice of a limit belongs: the file count and the time are the
// object's, whatever member came last; the others the layer's at `depth`.
uint32_t limit_depth(const char *what, uint32_t depth);

} // namespace vt_clamav
