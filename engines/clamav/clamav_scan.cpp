// One scan and its report (see clamav_scan.h).
#include "engines/clamav/clamav_scan.h"
#include "engines/clamav/embedded_archives.h"
#include "engines/clamav/scan_reasons.h"

#include "core/base/byte_order.h"
#include "core/base/ownership.h"
#include "core/text/parse_number.h"

#include <vtux/liblog.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace vt_clamav {

namespace {

// libclamav names its heuristic alerts; these two families are not threats.
constexpr const char kLimitAlert[] = "Heuristics.Limits.Exceeded";
constexpr const char kEncryptedAlert[] = "Heuristics.Encrypted.";
constexpr const char kHeuristicAlert[] = "Heuristics.";

// libclamav's names of the containers it opens only when asked to parse
// archives (its scanners gate each of these on that option), the zip-based
// documents included.
constexpr const char *kArchiveTypes[] = {
    "CL_TYPE_ZIP",       "CL_TYPE_GZ",           "CL_TYPE_BZ",        "CL_TYPE_XZ",        "CL_TYPE_RAR",
    "CL_TYPE_7Z",        "CL_TYPE_ARJ",          "CL_TYPE_MSCAB",     "CL_TYPE_MSSZDD",    "CL_TYPE_CPIO_OLD",
    "CL_TYPE_CPIO_ODC",  "CL_TYPE_CPIO_NEWC",    "CL_TYPE_CPIO_CRC",  "CL_TYPE_POSIX_TAR", "CL_TYPE_OLD_TAR",
    "CL_TYPE_MSCHM",     "CL_TYPE_SIS",          "CL_TYPE_NULSFT",    "CL_TYPE_AUTOIT",    "CL_TYPE_ISHIELD_MSI",
    "CL_TYPE_ISO9660",   "CL_TYPE_DMG",          "CL_TYPE_XAR",       "CL_TYPE_EGG",       "CL_TYPE_UDF",
    "CL_TYPE_ALZ",       "CL_TYPE_LHA_LZH",      "CL_TYPE_ZIPSFX",    "CL_TYPE_RARSFX",    "CL_TYPE_7ZSFX",
    "CL_TYPE_CABSFX",    "CL_TYPE_ARJSFX",       "CL_TYPE_EGGSFX",    "CL_TYPE_GPT",       "CL_TYPE_APM",
    "CL_TYPE_MBR",       "CL_TYPE_PART_HFSPLUS", "CL_TYPE_BINHEX",    "CL_TYPE_RTF",       "CL_TYPE_OOXML_WORD",
    "CL_TYPE_OOXML_PPT", "CL_TYPE_OOXML_XL",     "CL_TYPE_OOXML_HWP",
};
// The types libclamav opens with its zip parser: zips, and the documents
// that are zips (ODF, JAR and the like are typed as zips). A zip behind
// other bytes is no layer of its own: libclamav takes its local headers from
// the layer that holds it.
constexpr const char *kZipTypes[] = {
    "CL_TYPE_ZIP", "CL_TYPE_OOXML_WORD", "CL_TYPE_OOXML_PPT", "CL_TYPE_OOXML_XL", "CL_TYPE_OOXML_HWP",
};
// The containers whose streams libclamav reassembles from sectors its own
// table chains, in any order in the file: compound files (.doc, .xls, .msg,
// .msi and the like).
constexpr const char *kReassembledTypes[] = {"CL_TYPE_MSOLE2"};
constexpr const char kGzipType[] = "CL_TYPE_GZ";
constexpr const char kBzip2Type[] = "CL_TYPE_BZ";
// Compressed streams of one member each: libclamav enters what it unpacks.
constexpr const char *kStreamTypes[] = {kGzipType, kBzip2Type, "CL_TYPE_XZ"};
// What libclamav names a layer a callback blocked: the engine's refusal to
// let a partial layer into the cache, or to scan on past a detection, never a
// threat.
constexpr const char kRefusal[] = "Detected.By.Callback";
constexpr const char kEncryptedZipAlert[] = "Heuristics.Encrypted.Zip";

constexpr const char kStreamEmpty[] = "skipped member: a compressed stream gave nothing to scan";
// Why the engine did not read a member of another archive itself.
constexpr const char kOnlyZipsReadAgain[] =
    ": libclamav did not scan it, and the engine reads again members of zips only";

// The archives libclamav also finds behind other bytes (embedded_archives.h)
// whose members it announces: its names of their types, and their kinds.
// Behind other bytes, libclamav unpacks one as if it were a layer of its
// own one level below the layer that holds it, without entering that level.
struct archive_kind {
    const char *type;
    const char *kind;
};
constexpr archive_kind kInsideKinds[] = {
    {"CL_TYPE_7Z", "7z"},   {"CL_TYPE_7ZSFX", "7z"},   {"CL_TYPE_MSCAB", "CAB"},  {"CL_TYPE_CABSFX", "CAB"},
    {"CL_TYPE_ARJ", "ARJ"}, {"CL_TYPE_ARJSFX", "ARJ"}, {"CL_TYPE_RAR", kRarKind}, {"CL_TYPE_RARSFX", kRarKind},
};

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool one_of(const char *type, const char *const *types, size_t count)
{
    return std::any_of(types, types + count, [&](const char *t) { return strcmp(type, t) == 0; });
}

// The kind of libclamav's type, or null when it is none of kInsideKinds.
const char *kind_of(const char *type)
{
    for (const archive_kind &k : kInsideKinds)
        if (strcmp(type, k.type) == 0)
            return k.kind;
    return nullptr;
}

// What a compressed stream should give: one member, unless a gzip's
// trailer says it unpacks to less than libclamav scans.
uint64_t stream_members(const char *type, const unsigned char *data, size_t size)
{
    constexpr size_t kGzipTrailer = 8; // CRC-32, then the unpacked size modulo 2^32
    if (strcmp(type, kGzipType) == 0 && data != nullptr && size >= kGzipTrailer &&
        vt::get_le32(data + size - 4) < kSmallestScanned)
        return 0;
    return 1;
}

scan_state *state_of(void *context)
{
    return static_cast<scan_state *>(context);
}

// A layer past the scan's time, or after a detection, is blocked here:
// libclamav neither scans nor caches it.
cl_error_t on_layer(int fd, const char *type, const char **, size_t, const char *file_name, size_t file_size,
                    const char *file_buffer, uint32_t recursion_level, uint32_t, void *context)
{
    if (context != nullptr && !state_of(context)->enter_layer(fd, recursion_level, type, file_name, file_size,
                                                              reinterpret_cast<const unsigned char *>(file_buffer)))
        return CL_VIRUS;
    return CL_CLEAN;
}

// Called only for layers libclamav did not find in its cache.
cl_error_t on_scan(int fd, const char *, void *context)
{
    if (context != nullptr)
        state_of(context)->scan_layer(fd);
    return CL_CLEAN;
}

// A container names a member it holds, before libclamav enters it. (The
// second argument, named the container's size, is the member's compressed
// size in libclamav 1.4.)
cl_error_t on_member(const char *container_type, unsigned long, const char *name, unsigned long size, int encrypted,
                     unsigned int, void *context)
{
    if (context != nullptr && container_type != nullptr)
        state_of(context)->announce_member(container_type, name, size, encrypted != 0);
    return CL_CLEAN;
}

// Heuristic alerts reach the virus-found callback only at the end of the
// scan, on the outermost layer; the post-scan callback sees them first, on
// the layer that raised them. A layer that was not scanned whole is blocked
// here, so that libclamav does not cache it as clean.
cl_error_t on_layer_done(int fd, int result, const char *virname, void *context)
{
    if (context == nullptr)
        return CL_CLEAN;
    if (result == CL_VIRUS && virname != nullptr)
        state_of(context)->alert(fd, virname);
    return state_of(context)->leave_layer(fd) ? CL_VIRUS : CL_CLEAN;
}

void on_virus(int fd, const char *virname, void *context)
{
    if (context != nullptr && virname != nullptr)
        state_of(context)->alert(fd, virname);
}

// The name libclamav gives a part it unpacked that had none of its own
// (the HTML body of a mail): "clamav-" and 32 hex digits, maybe ".tmp".
bool made_up_name(const char *name)
{
    static constexpr char kPrefix[] = "clamav-";
    if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0)
        return false;
    const char *hex = name + sizeof kPrefix - 1;
    size_t digits = strspn(hex, "0123456789abcdef");
    return digits == 32 && (hex[32] == '\0' || strcmp(hex + 32, ".tmp") == 0);
}

