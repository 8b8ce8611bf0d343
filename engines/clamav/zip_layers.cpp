// The zips of each layer and what libclamav left of them (see
// clamav_scan.h): found when libclamav enters a layer, whatever its type;
// the members libclamav enters noted as it enters them; when it leaves the
// layer, every member it did not scan under every description of its data
// read again and scanned.
//
// A zip member libclamav enters is known by its name and size. libclamav
// names the layer after the member's last path component and announces
// each member before it unpacks it: all of them first in a layer it opens as
// a zip, each right before it enters it when it takes a zip's local headers
// one by one from a layer of another type (a level deeper, as if it had
// entered the zip). Only a layer so announced counts as a zip member, so
// that a member of some other archive in the same layer with the same name
// and size never stands in for one libclamav left.
#include "engines/clamav/clamav_scan.h"
#include "engines/clamav/scan_reasons.h"

#include "core/base/full_io.h"

#include <openssl/evp.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace vt_clamav {

namespace {

// Bytes digested between two looks at the clock.
constexpr size_t kDigestPiece = 1u << 20;

std::string_view last_component(std::string_view name)
{
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A key for a name and a size.
std::string key_of(std::string_view name, uint64_t size)
{
    std::string key(name);
    key.push_back('\0');
    key.append(reinterpret_cast<const char *>(&size), sizeof size);
    return key;
}

// The SHA-256 of data[0, size), into `digest`; false when the deadline
// passed first.
bool digest_of(const unsigned char *data, size_t size, std::chrono::steady_clock::time_point deadline,
               std::string &digest)
{
    vt::c_ptr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    for (size_t done = 0; done < size; done += kDigestPiece) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (EVP_DigestUpdate(ctx.get(), data + done, std::min(kDigestPiece, size - done)) != 1)
            return false;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
        return false;
    digest.assign(reinterpret_cast<const char *>(out), length);
    return true;
}

// The bytes of a zip kept to be read again, mapped for the reading.
class kept_bytes {
public:
    kept_bytes(int fd, uint64_t size) : size_(static_cast<size_t>(size))
    {
        if (fd >= 0 && size_ > 0) {
            void *p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            data_ = p == MAP_FAILED ? nullptr : static_cast<const unsigned char *>(p);
        }
    }
    kept_bytes(const kept_bytes &) = delete;
    kept_bytes &operator=(const kept_bytes &) = delete;
    ~kept_bytes()
    {
        if (data_ != nullptr)
            munmap(const_cast<unsigned char *>(data_), size_);
    }
    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }

private:
    const unsigned char *data_ = nullptr;
    size_t size_;
};

// The zip members libclamav entered, and the descriptions of the members
// the views hold, counted by last path component and (`by_size`) the size
// a description states: a description counts as scanned only when
// libclamav entered as many layers of its name (and size) as there are
// descriptions of them, so that its scan of one member never stands in for
// another. In a plain zip every view agrees and libclamav unpacks each
// member as its data runs, whatever size it states: there the names tell.
class member_tally {
public:
    explicit member_tally(bool by_size) : by_size_(by_size) {}

    void entered(std::string_view name, uint64_t size) { entered_[key(name, size)]++; }
    void described(const zip_member &m)
    {
        for (const member_description &d : m.descriptions)
            for (std::string_view name : names(m))
                if (!name.empty())
                    described_[key(name, d.uncompressed)]++;
    }
    bool scanned(const zip_member &m, const member_description &d) const
    {
        uint64_t entered = 0, described = 0;
        for (std::string_view name : names(m)) {
            if (name.empty())
                continue;
            const std::string k = key(name, d.uncompressed);
            auto e = entered_.find(k);
            entered += e != entered_.end() ? e->second : 0;
            auto n = described_.find(k);
            described += n != described_.end() ? n->second : 0;
        }
        return entered > 0 && entered >= described;
    }

private:
    std::string key(std::string_view name, uint64_t size) const { return key_of(name, by_size_ ? size : 0); }

