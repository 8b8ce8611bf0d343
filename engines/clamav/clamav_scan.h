// One scan by one engine instance: libclamav scans the object through the
// descriptor the host opened, while the engine's callbacks note each layer
// it enters (archive members with their names and depth) and each alert;
// once libclamav is done, the findings are reported to the host's callback
// one by one and its answers carried out.
//
// libclamav parses everything it can (mail, PE, documents, ...) whatever the
// request asks; only archives follow the request. No object that may hold a
// known signature is answered clean when part of it went unscanned:
// - a container the request leaves unopened (zip-based documents included),
//   or a layer holding an archive libclamav would unpack inside it
//   (embedded_archives.h);
// - a zip wherever it lies in a layer, found by every reader's view of it
//   (zip_views.h), whether libclamav opens the layer as a zip, takes the
//   zip's local headers one by one, or does not see it at all: every member
//   libclamav did not scan under every description of its data is read as a
//   reader following that description reads it and scanned by libclamav
//   under the same limits (zip_member_reader.h, zip_layers.cpp); a member no
//   library here can read makes the answer "not fully scanned". What a
//   record says of a member's size decides nothing: a compressed stream is
//   read to its own end, and each shorter length a reader stopping at a
//   stated size gives is scanned too. In the raw bytes of a container whose
//   streams libclamav reassembles (compound files), a zip's directory whose
//   entries lead to no local header is a fragment of a zip libclamav
//   scanned in a stream, and the members it entered there count;
// - a bzip2 layer whose data goes on after its first stream, which is all
//   libclamav decodes: every stream is decoded, as bzip2's tools decode
//   them, and what they give together scanned by libclamav as one file
//   (bzip2_streams.h, stream_layers.cpp); a stream that starts and cannot be
//   decoded to its end makes the answer "not fully scanned";
// - a container whose members libclamav announced but did not enter (an
//   archive inside a layer, behind other bytes, included: libclamav
//   announces its members and enters them a level deeper), a compressed
//   stream that gave nothing, a limit reached (size, file count, depth,
//   time), an encrypted member;
// - a RAR libclamav recognises, as a layer or behind other bytes, of which
//   it announced no member: Debian's libclamav has no unpacker for RAR.
// Each such object is logged once with its reason under its own name, and
// reported beyond the host's depth. A part not scanned does not end the
// scan: a signature anywhere in the object is found and named, the object
// then answered infected (and still marked not fully scanned). The first
// signature found ends the scan, so the parts it then leaves are no such
// sign. Once the answer is decided (a signature, or a heuristic alert, which
// the host answers as suspected), nothing is read again: no reading can
// make it clean. libclamav's alert for an encrypted zip stands only where a member
// needs a password whatever header a reader follows: a member that one
// header describes as plain is read as plain.
//
// libclamav keeps a cache of the layers it found clean, keyed by content
// alone. A layer is only cached when it was scanned whole with every
// parser: a scan with archives left unopened neither reads nor fills the
// cache (libclamav keeps none while it collects metadata), and a layer found
// partial is refused when libclamav leaves it (its post-scan callback blocks
// it, which libclamav never caches, nor anything after it in the object; in
// all-match mode the scan goes on). A layer answered from the cache was
// scanned whole before, its members read again included.
//
// The scan time limit holds for the whole object, the views and the members
// read again included: past it every further layer is refused, and a member
// read again is handed to libclamav only when the time left lets libclamav
// scan it at the slowest rate the engine allows (zip_member_reader.h). The views of
// one content are read once per scan: identical copies share the result.
// The reading again is bounded by what the file holds: members whose data
// overlap decode each byte of a zip for two members at most
// (decode_counts.h), not as many times as there are members.
//
// Memory above the daemon's idle size, per scan: the views of the zip layers
// open at once, whose members together stay within the file-count limit and
// whose names within 8 MiB a layer; a zip's bytes kept to be read again and
// each member read go to unlinked temporary files, as libclamav unpacks.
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
#include <set>
#include <unordered_set>
#include <utility>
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
    // layer has none). False when the layer is refused (the scan's time is
    // up).
    bool enter_layer(int fd, uint32_t level, const char *type, const char *name, size_t size,
                     const unsigned char *data);
    // From the engine's callbacks: libclamav scans the layer just entered
    // (it was not in its cache).
    void scan_layer(int fd);
    // From the engine's callbacks: libclamav is done with the layer read
    // through `fd` (and with any deeper one). True when one of them was not
    // scanned whole: libclamav must not cache it.
    bool leave_layer(int fd);
    // From the engine's callbacks: a container of `type` announces a member
    // `name` of `member_size` bytes, before libclamav enters it.
    void announce_member(const char *type, const char *name, uint64_t member_size, bool encrypted);
    // From the engine's callbacks: an alert on the layer read through `fd`.
    void alert(int fd, const char *name);

