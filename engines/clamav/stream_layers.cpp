// Compressed layers whose data goes on after the stream libclamav decodes
// (see clamav_scan.h): a bzip2 layer in which a later stream starts is read
// stream after stream as bzip2's tools read it (bzip2_streams.h), and what
// the streams give together is scanned as one file, a level below the layer,
// nameless as libclamav leaves what it decodes. libclamav then decodes the
// first stream as it always does; that scan of a part of the whole is
// answered from its cache where the part was scanned clean before.
#include "engines/clamav/bzip2_streams.h"
#include "engines/clamav/clamav_scan.h"
#include "engines/clamav/scan_reasons.h"

namespace vt_clamav {

bool scan_state::read_streams(uint32_t level, const unsigned char *data, size_t size)
{
    if (!later_bzip2_stream(data, size))
        return true;
    // Once the answer is decided or a limit of the whole object was met,
    // nothing is read again; the layer is then not known to be whole.
    if (decided() || exhausted_) {
        chain_[level].partial = true;
        return true;
    }
    if (db_->max_recursion() != 0 && level + 1 > db_->max_recursion()) {
        incomplete(std::string(kDepthLimit) + ": the streams after the first lie beyond the depth limit", level);
        chain_[level].partial = true;
        return true;
    }
    if (db_->max_files() != 0 && ++rescanned_files_ > db_->max_files()) {
        incomplete(std::string(kFileLimit) + ": more members than one scan takes", 0);
        chain_[level].partial = exhausted_ = true;
        return true;
    }
    read_limits limits;
    limits.max_member_size = db_->max_file_size() != 0 ? db_->max_file_size() : UINT64_MAX;
    limits.deadline = deadline_;
    member_data joined = read_bzip2_streams(data, size, limits);
    bool partial = false;
    if (joined.status == read_status::time_limit) {
        incomplete(joined.detail.empty() ? std::string(kTimeReached) : std::string(kTimeLimit) + ": " + joined.detail,
                   0);
        exhausted_ = true;
        return false;
    }
    if (joined.size >= kSmallestScanned) {
        const std::vector<layer> above(chain_.begin(), chain_.begin() + level + 1);
        const unpacked_scan scanned = scan_unpacked(above, nullptr, joined.fd.get(), joined.size, level + 1, partial);
        if (scanned == unpacked_scan::stop) {
            chain_[level].partial = chain_[level].partial || partial;
            return !decided() && !exhausted_;
        }
    }
    if (joined.status == read_status::size_limit) {
        incomplete(std::string(kSizeLimit) + ": its bzip2 streams unpack beyond the file size limit", level + 1);
        partial = true;
    } else if (joined.status != read_status::whole) {
        incomplete("skipped member: a bzip2 stream cannot be read (" + joined.detail + ")", level + 1);
        partial = true;
    }
    chain_[level].partial = chain_[level].partial || partial;
    return true;
}

} // namespace vt_clamav