    // The member's names as libclamav would name its layer; the second
    // empty when there is no other.
    static std::array<std::string_view, 2> names(const zip_member &m)
    {
        std::string_view first = last_component(m.name), second = last_component(m.other_name);
        return {first, second == first ? std::string_view() : second};
    }

    bool by_size_;
    std::unordered_map<std::string, uint64_t> entered_, described_;
};

} // namespace

bool scan_state::find_zips(uint32_t level, bool zip_type, const unsigned char *data, size_t size)
{
    layer &l = chain_[level];
    if (data == nullptr) {
        if (zip_type)
            l.unopened = "skipped member: libclamav gave no access to the zip's bytes";
        return true;
    }
    // Beyond the file size limit libclamav scans nothing of the layer and
    // says so.
    if (db_->max_file_size() != 0 && size > db_->max_file_size())
        return true;
    if (!zip_type && !holds_zip_records(data, size))
        return true;
    std::string digest;
    if (!digest_of(data, size, deadline_, digest)) {
        incomplete(kTimeReached, 0);
        return false;
    }
    // An identical copy shares the first one's result: libclamav answers
    // it from its cache when the first was clean, and otherwise the first
    // one's answer stands for the object.
    if (!views_read_.insert(std::move(digest)).second)
        return true;
    zip_limits limits;
    const uint64_t max_files = db_->max_files();
    limits.max_members = max_files == 0 ? SIZE_MAX : max_files > kept_members_ ? max_files - kept_members_ : 0;
    limits.deadline = deadline_;
    zip_views views = read_zip_views(data, size, limits);
    if (views.timed_out) {
        incomplete(kTimeReached, 0);
        return false;
    }
    if (!views.found)
        return true;
    zip_layer z;
    z.plain = zip_type && views.plain;
    z.reassembled = is_reassembled_type(l.type.c_str());
    if (!z.plain) {
        // Kept from the first local header on: what reading a member again
        // takes is its local header and its data.
        uint64_t base = size;
        for (const zip_member &m : views.members)
            if (m.local_header)
                base = std::min(base, m.local_offset);
        const uint64_t need = size - base;
        if ((db_->max_file_size() != 0 && need > db_->max_file_size()) ||
            (db_->max_scan_size() != 0 && kept_bytes_ + need > db_->max_scan_size())) {
            l.unopened = std::string(kSizeLimit) + ": the zips to read again exceed the scan size limit";
            return true;
        }
        if (need > 0) {
            z.copy = scratch_file();
            if (!z.copy || !vt::write_full(z.copy.get(), data + base, static_cast<size_t>(need))) {
                l.unopened = "skipped member: the zip's bytes could not be kept to be read again";
                return true;
            }
            z.copy_base = base;
            z.copy_size = need;
            kept_bytes_ += need;
        }
    }
    // The digest of each zip inside the layer, so that one libclamav also
    // unpacks as a layer of its own (a member of a tar) is not read again.
    uint64_t hashed = 0;
    for (const zip_span &span : views.spans) {
        const uint64_t length = span.end - span.start;
        if (length == size || hashed + length > 2 * static_cast<uint64_t>(size))
            continue;
        hashed += length;
        std::string span_digest;
        if (!digest_of(data + span.start, static_cast<size_t>(length), deadline_, span_digest)) {
            incomplete(kTimeReached, 0);
            return false;
        }
        z.spans.emplace_back(span, std::move(span_digest));
    }
    z.kept_members = views.members.size();
    kept_members_ += z.kept_members;
    z.views = std::move(views);
    z.chain.assign(chain_.begin(), chain_.begin() + level + 1);
    for (layer &held : z.chain)
        held.zips = -1;
    l.zips = static_cast<int>(zips_.size());
    zips_.push_back(std::move(z));
    return true;
}