// The descriptor named by "/proc/self/fd/N", or -1 for any other path.
int named_descriptor(const char *path)
{
    static constexpr char kPrefix[] = "/proc/self/fd/";
    if (strncmp(path, kPrefix, sizeof kPrefix - 1) != 0)
        return -1;
    int fd = -1;
    return vt::parse_number(path + sizeof kPrefix - 1, 0, INT_MAX, &fd) ? fd : -1;
}

} // namespace

bool is_zip_type(const char *type)
{
    return type != nullptr && one_of(type, kZipTypes, std::size(kZipTypes));
}

bool is_reassembled_type(const char *type)
{
    return type != nullptr && one_of(type, kReassembledTypes, std::size(kReassembledTypes));
}

bool limit_result(cl_error_t rc)
{
    return rc == CL_ETIMEOUT || rc == CL_EMAXREC || rc == CL_EMAXSIZE || rc == CL_EMAXFILES;
}

std::string limit_reason(const char *what)
{
    if (strstr(what, "Recursion") != nullptr || strstr(what, "recursion") != nullptr)
        return std::string(kDepthLimit) + " (" + what + ")";
    if (strstr(what, "MaxFiles") != nullptr || strstr(what, "files") != nullptr)
        return std::string(kFileLimit) + " (" + what + ")";
    if (strstr(what, "Time") != nullptr || strstr(what, "time") != nullptr)
        return std::string(kTimeLimit) + " (" + what + ")";
    return std::string(kSizeLimit) + " (" + what + ")";
}

