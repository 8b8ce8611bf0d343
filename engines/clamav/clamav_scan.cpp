// One scan and its report (see clamav_scan.h).
#include "engines/clamav/clamav_scan.h"

#include "core/base/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vt_clamav {

namespace {

// libclamav names its heuristic alerts; these two families are not threats.
constexpr const char kLimitAlert[] = "Heuristics.Limits.Exceeded";
constexpr const char kEncryptedAlert[] = "Heuristics.Encrypted.";
constexpr const char kHeuristicAlert[] = "Heuristics.";

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

scan_state *state_of(void *context)
{
    return static_cast<scan_state *>(context);
}

cl_error_t on_layer(int fd, const char *, const char **, size_t, const char *file_name, size_t file_size,
                    const char *, uint32_t recursion_level, uint32_t, void *context)
{
    if (context != nullptr)
        state_of(context)->enter_layer(fd, recursion_level, file_name, file_size);
    return CL_CLEAN;
}

// Heuristic alerts reach the virus-found callback only at the end of the
// scan, on the outermost layer; the post-scan callback sees them first, on
// the layer that raised them.
cl_error_t on_layer_done(int fd, int result, const char *virname, void *context)
{
    if (context != nullptr && result == CL_VIRUS && virname != nullptr)
        state_of(context)->alert(fd, virname);
    return CL_CLEAN; // the result stands as libclamav found it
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

// libclamav's own limits (file and scan size, file count, scan time,
// recursion) stopped part of the scan.
bool limit_result(cl_error_t rc)
{
    return rc == CL_ETIMEOUT || rc == CL_EMAXREC || rc == CL_EMAXSIZE || rc == CL_EMAXFILES;
}

// The descriptor named by "/proc/self/fd/N", or -1 for any other path.
int named_descriptor(const char *path)
{
    static constexpr char kPrefix[] = "/proc/self/fd/";
    if (strncmp(path, kPrefix, sizeof kPrefix - 1) != 0)
        return -1;
    const char *digits = path + sizeof kPrefix - 1;
    if (*digits < '0' || *digits > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    long fd = strtol(digits, &end, 10);
    return errno == 0 && *end == '\0' && fd <= 0x7FFFFFFF ? static_cast<int>(fd) : -1;
}

} // namespace

void install_scan_callbacks(cl_engine *engine)
{
    cl_engine_set_clcb_file_inspection(engine, on_layer);
    cl_engine_set_clcb_post_scan(engine, on_layer_done);
    cl_engine_set_clcb_virus_found(engine, on_virus);
}

void scan_state::enter_layer(int fd, uint32_t level, const char *name, size_t size)
{
    // Deeper entries belong to a member scanned before this one.
    if (chain_.size() > level)
        chain_.resize(level);
    chain_.resize(level + 1);
    chain_[level].fd = fd;
    chain_[level].name.assign(name != nullptr && !made_up_name(name) ? name : "");
    // libclamav cuts a zip member that unpacks beyond its file size limit at
    // that limit, in pieces, and scans the rest of the archive without an
    // alert: a member that large may not have been scanned whole.
    if (level > 0 && size >= cut_size_)
        add(kind::not_fully_scanned, "", level);
}

uint32_t scan_state::level_of(int fd) const
{
    // Every layer on the chain is open while its descendants are scanned,
    // so no two of them share a descriptor number.
    for (size_t i = chain_.size(); i-- > 0;)
        if (chain_[i].fd == fd)
            return static_cast<uint32_t>(i);
    return 0;
}

void scan_state::alert(int fd, const char *name)
{
    // The same alert comes back from every layer above the one that raised it.
    for (const finding &f : found_)
        if (f.threat == name)
            return;
    kind what = starts_with(name, kLimitAlert)       ? kind::not_fully_scanned
                : starts_with(name, kEncryptedAlert) ? kind::encrypted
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
    found_.push_back(std::move(f));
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

int scan_state::run(const database &db, const scan_options &options, const char *path)
{
    if (db.engine() == nullptr)
        return db.failure();
    options_ = &options;
    path_ = path;
    constexpr uint64_t kUnpackPiece = 64 * 1024; // the most libclamav stops short of the limit
    cut_size_ = db.max_file_size() > kUnpackPiece ? db.max_file_size() - kUnpackPiece : UINT64_MAX;
    chain_.clear();
    found_.clear();
    incomplete_ = false;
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
    scan.general = CL_SCAN_GENERAL_HEURISTICS;
    scan.parse = CL_SCAN_PARSE_ELF | CL_SCAN_PARSE_PDF | CL_SCAN_PARSE_SWF | CL_SCAN_PARSE_HWP3 |
                 CL_SCAN_PARSE_XMLDOCS | CL_SCAN_PARSE_OLE2 | CL_SCAN_PARSE_HTML | CL_SCAN_PARSE_ONENOTE |
                 CL_SCAN_PARSE_IMAGE | CL_SCAN_PARSE_IMAGE_FUZZY_HASH;
    if (options.archives)
        scan.parse |= CL_SCAN_PARSE_ARCHIVE;
    if (options.packed)
        scan.parse |= CL_SCAN_PARSE_PE; // libclamav's unpackers work on PE files
    if (options.mail)
        scan.parse |= CL_SCAN_PARSE_MAIL;
    // Without these alerts libclamav passes an encrypted member or a limit
    // it reached in silence, and the object would be answered clean.
    scan.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX;

    const char *virname = nullptr;
    unsigned long scanned = 0;
    // No file name: libclamav must read the descriptor, never open a path.
    cl_error_t rc = cl_scandesc_callback(fd, nullptr, &virname, &scanned, db.engine(), &scan, this);
    if (limit_result(rc)) {
        add(kind::not_fully_scanned, cl_strerror(rc), 0);
    } else if (rc == CL_VIRUS) {
        bool reported = std::any_of(found_.begin(), found_.end(),
                                    [](const finding &f) { return f.what != kind::not_fully_scanned; });
        if (!reported && virname != nullptr)
            alert(-1, virname);
    } else if (rc != CL_CLEAN) {
        return rc;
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