void scan_state::note_zip_announced(const char *name)
{
    announced_ = name;
    announced_zip_ = true;
    // The zip being unpacked: the deepest open layer libclamav opened as
    // one (a member done with may still be on the chain above it).
    for (size_t i = chain_.size(); i-- > level_base_;) {
        if (chain_[i].zips < 0 || !is_zip_type(chain_[i].type.c_str()))
            continue;
        zip_layer &z = zips_[static_cast<size_t>(chain_[i].zips)];
        if (db_->max_files() == 0 || z.announced.size() <= db_->max_files())
            z.announced.emplace(last_component(name));
        return;
    }
}

void scan_state::note_zip_member(uint32_t level, const char *name, uint64_t size)
{
    const bool right_after_its_announcement = announced_zip_ && name != nullptr && last_component(announced_) == name;
    announced_zip_ = false;
    if (level < level_base_ + 1 || name == nullptr)
        return;
    // The layer libclamav opened as a zip right above, or the layer of
    // another type two levels up whose zip libclamav took header by header.
    size_t holder = level - 1;
    bool taken_by_header = holder >= chain_.size() || !chain_[holder].entered;
    if (taken_by_header) {
        if (holder == level_base_)
            return;
        holder--;
    }
    const layer &h = chain_[holder];
    if (h.zips < 0)
        return;
    zip_layer &z = zips_[static_cast<size_t>(h.zips)];
    if (taken_by_header ? !right_after_its_announcement : !is_zip_type(h.type.c_str()) || !z.announced.count(name))
        return;
    if (db_->max_files() != 0 && z.entered.size() > db_->max_files())
        return;
    z.entered.push_back({name, size});
    // A container whose streams libclamav reassembles holds this zip in a
    // stream; its raw bytes may show the zip's records in pieces.
    for (size_t i = holder; i-- > level_base_;) {
        if (chain_[i].zips < 0)
            continue;
        zip_layer &around = zips_[static_cast<size_t>(chain_[i].zips)];
        if (around.reassembled && (db_->max_files() == 0 || around.entered.size() <= db_->max_files()))
            around.entered.push_back({name, size});
    }
}