uint32_t limit_depth(const char *what, uint32_t depth)
{
    const std::string reason = limit_reason(what);
    return starts_with(reason.c_str(), kFileLimit) || starts_with(reason.c_str(), kTimeLimit) ? 0 : depth;
}

void install_scan_callbacks(cl_engine *engine)
{
    cl_engine_set_clcb_file_inspection(engine, on_layer);
    cl_engine_set_clcb_pre_scan(engine, on_scan);
    cl_engine_set_clcb_meta(engine, on_member);
    cl_engine_set_clcb_post_scan(engine, on_layer_done);
    cl_engine_set_clcb_virus_found(engine, on_virus);
}

bool scan_state::enter_layer(int fd, uint32_t level, const char *type, const char *name, size_t size,
                             const unsigned char *data)
{
    level += level_base_;
    // Deeper entries belong to a member scanned before this one.
    close_layers(level);
    note_zip_member(level, name, size);
    // Two levels below a layer that awaits the member of an archive inside
    // it: that member (the level between is none, or a layer libclamav
    // answered from its cache and so never left).
    if (level >= level_base_ + 2 && chain_.size() >= level - 1)
        chain_[level - 2].inside_awaiting = false;
    if (level > 0 && chain_.size() == level) {
        chain_[level - 1].children++;
        chain_[level - 1].awaiting = false;
    }
    chain_.resize(level + 1);
    layer &l = chain_[level];
    l = layer{};
    l.fd = fd;
    l.entered = true;
    l.name.assign(name != nullptr && !made_up_name(name) ? name : "");
    l.type.assign(type != nullptr ? type : "");
    l.size = size;
    if (infected())
        return false;
    if (std::chrono::steady_clock::now() > deadline_) {
        incomplete(kTimeReached, 0);
        return false;
    }
    // libclamav cuts a zip member that unpacks beyond its file size limit at
    // that limit, in pieces, and scans the rest of the archive without an
    // alert: a member that large may not have been scanned whole.
    if (level > 0 && size >= cut_size_) {
        add(kind::not_fully_scanned, (std::string(kSizeLimit) + ": a member reaches the file size limit").c_str(),
            level);
        l.partial = true;
    }
    const bool archive = type != nullptr && one_of(type, kArchiveTypes, std::size(kArchiveTypes));
    if (!options_->archives) {
        if (archive) {
            l.unopened = kArchivesOff;
        } else if (data != nullptr && (db_->max_file_size() == 0 || size <= db_->max_file_size())) {
            embedded_archive inside = find_embedded_archive(data, size);
            if (inside.kind != nullptr)
                l.unopened = std::string(kArchivesOff) + " (" + inside.kind + " inside, at byte " +
                             std::to_string(inside.offset) + ")";
        }
        return true;
    }
    if (type != nullptr && one_of(type, kStreamTypes, std::size(kStreamTypes)))
        l.expected = stream_members(type, data, size);
    // A RAR, as the layer or behind other bytes, of which libclamav
    // announces no member (Debian's has no unpacker for RAR) is not scanned
    // whole.
    l.rar_members = rar_members_;
    const char *kind = type != nullptr ? kind_of(type) : nullptr;
    if (kind != nullptr && strcmp(kind, kRarKind) == 0) {
        l.rar_at = 0;
    } else if (data != nullptr && (db_->max_file_size() == 0 || size <= db_->max_file_size())) {
        embedded_archive rar = find_embedded_archive(data, size, kRarKind);
        if (rar.kind != nullptr)
            l.rar_at = rar.offset;
    }
    // libclamav decodes a bzip2 layer's first stream alone (its gzip and xz
    // readers go on to the end of the layer's data).
    if (type != nullptr && strcmp(type, kBzip2Type) == 0 && data != nullptr &&
        (db_->max_file_size() == 0 || size <= db_->max_file_size()) && !read_streams(level, data, size))
        return false;
    // A zip may lie in any layer: as the layer itself, behind a stub, or
    // appended to whatever libclamav takes the layer for.
    return find_zips(level, is_zip_type(type), data, size);
}

