// One scan by one engine instance: libclamav scans the object through the
// descriptor the host opened, while the engine's callbacks note each layer
// it enters (archive members with their names and depth) and each alert;
// once libclamav is done, the findings are reported to the host's callback
// one by one and its answers carried out.
//
// libclamav parses everything it can (mail, PE, documents, ...) whatever the
// request asks; only archives follow the request. No object that may hold a
// known signature is answered clean when part of it went unscanned:
// - a container the request leaves unopened (zip-based documents included);
// - a zip-based layer: every reader's view of it is taken (zip_views.h);
//   where the views do not agree on an ordinary zip, every member any view
//   names is read again through libarchive and scanned by libclamav under
//   the same limits (zip_member_reader.h), and a member that cannot be read
//   so makes the answer "not fully scanned"; where they agree, a member
//   libclamav did not enter does;
// - a container whose members libclamav announced but did not enter, a
//   compressed stream that gave nothing, a limit reached (size, file count,
//   depth, time), an encrypted member.
// Each such object is logged once with its reason under its own name, and
// reported beyond the host's depth. A detection ends libclamav's scan
// early, so members it then leaves are no such sign.
//
// libclamav keeps a cache of the layers it found clean, keyed by content
// alone. A layer is only cached when it was scanned whole with every
// parser: a scan with archives left unopened neither reads nor fills the
// cache (libclamav keeps none while it collects metadata), and a layer found
// partial is refused when libclamav leaves it (its post-scan callback blocks
// it, which libclamav never caches; the scan then ends, answered "not fully
// scanned"). A zip-based layer whose views disagree is read again on every
// scan, cached or not.
//
// The scan time limit holds for the whole object, the members read again
// included: past it every further layer is refused.
//
// Reporting waits for the end of the scan so that nothing the host answers
// (a deletion) happens while libclamav still reads the file. A scan's state
// belongs to the instance that runs it: one worker thread at a time.
#pragma once

#include "engines/clamav/clamav_database.h"
#include "engines/clamav/zip_member_reader.h"
#include "engines/clamav/zip_views.h"

#include <vtux/vtcore.h>

#include <clamav.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vt_clamav {

// What the host set on an instance for its scans.
struct scan_options {
    bool archives = false; // option 26: open archives
    // Options 40 and 41: the deepest level the host takes reports from,
    // one below its scan depth. An object reported deeper tells the host
    // that the scan did not reach everything.
    uint32_t report_limit = UINT32_MAX;
    core_callback callback = nullptr;
    void *context = nullptr;
};

// Sets the engine-wide callbacks that feed scan_state; once per engine,
// before it is compiled.
void install_scan_callbacks(cl_engine *engine);

class scan_state {
public:
    // Scans `path` ("/proc/self/fd/N" names the host's open descriptor N,
    // which is read as it is; any other path is opened) and reports what was
    // found. CL_CLEAN, or libclamav's error (the database's, when it has no
    // engine).
    cl_error_t run(const database &db, const scan_options &options, const char *path);

    // From the engine's callbacks: false when the layer is refused (the
    // scan's time is up).

    // From the engine's callbacks: libclamav enters a layer of `size` bytes
    // (`data`, null when libclamav has not mapped them) of the type libclamav
    // names `type` at `level` (0: the object itself; `name` null when the
    // layer has none).
    bool enter_layer(int fd, uint32_t level, const char *type, const char *name, size_t size,
                     const unsigned char *data);
    // From the engine's callbacks: libclamav scans the layer just entered
    // (it was not in its cache).
    void scan_layer(int fd);
    // From the engine's callbacks: libclamav is done with the layer read
    // through `fd` (and with any deeper one). True when one of them was not
    // scanned whole: libclamav must not cache it.
    bool leave_layer(int fd);
    // From the engine's callbacks: a container of `type` and `size` bytes
    // announces a member of `member_size` bytes.
    void announce_member(const char *type, uint64_t size, uint64_t member_size, bool encrypted);
    // From the engine's callbacks: an alert on the layer read through `fd`.
    void alert(int fd, const char *name);

private:
    enum class kind { infected, suspected, encrypted, not_fully_scanned };

    struct layer {
        int fd = -1;
        std::string name;
        std::string type;       // libclamav's name of its type ("CL_TYPE_ZIP")
        uint64_t size = 0;
        uint64_t children = 0;  // layers libclamav entered right below it
        uint64_t expected = 0;  // members it should have entered
        bool scanned = false;   // libclamav scanned it (not answered from its cache)
        bool partial = false;   // not scanned whole: never to be cached
        std::string unopened;   // why it counts as not opened whatever libclamav did
        int rescan = -1;        // its entry in rescans_, when its members are read again
    };

    // A zip-based layer whose views disagree, kept to be read again when
    // libclamav leaves it.
    struct rescan {
        std::string bytes;
        std::vector<layer> chain; // the layers from the object down to it, named
        zip_views views;
    };

    struct finding {
        kind what = kind::infected;
        std::string threat;
        uint32_t depth = 0;
        std::string object; // the path, then "=>" and the name of each named layer
        std::string member; // the innermost named layer; the file's own name at depth 0
    };

    finding make_finding(kind what, const char *threat, uint32_t depth) const;
    void add(kind what, const char *threat, uint32_t depth);
    // Checks the layers from `level` down before they leave the chain; true
    // when one of them was not scanned whole.
    bool close_layers(uint32_t level);
    // Notes that the object was not fully scanned, for `reason`, at `depth`.
    void incomplete(const std::string &reason, uint32_t depth);
    // Reads again every member of a layer kept, and scans them; true when
    // that found something or could not read everything.
    bool rescan_layer(const rescan &job);
    // Scans one member read through libarchive; false when the scan must
    // stop (a detection, a limit).
    bool scan_member(const rescan &job, member_data &member);
    // Logs why the object was not fully scanned.
    void log_skip(const finding &f) const;
    uint32_t level_of(int fd) const;
    uint32_t report(uint32_t event, const finding &f, uint32_t status, uint32_t flags) const;
    // Reports one detection and carries out the answers; false when the
    // host asked to stop.
    bool act(const finding &f) const;

    const scan_options *options_ = nullptr;
    const database *db_ = nullptr;
    cl_scan_options *scan_ = nullptr;
    const char *path_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    uint32_t level_base_ = 0; // the level of the member a rescan hands to libclamav
    uint64_t rescanned_files_ = 0;
    uint64_t rescanned_bytes_ = 0;
    std::deque<rescan> rescans_; // stays put while a rescan adds more
    uint64_t cut_size_ = UINT64_MAX; // a member this large may have been cut short
    std::vector<layer> chain_; // the layers from the object down to the current one
    std::vector<finding> found_;
    bool incomplete_ = false; // found_ holds the notice of an incomplete scan
    std::optional<finding> skipped_; // the first layer that was not fully scanned
};

} // namespace vt_clamav
