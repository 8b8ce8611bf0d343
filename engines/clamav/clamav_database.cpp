// Loading and compiling the signature database (see clamav_database.h).
#include "engines/clamav/clamav_database.h"

#include "engines/clamav/clamav_scan.h"

#include "core/settings/scan_depth.h"
#include "core/text/parse_number.h"

#include <vtux/xreg.h>

#include <cstdlib>

namespace vt_clamav {

namespace {

constexpr const char *kDefaultFolder = "/var/lib/clamav";
// libclamav descends one level deeper than the daemon's "ScanDepth" (read
// with the daemon's own range and default, core/settings/scan_depth.h), the
// deepest level the daemon takes reports from; below that, the scan ends
// with libclamav's recursion alert, which is reported as a scan that did not
// reach everything.

bool read_key(const char *key, char *buffer, uint32_t size)
{
    return XRegGetValue(LOCAL_MACHINE, key, buffer, size) == 0;
}

} // namespace

engine_settings read_engine_settings()
{
    engine_settings s;
    char text[4096];
    s.database_folder = read_key("/VTUX/ScanDaemon/Database", text, sizeof text) && text[0] != '\0'
                            ? std::string(text)
                            : std::string(kDefaultFolder);
    long depth = vt::kScanDepthDefault;
    char number[32];
    if (read_key("/VTUX/ScanDaemon/ScanDepth", number, sizeof number)) {
        long value = 0;
        if (vt::parse_number<long>(number, vt::kScanDepthLowest, vt::kScanDepthDeepest, &value, vt::kCNumber))
            depth = value;
    }
    s.max_recursion = static_cast<uint32_t>(depth + 1);
    return s;
}

std::shared_ptr<const database> database::load(const engine_settings &settings)
{
    std::shared_ptr<database> db(new database);
    db->folder_ = settings.database_folder;
    auto fail = [&](cl_error_t rc, std::string text) {
        db->engine_.reset();
        db->failure_ = rc;
        db->failure_text_ = std::move(text);
        db->signatures_ = 0;
        return db;
    };
    db->engine_.reset(cl_engine_new());
    if (!db->engine_)
        return fail(CL_EMEM, cl_strerror(CL_EMEM));
    cl_error_t rc = cl_engine_set_num(db->engine_.get(), CL_ENGINE_MAX_RECURSION, settings.max_recursion);
    if (rc != CL_SUCCESS)
        return fail(rc, cl_strerror(rc));
    // libclamav's cache of clean layers stays on: a layer that was not
    // scanned whole never enters it (clamav_scan.h says how).
    // Engine-wide callbacks are set before the engine is shared: libclamav
    // does not guard them against scans running on other threads.
    install_scan_callbacks(db->engine_.get());
    unsigned int signatures = 0;
    rc = cl_load(db->folder_.c_str(), db->engine_.get(), &signatures, CL_DB_STDOPT);
    if (rc != CL_SUCCESS)
        return fail(rc, cl_strerror(rc));
    // A folder of empty signature files loads without error; an engine with
    // nothing to find would answer every scan clean.
    if (signatures == 0)
        return fail(CL_EMALFDB, "the folder holds no signatures");
    rc = cl_engine_compile(db->engine_.get());
    if (rc != CL_SUCCESS)
        return fail(rc, cl_strerror(rc));
    db->signatures_ = signatures;
    int error = 0;
    long long version = cl_engine_get_num(db->engine_.get(), CL_ENGINE_DB_VERSION, &error);
    db->version_ = error == CL_SUCCESS && version > 0 ? static_cast<uint32_t>(version) : 0;
    auto limit = [&](cl_engine_field field) {
        long long value = cl_engine_get_num(db->engine_.get(), field, &error);
        return error == CL_SUCCESS && value > 0 ? static_cast<uint64_t>(value) : 0;
    };
    db->max_file_size_ = limit(CL_ENGINE_MAX_FILESIZE);
    db->max_scan_size_ = limit(CL_ENGINE_MAX_SCANSIZE);
    db->max_files_ = limit(CL_ENGINE_MAX_FILES);
    db->max_scan_time_ = limit(CL_ENGINE_MAX_SCANTIME);
    db->max_recursion_ = static_cast<uint32_t>(limit(CL_ENGINE_MAX_RECURSION));
    return db;
}

} // namespace vt_clamav