void scan_state::scan_layer(int fd)
{
    if (!chain_.empty() && chain_.back().fd == fd)
        chain_.back().scanned = true;
}

bool scan_state::leave_layer(int fd)
{
    for (size_t i = chain_.size(); i-- > level_base_;)
        if (chain_[i].fd == fd)
            return close_layers(static_cast<uint32_t>(i));
    return false;
}

void scan_state::announce_member(const char *type, const char *name, uint64_t member_size, bool encrypted)
{
    // libclamav announces a member right before it enters it: a member of
    // an archive inside a layer that awaits its entry was passed by.
    for (size_t i = chain_.size(); i-- > level_base_;) {
        layer &h = chain_[i];
        if (!h.inside_awaiting)
            continue;
        if (h.inside_skipped.empty())
            h.inside_skipped = h.inside_member + " of the " + h.inside_kind + " inside";
        h.inside_awaiting = false;
    }
    const char *kind = kind_of(type);
    if (kind != nullptr && strcmp(kind, kRarKind) == 0)
        rar_members_++;
    if (is_zip_type(type)) {
        // A zip's members: its views count them.
        if (name != nullptr)
            note_zip_announced(name);
        return;
    }
    announced_zip_ = false;
    // An encrypted member raises its own alert, and libclamav does not scan
    // a member smaller than kSmallestScanned.
    if (encrypted || member_size < kSmallestScanned)
        return;
    // The layer libclamav scans now: the deepest one it scanned (it has
    // left those below, or answered them from its cache). An archive of
    // another kind announcing a member lies inside it.
    if (kind != nullptr)
        for (size_t i = chain_.size(); i-- > level_base_;) {
            layer &h = chain_[i];
            if (!h.entered || !h.scanned)
                continue;
            const char *own = kind_of(h.type.c_str());
            if (own != nullptr && strcmp(own, kind) == 0)
                break;
            h.inside_kind = kind;
            h.inside_member = name != nullptr ? name : "";
            h.inside_awaiting = true;
            return;
        }
    // The container being parsed: the deepest open layer of that type (a
    // container nested in another of its kind is closed before the outer
    // one announces its next member).
    for (size_t i = chain_.size(); i-- > level_base_;)
        if (chain_[i].type == type) {
            layer &c = chain_[i];
            // A member announced while the one before it was never entered
            // is the one libclamav skipped.
            if (c.awaiting && c.skipped_member.empty())
                c.skipped_member = c.awaiting_member;
            c.awaiting = true;
            c.awaiting_member = name != nullptr ? name : "";
            c.expected++;
            return;
        }
}

