// One scan by one engine instance: libclamav scans the object through the
// descriptor the host opened, while the engine's callbacks note each layer
// it enters (archive members with their names and depth) and each alert;
// once libclamav is done, the findings are reported to the host's callback
// one by one and its answers carried out.
//
// Reporting waits for the end of the scan so that nothing the host answers
// (a deletion) happens while libclamav still reads the file. A scan's state
// belongs to the instance that runs it: one worker thread at a time.
#pragma once

#include "engines/clamav/clamav_database.h"

#include <vtux/vtcore.h>

#include <clamav.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt_clamav {

// What the host set on an instance for its scans.
struct scan_options {
    bool archives = false;
    bool packed = false;
    bool mail = false;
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
    // found. 0, or libclamav's error (the database's, when it has no engine).
    int run(const database &db, const scan_options &options, const char *path);

    // From the engine's callbacks: libclamav enters a layer of `size` bytes
    // at `level` (0: the object itself; `name` null when the layer has none).
    void enter_layer(int fd, uint32_t level, const char *name, size_t size);
    // From the engine's callbacks: an alert on the layer read through `fd`.
    void alert(int fd, const char *name);

private:
    enum class kind { infected, suspected, encrypted, not_fully_scanned };

    struct layer {
        int fd = -1;
        std::string name;
    };

    struct finding {
        kind what = kind::infected;
        std::string threat;
        uint32_t depth = 0;
        std::string object; // the path, then "=>" and the name of each named layer
        std::string member; // the innermost named layer; the file's own name at depth 0
    };

    void add(kind what, const char *threat, uint32_t depth);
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
};

} // namespace vt_clamav
