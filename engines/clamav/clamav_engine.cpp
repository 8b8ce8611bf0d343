// The engine library "vtcore.so" over Debian's libclamav, as the scan daemon
// loads it: the six entry points of <vtux/vtcore.h>.
//
// The daemon loads a fresh copy of the library for each engine it starts
// (at start-up and at every engine switch) and calls CoreInitEx once per
// copy: that is when the copy reads its settings and compiles the database
// (clamav_database.h). Instances share the compiled database and keep it
// alive; CoreUninit drops the copy's own reference. A copy whose database
// could not be used still initialises, says so once (standard error, which
// the daemon's launcher shows while it starts, and the log) and fails every
// scan with libclamav's error, so that no object is ever answered clean by
// an engine that has nothing to look for. The daemon keeps its current
// engine when a switch brings one without signatures.
//
// Threads: CoreInitEx, CoreUninit and the instance calls come from the
// daemon's threads; the module's state has one lock, never held during a
// scan. An instance is used by one thread at a time.
#include "engines/clamav/clamav_database.h"
#include "engines/clamav/clamav_engine.h"
#include "engines/clamav/clamav_scan.h"

#include <vtux/export.h>
#include <vtux/liblog.h>
#include <vtux/vtcore.h>

#include <clamav.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

struct instance {
    std::shared_ptr<const vt_clamav::database> db;
    vt_clamav::scan_options options;
    uint32_t depth_1 = UINT32_MAX; // options 40 and 41, the same value from the daemon
    uint32_t depth_2 = UINT32_MAX;
    vt_clamav::scan_state scan; // its buffers are kept from one scan to the next
};

std::mutex g_lock; // guards the three below
std::shared_ptr<const vt_clamav::database> g_database;
std::string g_version_text;
const char *g_version_pointer = nullptr; // CoreGet hands out its address

// Each copy of this module links libclamav; the copies come and go, but
// libclamav keeps process-wide state (its one-time initialisation, its
// logger) that must not be unloaded and loaded again under the daemon.
void pin_libclamav()
{
    Dl_info where{};
    if (dladdr(reinterpret_cast<void *>(&cl_init), &where) != 0 && where.dli_fname != nullptr)
        dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

std::string version_text(const vt_clamav::database &db)
{
    std::string text = std::string("libclamav ") + cl_retver();
    if (db.engine() == nullptr)
        return text + ", no database";
    return text + ", database " + std::to_string(db.version());
}

void report_unusable(const vt_clamav::database &db)
{
    fprintf(stderr,
            "antivirus engine: no usable signature database in \"%s\": %s; every scan fails until one is installed\n",
            db.folder().c_str(), db.failure_text().c_str());
    liblogng_log_string(LOG_MSG_ERROR, "no usable signature database in \"%s\": %s", db.folder().c_str(),
                        db.failure_text().c_str());
}

instance *instance_of(core_handle handle)
{
    return reinterpret_cast<instance *>(handle);
}

} // namespace

using vt_clamav::kEntryFailed;
using vt_clamav::kEntryOk;

extern "C" {

VT_EXPORT int CoreInitEx(core_init_record *record)
{
    if (record == nullptr || record->size != CORE_INIT_RECORD_SIZE || record->plugin_dir == nullptr)
        return kEntryFailed;
    pin_libclamav();
    if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS)
        return kEntryFailed;
    std::shared_ptr<const vt_clamav::database> db;
    try {
        db = vt_clamav::database::load(vt_clamav::read_engine_settings());
    } catch (const std::bad_alloc &) {
        return kEntryFailed;
    }
    if (db->engine() == nullptr)
        report_unusable(*db);
    std::lock_guard<std::mutex> lock(g_lock);
    g_database = std::move(db);
    g_version_text = version_text(*g_database);
    g_version_pointer = g_version_text.c_str();
    return kEntryOk;
}

VT_EXPORT int CoreUninit(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_database.reset();
    return kEntryOk;
}

VT_EXPORT core_handle CoreNewInstance(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_database)
        return 0; // no instance
    auto *in = new (std::nothrow) instance;
    if (in == nullptr)
        return 0; // no instance
    in->db = g_database;
    return reinterpret_cast<core_handle>(in);
}

VT_EXPORT int CoreDeleteInstance(core_handle handle)
{
    delete instance_of(handle);
    return kEntryOk;
}

VT_EXPORT int CoreGet(core_handle handle, int option, void *value1, void *)
{
    instance *in = instance_of(handle);
    if (in == nullptr || value1 == nullptr)
        return kEntryFailed;
    switch (option) {
    case CORE_GET_SIGNATURE_COUNT:
        *static_cast<uint32_t *>(value1) = in->db->signature_count();
        return kEntryOk;
    case CORE_GET_VERSION_TEXT:
        *static_cast<const char ***>(value1) = &g_version_pointer;
        return kEntryOk;
    default:
        return kEntryFailed;
    }
}

VT_EXPORT int CoreSet(core_handle handle, int option, uintptr_t value1, uintptr_t value2)
{
    instance *in = instance_of(handle);
    if (in == nullptr)
        return kEntryFailed;
    vt_clamav::scan_options &o = in->options;
    switch (option) {
    case CORE_SET_RESET: // nothing of one scan outlives it
        return kEntryOk;
    case CORE_SET_CALLBACK:
        o.callback = reinterpret_cast<core_callback>(value1);
        return kEntryOk;
    case CORE_SET_CONTEXT:
        o.context = reinterpret_cast<void *>(value1);
        return kEntryOk;
    case CORE_SET_DEPTH_1:
        in->depth_1 = static_cast<uint32_t>(value1);
        return kEntryOk;
    case CORE_SET_DEPTH_2:
        in->depth_2 = static_cast<uint32_t>(value1);
        return kEntryOk;
    case CORE_SET_ARCHIVES:
        o.archives = value1 != 0;
        return kEntryOk;
    // Mail and PE files are always parsed: a request that leaves them would
    // be answered clean for a threat libclamav finds. libclamav unpacks PE
    // files as part of parsing them and has no separate switch for it per
    // scan, so "packed" asks for nothing more.
    case CORE_SET_PACKED:
    case CORE_SET_MAIL:
        return kEntryOk;
    case CORE_SET_SCAN: {
        const char *path = reinterpret_cast<const char *>(value2);
        if (value1 != 1 || path == nullptr)
            return CL_ENULLARG;
        o.report_limit = std::min(in->depth_1, in->depth_2);
        try {
            return in->scan.run(*in->db, o, path);
        } catch (const std::bad_alloc &) {
            return CL_EMEM;
        }
    }
    default:
        return kEntryFailed;
    }
}

} // extern "C"