bool scan_state::close_layers(uint32_t level)
{
    bool partial = false;
    for (size_t i = chain_.size(); i-- > level;) {
        // A layer answered from libclamav's cache was scanned whole before,
        // its members read again included; they are not entered again.
        const bool scanned = chain_[i].scanned;
        if (chain_[i].zips >= 0) {
            zip_layer &z = zips_[static_cast<size_t>(chain_[i].zips)];
            // What libclamav left of the layer's zips, read again before
            // libclamav leaves it (and may cache it), unless the answer is
            // decided or a limit already answers for the object: the layer
            // is then not known to be whole, and stays out of the cache.
            if (scanned)
                partial = (exhausted_ || decided() || finish_zips(z)) || partial;
            release_zips(z);
        }
        const layer &l = chain_[i];
        const std::string why = !l.unopened.empty() ? l.unopened : scanned ? unscanned_part(l) : std::string();
        // A part left after a detection is no sign: the scan stops there.
        if (!why.empty() && !skipped_ && !infected())
            skipped_ = make_finding(kind::not_fully_scanned, why.c_str(), static_cast<uint32_t>(i));
        partial =
            partial || l.partial || (!why.empty() && l.unopened.compare(0, strlen(kArchivesOff), kArchivesOff) != 0);
        chain_.pop_back();
    }
    return partial;
}

std::string scan_state::unscanned_part(const layer &l) const
{
    if (l.children < l.expected && strcmp(l.type.c_str(), kGzipType) == 0)
        return kStreamEmpty;
    if (l.children < l.expected)
        return "skipped member: " +
               (!l.skipped_member.empty()    ? l.skipped_member
                : !l.awaiting_member.empty() ? l.awaiting_member
                                             : std::string("a member")) +
               kOnlyZipsReadAgain;
    if (!l.inside_skipped.empty() || l.inside_awaiting)
        return "skipped member: " +
               (!l.inside_skipped.empty() ? l.inside_skipped
                                          : l.inside_member + " of the " + l.inside_kind + " inside") +
               kOnlyZipsReadAgain;
    if (l.rar_at != UINT64_MAX && rar_members_ == l.rar_members)
        return std::string(kRarKind) + " archive" + (l.rar_at > 0 ? " at byte " + std::to_string(l.rar_at) : "") +
               ": libclamav unpacked none of its members";
    return "";
}

void scan_state::incomplete(const std::string &reason, uint32_t depth)
{
    add(kind::not_fully_scanned, reason.c_str(), depth);
}

bool scan_state::infected() const
{
    return std::any_of(found_.begin(), found_.end(), [](const finding &f) { return f.what == kind::infected; });
}

bool scan_state::decided() const
{
    return std::any_of(found_.begin(), found_.end(),
                       [](const finding &f) { return f.what == kind::infected || f.what == kind::suspected; });
}

bool scan_state::encrypted_alert() const
{
    return std::any_of(found_.begin(), found_.end(), [](const finding &f) {
        return f.what == kind::encrypted && starts_with(f.threat.c_str(), kEncryptedZipAlert);
    });
}

uint32_t scan_state::level_of(int fd) const
{
    // Every layer on the chain is open while its descendants are scanned,
    // so no two of them share a descriptor number.
    for (size_t i = chain_.size(); i-- > level_base_;)
        if (chain_[i].fd == fd)
            return static_cast<uint32_t>(i);
    return level_base_;
}

void scan_state::alert(int fd, const char *name)
{
    if (starts_with(name, kRefusal))
        return;
    // The same alert comes back from every layer above the one that raised it.
    for (const finding &f : found_)
        if (f.threat == name)
            return;
    if (starts_with(name, kLimitAlert)) {
        incomplete(limit_reason(name), limit_depth(name, level_of(fd)));
        return;
    }
    kind what = starts_with(name, kEncryptedAlert)   ? kind::encrypted
                : starts_with(name, kHeuristicAlert) ? kind::suspected
                                                     : kind::infected;
    add(what, name, level_of(fd));
}