bool scan_state::finish_zips(zip_layer &z)
{
    const size_t findings = found_.size();
    bool partial = false;
    // Notes why part of the layer was not scanned and goes on with the rest:
    // a detection further on still names its threat.
    auto skip = [&](const std::string &why, uint32_t depth) {
        incomplete(why, depth);
        partial = true;
    };
    // Notes an object-wide limit: nothing more is read again.
    auto stop = [&](const std::string &why, uint32_t depth) {
        skip(why, depth);
        exhausted_ = true;
        return true;
    };
    const uint32_t level = static_cast<uint32_t>(z.chain.size() - 1);
    const std::string &layer_name = z.chain.back().name;
    member_tally tally(!z.plain);
    for (const entered_member &e : z.entered)
        tally.entered(e.name, e.size);
    for (const zip_member &m : z.views.members)
        tally.described(m);
    if (z.plain) {
        // libclamav unpacks such a zip whole: a member of the size it scans
        // that it did not enter was skipped, and nothing was kept to read it.
        for (const zip_member &m : z.views.members) {
            const member_description &d = m.descriptions.front();
            if (d.uncompressed >= kSmallestScanned && !tally.scanned(m, d)) {
                skip("skipped member: " + m.name +
                         ": libclamav did not scan it, and every reader agrees on this zip, whose members "
                         "libclamav unpacks itself, so no copy was kept to read it again",
                     level + 1);
                return true;
            }
        }
        return false;
    }
    if (db_->max_recursion() != 0 && level + 1 > db_->max_recursion()) {
        skip(std::string(kDepthLimit) + ": members of " + (layer_name.empty() ? "a zip" : layer_name) +
                 " lie beyond the depth limit",
             level);
        return true;
    }
    kept_bytes kept(z.copy.get(), z.copy_size);
    if (z.copy_size > 0 && kept.data() == nullptr) {
        skip("skipped member: the zip's bytes kept to be read again cannot be mapped", level + 1);
        return true;
    }
    decode_counts counts;
    read_limits limits;
    limits.max_member_size = db_->max_file_size() != 0 ? db_->max_file_size() : UINT64_MAX;
    limits.deadline = deadline_;
    limits.counts = &counts;
    for (const zip_member &m : z.views.members) {
        counts.member_done(); // the one before it, under every description it was read
        // In a zip libclamav unpacked as a layer of its own, its members
        // had every reading there.
        if (std::any_of(z.spans.begin(), z.spans.end(), [&](const std::pair<zip_span, std::string> &span) {
                return m.local_offset >= span.first.start && m.local_offset < span.first.end &&
                       views_read_.count(span.second) != 0;
            }))
            continue;
        // In the raw bytes of a container whose streams libclamav
        // reassembles and scanned, a directory whose entries lead to no
        // local header is a fragment of a zip in a stream: no reader
        // extracts anything from those bytes.
        if (z.reassembled && !m.local_header)
            continue;
        bool counted = false;
        bool read_plain = false; // a plain description of it was read, by libclamav or here
        // libclamav's alert for an encrypted zip stands where some member
        // needs a password whatever header a reader follows; where it was
        // read as plain, no reader needs one.
        const bool described_encrypted = std::any_of(m.descriptions.begin(), m.descriptions.end(),
                                                     [](const member_description &d) { return d.encrypted; });
        auto settle_encryption = [&] {
            if (described_encrypted)
                (read_plain ? encrypted_withdrawn_ : encrypted_confirmed_) = true;
        };
        // Plain descriptions first: a member that either header describes as
        // plain is read as plain, as the readers that follow that header do;
        // only a member no plain reading gave needs a password.
        std::vector<const member_description *> order;
        for (const member_description &d : m.descriptions)
            if (!d.encrypted)
                order.push_back(&d);
        for (const member_description &d : m.descriptions)
            if (d.encrypted)
                order.push_back(&d);
        for (const member_description *described : order) {
            const member_description &d = *described;
            if (tally.scanned(m, d)) {
                read_plain = read_plain || !d.encrypted;
                continue;
            }
            if (d.encrypted) {
                if (read_plain)
                    continue;
                // libclamav's alert tells of it, where it raised one.
                if (encrypted_alert())
                    partial = true;
                else
                    skip(std::string(kEncrypted) + ": " + m.name, level + 1);
                continue;
            }
            if (std::chrono::steady_clock::now() > deadline_)
                return stop(kTimeReached, 0);
            if (!m.local_header || m.local_offset < z.copy_base) {
                if (d.uncompressed >= kSmallestScanned || d.compressed >= kSmallestScanned)
                    skip("skipped member: " + m.name + " has no local header where the directory says", level + 1);
                continue;
            }
            zip_member at_copy = m;
            at_copy.local_offset -= z.copy_base;
            at_copy.data_start -= z.copy_base;
            member_data member = read_member(kept.data(), kept.size(), at_copy, d, limits);
            if (member.status == read_status::time_limit)
                return stop(member.detail.empty() ? std::string(kTimeReached)
                                                  : std::string(kTimeLimit) + ": " + m.name + ": " + member.detail,
                            0);
            if (member.status == read_status::encrypted) {
                skip(std::string(kEncrypted) + ": " + m.name, level + 1);
                continue;
            }
            if (member.status == read_status::unreadable) {
                skip("skipped member: " + m.name + " cannot be read (" + member.detail + ")", level + 1);
                continue;
            }
            if (member.status == read_status::overlapping) {
                skip("skipped member: " + m.name + ": its data overlaps the data of " +
                         std::to_string(decode_counts::kMostMembers) +
                         " members read before it, and no byte of a zip is decoded for more",
                     level + 1);
                continue;
            }
            read_plain = true;
            if (member.size < kSmallestScanned)
                continue;
            // One member counts once, however many of its descriptions
            // are read.
            if (!counted && db_->max_files() != 0 && ++rescanned_files_ > db_->max_files())
                return stop(std::string(kFileLimit) + ": more members than one scan takes", 0);
            counted = true;
            if (!scan_member(z, m, member, level + 1, partial)) {
                settle_encryption();
                return true;
            }
        }
        settle_encryption();
    }
    if (z.views.truncated)
        skip(std::string(kFileLimit) + ": the zip names more members than one scan takes", 0);
    else if (z.views.unaccounted)
        skip("skipped member: bytes after a member belong to no member a reader extracts", level + 1);
    return partial || found_.size() != findings;
}

