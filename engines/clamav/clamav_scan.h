// One scan by one engine instance: libclamav scans the object through the
// descriptor the host opened, while the engine's callbacks note each layer
// it enters (archive members with their names and depth) and each alert;
// once libclamav is done, the findings are reported to the host's callback
// one by one and its answers carried out.
//
// libclamav parses everything it can (mail, PE, documents, ...) whatever the
// request asks; only archives follow the request. No object that may hold a
// known signature is answered clean when part of it went unscanned: an
// archive the request leaves unopened, a zip whose central directory names
// more members than libclamav entered, a container whose members libclamav
// announced but did not enter, a compressed stream that gave nothing, or a
// limit reached make the answer "not fully scanned" (reported beyond the
// host's depth), and the reason is logged. A detection ends libclamav's
// scan early, so members it then leaves are no such sign.
//
// Reporting waits for the end of the scan so that nothing the host answers
// (a deletion) happens while libclamav still reads the file. A scan's state
// belongs to the instance that runs it: one worker thread at a time.
#pragma once

#include "engines/clamav/clamav_database.h"

#include <vtux/vtcore.h>

#include <clamav.h>

#include <cstdint>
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

    // From the engine's callbacks: libclamav enters a layer of `size` bytes
    // (`data`, null when libclamav has not mapped them) of the type libclamav
    // names `type` at `level` (0: the object itself; `name` null when the
    // layer has none).
    void enter_layer(int fd, uint32_t level, const char *type, const char *name, size_t size,
                     const unsigned char *data);
    // From the engine's callbacks: libclamav is done with the layer read
    // through `fd` (and with any deeper one).
    void leave_layer(int fd);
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
        const char *unopened = nullptr; // why it counts as not opened whatever libclamav did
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
    // Checks the layers from `level` down before they leave the chain.
    void close_layers(uint32_t level);
    // Logs why the object was not fully scanned.
    void log_skip(const finding &f) const;
    uint32_t level_of(int fd) const;
    uint32_t report(uint32_t event, const finding &f, uint32_t status, uint32_t flags) const;
    // Reports one detection and carries out the answers; false when the
    // host asked to stop.
    bool act(const finding &f) const;

    const scan_options *options_ = nullptr;
    const char *path_ = nullptr;
    uint64_t cut_size_ = UINT64_MAX; // a member this large may have been cut short
    std::vector<layer> chain_; // the layers from the object down to the current one
    std::vector<finding> found_;
    bool incomplete_ = false; // found_ holds the notice of an incomplete scan
    std::optional<finding> skipped_; // the first layer that was not fully scanned
};

} // namespace vt_clamav