void scan_state::add(kind what, const char *threat, uint32_t depth)
{
    // One notice of an incomplete scan says it all.
    if (what == kind::not_fully_scanned && incomplete_)
        return;
    incomplete_ = incomplete_ || what == kind::not_fully_scanned;
    found_.push_back(make_finding(what, threat, depth));
}

scan_state::finding scan_state::make_finding(kind what, const char *threat, uint32_t depth) const
{
    finding f;
    f.what = what;
    f.threat = threat;
    f.depth = depth;
    f.object = path_;
    const char *slash = strrchr(path_, '/');
    f.member = slash != nullptr ? slash + 1 : path_;
    for (uint32_t i = 1; i <= depth && i < chain_.size(); i++) {
        if (chain_[i].name.empty())
            continue; // a layer libclamav made, such as the tar inside a gzip
        f.object += "=>";
        f.object += chain_[i].name;
        f.member = chain_[i].name;
    }
    return f;
}

void scan_state::log_skip(const finding &f) const
{
    // The host names its descriptor's /proc entry; the log names the file.
    char target[PATH_MAX];
    ssize_t n = named_descriptor(path_) >= 0 ? readlink(path_, target, sizeof target - 1) : -1;
    std::string object = f.object;
    if (n > 0)
        object.replace(0, strlen(path_), target, static_cast<size_t>(n));
    liblogng_log_string(LOG_MSG_INFO, "%s was not fully scanned: %s", object.c_str(), f.threat.c_str());
}

uint32_t scan_state::report(uint32_t event, const finding &f, uint32_t status, uint32_t flags) const
{
    if (options_->callback == nullptr)
        return CORE_ANSWER_NONE;
    core_object_info info{};
    info.size = sizeof info;
    info.object_name = f.object.c_str();
    info.sub_name = f.member.c_str();
    info.flags = flags;
    info.status = status;
    info.threat_name = f.threat.c_str();
    info.depth = f.depth;
    info.context = options_->context;
    return options_->callback(event, &info);
}

bool scan_state::act(const finding &f) const
{
    constexpr uint32_t kAsk = CORE_EVENT_OBJECT | CORE_EVENT_ASK_ACTION;
    if (f.what == kind::not_fully_scanned) {
        // Reported beyond the deepest level the host takes: its sign that
        // part of the object was not scanned.
        finding deeper = f;
        deeper.depth = std::max(f.depth, options_->report_limit);
        report(CORE_EVENT_OBJECT, deeper, CORE_STATUS_OK, 0);
        return true;
    }
    uint32_t status = f.what == kind::infected    ? CORE_STATUS_INFECTED
                      : f.what == kind::suspected ? CORE_STATUS_SUSPECTED
                                                  : CORE_STATUS_CLEAN;
    uint32_t flags = f.what == kind::encrypted ? CORE_FLAG_PASSWORD : 0;
    uint32_t answer = report(kAsk, f, status, flags);
    if (answer == CORE_ANSWER_DISINFECT) {
        // libclamav finds, it does not clean: the host's next action applies.
        status |= CORE_STATUS_DISINFECT_FAILED;
        answer = report(kAsk, f, status, flags);
    }
    if (answer == CORE_ANSWER_STOP)
        return false;
    if (answer == CORE_ANSWER_DELETE) {
        // Only the file itself can go: libclamav cannot rewrite an archive
        // without a member. A descriptor's /proc name cannot be removed
        // either; the host, which knows the file's own name, removes it when
        // told that the deletion failed.
        if (f.depth == 0 && unlink(path_) == 0)
            report(CORE_EVENT_OBJECT, f, CORE_STATUS_DELETED, flags);
        else
            report(CORE_EVENT_OBJECT, f, status | CORE_STATUS_DELETE_FAILED, flags);
    }
    return true;
}

