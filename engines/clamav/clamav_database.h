// The signature database of one loaded copy of the engine module: every
// signature file of the database folder compiled once into a libclamav
// engine, which all instances of that copy share (libclamav scans are
// thread-safe on one compiled engine). The last instance or the module's own
// reference to go frees it, so scans still running when the scan daemon
// switches to a newly loaded copy finish on this one.
//
// A folder that is missing, empty or damaged gives a database without an
// engine: it keeps libclamav's error, and every scan on it fails with that
// error instead of answering clean.
#pragma once

#include "core/base/ownership.h"

#include <clamav.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vt_clamav {

// Owns a libclamav engine and frees it when it goes.
using cl_engine_ptr = vt::c_ptr<cl_engine, cl_engine_free>;

// What the engine takes from the scan daemon's settings.
struct engine_settings {
    std::string database_folder; // "/VTUX/ScanDaemon/Database"
    uint32_t max_recursion = 0;  // libclamav's recursion limit: "ScanDepth" + 1
};

// The settings as they are now in the registry, each over its default
// (the folder "/var/lib/clamav" that Debian's freshclam keeps, the depth of
// core/settings/scan_depth.h).
engine_settings read_engine_settings();

class database {
public:
    // Loads and compiles the folder's signatures; never null.
    static std::shared_ptr<const database> load(const engine_settings &settings);
    database(const database &) = delete;
    database &operator=(const database &) = delete;

    // The compiled engine; null when the folder gave no usable signatures.
    const cl_engine *engine() const { return engine_.get(); }
    // CL_SUCCESS when usable, else the error every scan answers with.
    cl_error_t failure() const { return failure_; }
    // libclamav's text for the failure ("Malformed database" and the like).
    const std::string &failure_text() const { return failure_text_; }
    const std::string &folder() const { return folder_; }
    uint32_t signature_count() const { return signatures_; }
    // The database's own version (the daily version of the official one).
    uint32_t version() const { return version_; }
    // libclamav's limits: the size of one file or archive member, the bytes
    // and files one scan unpacks, the scan's time (milliseconds), the depth.
    uint64_t max_file_size() const { return max_file_size_; }
    uint64_t max_scan_size() const { return max_scan_size_; }
    uint64_t max_files() const { return max_files_; }
    uint64_t max_scan_time() const { return max_scan_time_; }
    uint32_t max_recursion() const { return max_recursion_; }

private:
    database() = default;

    cl_engine_ptr engine_;
    cl_error_t failure_ = CL_SUCCESS;
    std::string failure_text_;
    std::string folder_;
    uint32_t signatures_ = 0;
    uint32_t version_ = 0;
    uint64_t max_file_size_ = 0;
    uint64_t max_scan_size_ = 0;
    uint64_t max_files_ = 0;
    uint64_t max_scan_time_ = 0;
    uint32_t max_recursion_ = 0;
};

} // namespace vt_clamav