private:
    enum class kind { infected, suspected, encrypted, not_fully_scanned };

    struct layer {
        int fd = -1;
        bool entered = false; // libclamav entered it (not a level it skipped)
        std::string name;
        std::string type; // libclamav's name of its type ("CL_TYPE_ZIP")
        uint64_t size = 0;
        uint64_t children = 0;       // layers libclamav entered right below it
        uint64_t expected = 0;       // members it should have entered
        bool awaiting = false;       // it announced a member and entered none since
        std::string awaiting_member; // the last member it announced
        std::string skipped_member;  // the first member it announced and did not enter
        // An archive libclamav found inside it, behind other bytes, and
        // unpacks as if it were a layer of its own, a level deeper.
        std::string inside_kind;   // its kind ("7z", "CAB", ...)
        std::string inside_member; // the last member of it libclamav announced
        bool inside_awaiting = false;
        std::string inside_skipped;   // the first member of one that libclamav announced and did not enter
        uint64_t rar_at = UINT64_MAX; // where a RAR that libclamav recognises lies in it (0: it is one)
        uint64_t rar_members = 0;     // rar_members_ when libclamav entered it
        bool scanned = false;         // libclamav scanned it (not answered from its cache)
        bool partial = false;         // not scanned whole: never to be cached
        std::string unopened;         // why it counts as not opened whatever libclamav did
        int zips = -1;                // its entry in zips_, when zips were found in it
    };

    // A zip member libclamav entered: the name it gave the layer (the
    // member's last path component) and its size.
    struct entered_member {
        std::string name;
        uint64_t size = 0;
    };

    // The zips found in one layer, kept until libclamav leaves it: what
    // libclamav did not scan of them is then read again.
    struct zip_layer {
        zip_views views;
        // libclamav's zip parser unpacks the layer whole: nothing is kept to
        // be read again, and a member it did not enter is a skipped one.
        bool plain = false;
        // The layer is a container whose streams libclamav reassembles from
        // sectors (kReassembledTypes): its raw bytes may hold fragments of a
        // zip that lies whole in a stream, and the members libclamav entered
        // in the layers below it count as scanned here.
        bool reassembled = false;
        vt::unique_fd copy; // the layer's bytes from copy_base on, to be read again
        uint64_t copy_base = 0;
        uint64_t copy_size = 0;
        std::vector<layer> chain;                            // the layers from the object down to it, named
        std::vector<std::pair<zip_span, std::string>> spans; // the zips inside the layer, with their digests
        std::unordered_set<std::string> announced; // the last path components of the members libclamav announced
        std::vector<entered_member> entered;       // the zip members libclamav entered
        size_t kept_members = 0;                   // its part of kept_members_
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
    // Why libclamav did not scan layer `l` whole, from what it announced and
    // entered in it; empty when it did (or answered it from its cache).
    std::string unscanned_part(const layer &l) const;
    // Notes that the object was not fully scanned, for `reason`, at `depth`.
    void incomplete(const std::string &reason, uint32_t depth);
    // True when a signature was found: the answer is "infected" whatever
    // else the object holds, and nothing more of it needs scanning.
    bool infected() const;
    // True when no more reading can make the answer better than it is: a
    // signature, or a heuristic alert, which the host answers as suspected
    // (the alerts for an encrypted zip, which a plain reading may withdraw,
    // and for a limit, which say only that part was not scanned, aside).
    // The engine reads nothing again once it holds; libclamav's own
    // scanning goes on to a signature, as clamscan's does.
    bool decided() const;
    // True when libclamav raised its alert for an encrypted zip.
    bool encrypted_alert() const;

    // zip_layers.cpp: the zips of a layer and what libclamav left of them.
    // Finds the zips in the layer just entered at `level` and keeps what
    // reading them again needs; false when the layer is refused.
    bool find_zips(uint32_t level, bool zip_type, const unsigned char *data, size_t size);
    // Notes that libclamav announced a zip member `name` of the layer
    // under way.
    void note_zip_announced(const char *name);
    // Notes a layer libclamav entered at `level`, named `name`, as a member
    // of the zips of the layer it lies in, when it is one.
    void note_zip_member(uint32_t level, const char *name, uint64_t size);
    // Reads again what libclamav did not scan of the zips of a layer it
    // scanned, and scans it; true when that found something or could not
    // read everything.
    bool finish_zips(zip_layer &zips);
    // Lets go of what a layer's zips kept.
    void release_zips(zip_layer &zips);
    // Scans one member read again at `level`, each length a reader may give
    // of it; `partial` set when part of it was not scanned. False when the
    // reading must stop (a detection, a limit of the whole object).
    bool scan_member(const zip_layer &zips, const zip_member &m, member_data &member, uint32_t level, bool &partial);

    // What became of data the engine unpacked and handed to libclamav.
    enum class unpacked_scan {
        done,    // scanned (`partial` tells whether whole)
        limited, // a limit of the layer (depth, size) stopped it: shorter lengths need no scan
        stop,    // the reading must stop: the answer is decided, or a limit of the whole object was met
    };
    // Hands data[0, length) of `fd`, which the engine unpacked, to libclamav
    // as a layer named `name` (null: none) at `level`, below the layers
    // `above` (the object's, down to the one it came from); `partial` set
    // when part of it was not scanned.
    unpacked_scan scan_unpacked(const std::vector<layer> &above, const char *name, int fd, uint64_t length,
                                uint32_t level, bool &partial);

    // stream_layers.cpp: compressed layers whose data goes on after the
    // stream libclamav decodes. Reads every stream of the bzip2 layer just
    // entered at `level` and scans what they give together, when a stream
    // starts after its first; false when the layer is refused (the answer
    // is decided, or the scan's time is up).
    bool read_streams(uint32_t level, const unsigned char *data, size_t size);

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
    uint32_t level_base_ = 0; // the level of the member a second reading hands to libclamav
    uint64_t rescanned_files_ = 0;
    uint64_t rescanned_bytes_ = 0;
    bool exhausted_ = false; // a limit of the whole object stopped the second reading
    // A zip member described as encrypted that no plain reading gave, and
    // one that only some header describes as encrypted and that was read as
    // plain: libclamav's alert for an encrypted zip stands only for the first.
    bool encrypted_confirmed_ = false;
    bool encrypted_withdrawn_ = false;
    std::deque<zip_layer> zips_;       // stays put while a second reading adds more
    std::set<std::string> views_read_; // digests of the layers whose views were read
    size_t kept_members_ = 0;          // members the open zip layers keep
    uint64_t kept_bytes_ = 0;          // bytes they keep to be read again
    std::string announced_;            // the member libclamav announced last
    uint64_t rar_members_ = 0;         // members of RAR archives libclamav announced
    bool announced_zip_ = false;       // as a member of a zip, and entered nothing since
    uint64_t cut_size_ = UINT64_MAX;   // a member this large may have been cut short
    std::vector<layer> chain_;         // the layers from the object down to the current one
    std::vector<finding> found_;
    bool incomplete_ = false;        // found_ holds the notice of an incomplete scan
    std::optional<finding> skipped_; // the first layer that was not fully scanned
};

} // namespace vt_clamav