cl_error_t scan_state::run(const database &db, const scan_options &options, const char *path)
{
    if (db.engine() == nullptr)
        return db.failure();
    options_ = &options;
    db_ = &db;
    path_ = path;
    constexpr uint64_t kUnpackPiece = 64 * 1024; // the most libclamav stops short of the limit
    cut_size_ = db.max_file_size() > kUnpackPiece ? db.max_file_size() - kUnpackPiece : UINT64_MAX;
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(db.max_scan_time() != 0 ? db.max_scan_time() : UINT32_MAX);
    chain_.clear();
    found_.clear();
    zips_.clear();
    views_read_.clear();
    kept_members_ = 0;
    kept_bytes_ = 0;
    announced_.clear();
    announced_zip_ = false;
    rar_members_ = 0;
    level_base_ = 0;
    rescanned_files_ = rescanned_bytes_ = 0;
    exhausted_ = encrypted_confirmed_ = encrypted_withdrawn_ = false;
    incomplete_ = false;
    skipped_.reset();
    vt::unique_fd opened;
    int fd = named_descriptor(path);
    if (fd < 0) {
        opened.reset(open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        fd = opened.get();
    }
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return CL_EOPEN;

    cl_scan_options scan{};
    // All matches: a layer the engine blocks (so that libclamav does not
    // cache it as clean, a part of it not being scanned) does not end the
    // scan, and a signature further on is still found and named. The scan
    // ends at the first signature all the same: every layer after it is
    // refused on entry (enter_layer), unscanned.
    scan.general = CL_SCAN_GENERAL_HEURISTICS | CL_SCAN_GENERAL_ALLMATCHES;
    // Every parser libclamav has, as clamscan sets them: mail and mailboxes,
    // PE files with their unpackers, documents. Only archives follow the
    // request; one left unopened is reported as not fully scanned. Such a
    // scan must neither fill libclamav's cache nor be answered from it, and
    // libclamav keeps no cache while it collects metadata.
    scan.parse = ~0u;
    if (!options.archives) {
        scan.parse &= ~static_cast<uint32_t>(CL_SCAN_PARSE_ARCHIVE);
        scan.general |= CL_SCAN_GENERAL_COLLECT_METADATA;
    }
    // Without these alerts libclamav passes an encrypted member or a limit
    // it reached in silence, and the object would be answered clean.
    scan.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX;
    scan_ = &scan;

    const char *virname = nullptr;
    unsigned long scanned = 0;
    // No file name: libclamav must read the descriptor, never open a path.
    cl_error_t rc = cl_scandesc_callback(fd, nullptr, &virname, &scanned, db.engine(), &scan, this);
    if (rc == CL_VIRUS && virname != nullptr)
        alert(-1, virname);
    close_layers(0);
    if (limit_result(rc))
        incomplete(limit_reason(cl_strerror(rc)), 0);
    else if (rc != CL_CLEAN && rc != CL_VIRUS)
        return rc;
    scan_ = nullptr;
    // A part of the object left after a detection is no sign of an
    // incomplete scan: the scan stops at the first signature found.
    if (skipped_ && !incomplete_) {
        found_.push_back(std::move(*skipped_));
        incomplete_ = true;
    }
    // libclamav's alert for an encrypted zip, where every member some
    // header describes as encrypted was read as plain: no reader needs a
    // password for what it extracts.
    if (encrypted_withdrawn_ && !encrypted_confirmed_)
        found_.erase(std::remove_if(found_.begin(), found_.end(),
                                    [](const finding &f) {
                                        return f.what == kind::encrypted &&
                                               starts_with(f.threat.c_str(), kEncryptedZipAlert);
                                    }),
                     found_.end());
    // Why the object was not fully scanned, once: a notice, or a detection
    // deeper than the host takes reports from.
    for (const finding &f : found_)
        if (f.what == kind::not_fully_scanned || f.what == kind::encrypted || f.depth >= options.report_limit) {
            finding logged = f;
            if (f.what == kind::encrypted)
                logged.threat = kEncrypted;
            else if (f.what != kind::not_fully_scanned)
                logged.threat = std::string(kDepthLimit) + ": " + f.threat + " lies deeper than the request reaches";
            log_skip(logged);
            break;
        }
    // The notice of an incomplete scan first: the detections then stand as
    // the most recent reports.
    for (const finding &f : found_)
        if (f.what == kind::not_fully_scanned)
            act(f);
    for (const finding &f : found_)
        if (f.what != kind::not_fully_scanned && !act(f))
            break;
    return CL_CLEAN;
}

} // namespace vt_clamav