void scan_state::release_zips(zip_layer &z)
{
    kept_members_ -= z.kept_members;
    kept_bytes_ -= z.copy_size;
    // The views, the notes and the kept bytes go with it.
    z = zip_layer();
}

bool scan_state::scan_member(const zip_layer &z, const zip_member &m, member_data &member, uint32_t level,
                             bool &partial)
{
    // Each length a reader may give is scanned, the whole first.
    const std::string name(last_component(m.name));
    for (size_t cut = 0; cut <= member.shorter.size(); cut++) {
        const uint64_t length = cut == 0 ? member.size : member.shorter[cut - 1];
        if (cut > 0 && ftruncate(member.fd.get(), static_cast<off_t>(length)) != 0) {
            incomplete("skipped member: " + m.name + ": its first bytes could not be kept to be scanned", level);
            partial = true;
            return true;
        }
        const unpacked_scan scanned = scan_unpacked(z.chain, name.c_str(), member.fd.get(), length, level, partial);
        if (scanned == unpacked_scan::stop)
            return false;
        if (scanned == unpacked_scan::limited)
            return true;
    }
    if (member.status == read_status::size_limit) {
        incomplete(std::string(kSizeLimit) + ": " + m.name + " unpacks beyond the file size limit", level);
        partial = true;
    }
    return true;
}

scan_state::unpacked_scan scan_state::scan_unpacked(const std::vector<layer> &above, const char *name, int fd,
                                                    uint64_t length, uint32_t level, bool &partial)
{
    rescanned_bytes_ += length;
    if (db_->max_scan_size() != 0 && rescanned_bytes_ > db_->max_scan_size()) {
        incomplete(std::string(kSizeLimit) + ": what the engine unpacks goes beyond the scan size limit", level);
        partial = exhausted_ = true;
        return unpacked_scan::stop;
    }
    // libclamav's own scan of the data, as one of its layers: the layers it
    // enters are numbered and named below the ones above. The layers open
    // around it stay as they are.
    std::vector<layer> saved = std::move(chain_);
    const uint32_t saved_base = level_base_;
    chain_ = above;
    for (layer &held : chain_)
        held.zips = -1;
    level_base_ = level;
    const char *virname = nullptr;
    unsigned long scanned = 0;
    cl_error_t rc = cl_scandesc_callback(fd, name, &virname, &scanned, db_->engine(), scan_, this);
    if (rc == CL_VIRUS && virname != nullptr)
        alert(-1, virname);
    partial = close_layers(level) || partial;
    level_base_ = saved_base;
    chain_ = std::move(saved);
    if (decided())
        return unpacked_scan::stop;
    if (limit_result(rc)) {
        incomplete(limit_reason(cl_strerror(rc)), limit_depth(cl_strerror(rc), level));
        partial = true;
        // The time and the file count are the object's: nothing more
        // can be scanned.
        if (limit_depth(cl_strerror(rc), level) == 0) {
            exhausted_ = true;
            return unpacked_scan::stop;
        }
        return unpacked_scan::limited;
    }
    return unpacked_scan::done;
}

} // namespace vt_clamav
