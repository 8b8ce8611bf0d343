// The file side of the update machine: index files received, files and
// patches received, the gzip wrappers and the install list writer.
#include "webservices/update/update_service.h"

#include "core/base/ownership.h"
#include "core/product/owner_rule.h"

#include "webservices/http/base64.h"
#include "webservices/update/install_ops.h"
#include "webservices/signature/libsig.h"
#include "webservices/util/atomic_file.h"
#include "webservices/util/file_copy.h"
#include "webservices/util/ws_util.h"
#include "webservices/wslib/ws_lib.h"
#include "webservices/http/ws_trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vt_update::md5_equal;
using vt_update::UpdFile;
using vt_update::UpdLocation;
using vt_update::UpdPatch;
using vt_ws::wslib_trace;

namespace {

using FilePtr = vt::unique_file;

FilePtr open_file(const std::string &path, const char *mode)
{
    return FilePtr(fopen(path.c_str(), mode));
}

// Rewinds f first, so the whole file is hashed wherever the stream stood, and leaves it at its
// end; a caller that reads on must rewind. Any failure, a null f included, gives an empty string.
// The 33 bytes hold 32 hex digits and the terminator.
std::string md5_of_stream(FILE *f)
{
    char text[33] = {};
    if (f == nullptr || fseek(f, 0, SEEK_SET) != 0)
        return std::string();
    return CWSUtil::MD5StreamHex(f, text) == 0 ? std::string(text) : std::string();
}

// With gz set the digest is that of the unpacked content, without writing it anywhere. An empty
// string means that the file could not be hashed, so callers test for it or compare it with a
// listed digest.
std::string md5_of_path(const std::string &path, bool gz)
{
    char text[33] = {};
    int rc = gz ? CWSUtil::MD5GzFileHex(path.c_str(), text) : CWSUtil::MD5FileHex(path.c_str(), text);
    return rc == 0 ? std::string(text) : std::string();
}

bool exists(const std::string &path)
{
    // lstat does not follow links, so a symbolic link counts as existing even when what it points
    // to is gone. A path that cannot be examined for another reason counts as absent.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gunzips the index file at from into the file at to: 0, -1 from does not
// open, -2 to cannot be created, WSLIB_ETOOLARGE the list passes the bound
// of an index, -100 the data does not gunzip.
int gunzip_path(const std::string &from, const std::string &to)
{
    FilePtr in = open_file(from, "rb");
    if (!in)
        return -1;
    FilePtr out = open_file(to, "w+b");
    if (!out)
        return -2;
    // Gunzip has already folded read and write failures into one code, so both come back as -100
    // here. Only the size bound keeps its own code, because ServiceProcessVersionsDat reports it
    // differently.
    int rc = CWSUpdate::Gunzip(in.get(), out.get(), WSUPD_INDEX_LIMIT);
    return rc == 0 || rc == WSLIB_ETOOLARGE ? rc : -100;
}

} // namespace

// Measures the file by seeking, so f must be seekable, and checks the size before allocating. With
// a limit of 100, a file of 100 bytes is read and one of 101 is refused. An empty file succeeds
// with an empty out. After a short read out keeps its full length, so its content counts only when
// the result is true.
bool CWSUpdate::ReadSmallFile(FILE *f, long limit, std::string &out)
{
    if (f == nullptr || fseek(f, 0, SEEK_END) != 0)
        return false;
    long size = ftell(f);
    if (size < 0 || size > limit || fseek(f, 0, SEEK_SET) != 0)
        return false;
    out.assign(static_cast<size_t>(size), '\0');
    return size == 0 || fread(out.data(), 1, out.size(), f) == out.size();
}

// ---- gzip wrappers --------------------------------------------------------------

int CWSUpdate::Gunzip(FILE *in, FILE *out, int64_t limit)
{
    // A negative limit selects the unbounded reader; zero is a real bound, not a way to switch it
    // off.
    int rc = limit >= 0 ? CWSUtil::GunzipStreamBounded(in, out, static_cast<uint64_t>(limit))
                        : CWSUtil::GunzipStream(in, out);
    if (rc == -7) {
        wslib_trace("CWSUpdateV1::Gunzip() - the content passes %lld bytes", static_cast<long long>(limit));
        return WSLIB_ETOOLARGE;
    }
    // Buffered output can still fail when it reaches the disk. The flush brings that failure out
    // here, and it is folded into -3 so that it is logged as a write error rather than as bad
    // input.
    if (rc == 0 && fflush(out) != 0)
        rc = -3;
    if (rc == -3) {
        wslib_trace("CWSUpdateV1::Gunzip() - could not write upd file");
        return WSLIB_ECOMM;
    }
    if (rc != 0) {
        wslib_trace("CWSUpdateV1::Gunzip() - could not read gz file");
        return WSLIB_ECOMM;
    }
    return 0;
}

int CWSUpdate::Gzip(FILE *in, FILE *out)
{
    // The write failure of this direction is -4, where Gunzip uses -3, so the two mappings cannot
    // be shared as they stand.
    int rc = CWSUtil::GzipStream(in, out);
    if (rc == 0 && fflush(out) != 0)
        rc = -4;
    if (rc == -4) {
        wslib_trace("CWSUpdateV1::Gzip() - could not write to file");
        return WSLIB_ECOMM;
    }
    if (rc != 0) {
        wslib_trace("CWSUpdateV1::Gzip() - could not read from file");
        return WSLIB_ECOMM;
    }
    return 0;
}

// ---- index files ------------------------------------------------------------

int CWSUpdate::InstalledId(const UpdLocation &loc)
{
    FilePtr f = open_file(loc.id_path, "rb");
    std::string text;
    vt_update::VersionsId held;
    if (!f || !ReadSmallFile(f.get(), kMaxXmlSize, text) || vt_update::parse_versions_id(text, false, held) != 0)
        return 0;
    return held.id;
}

// If the download cannot be opened, f is null and ParseVersionsIdFile turns it away without
// changing loc.
WSLibRet CWSUpdate::ServiceProcessVersionsId(UpdLocation *loc)
{
    FilePtr f = open_file(loc->id_upd, "rb");
    return HandleVersionsId(f.get(), loc);
}

int CWSUpdate::ParseVersionsIdFile(FILE *file, UpdLocation *loc)
{
    Trace("::ParseVersionsIdFile() ===> pFile=%p, pLoc=%p", static_cast<void *>(file), static_cast<void *>(loc));
    if (file == nullptr || loc == nullptr) {
        Trace("::ParseVersionsIdFile() <=== pFile or pLoc is NULL; ret = %d", -1);
        return -1;
    }
    std::string text;
    // A failed read may leave part of the file in text, so it is emptied and the parser reports
    // the problem through its own codes.
    if (!ReadSmallFile(file, kMaxXmlSize, text))
        text.clear();
    // The parser starts from the values loc already holds, and whatever it leaves in parsed is
    // copied back for every return code, not just for 0.
    vt_update::VersionsId parsed{loc->id, loc->md5, loc->sig, loc->type};
    // The location type is read only when this protocol supports it and the server header was
    // seen.
    int rc = vt_update::parse_versions_id(text, ReadsLocationType() && m_iServerHeaderSeen != 0, parsed);
    loc->id = parsed.id;
    loc->md5 = parsed.md5;
    loc->sig = parsed.sig;
    loc->type = parsed.type;
    switch (rc) {
    case 0:
        Trace("::ParseVersionsIdFile() <=== ret = %d", rc);
        break;
    case -6:
        Trace("::ParseVersionsIdFile() <=== could not find \"all/id\" element; iRet = %d", rc);
        break;
    case -8:
        Trace("::ParseVersionsIdFile() <=== could not find \"all/md5\" element; iRet = %d", rc);
        break;
    default:
        Trace("::ParseVersionsIdFile() <=== %s; ret = %d", vt_update::versions_id_error(rc), rc);
        break;
    }
    return rc;
}

int CWSUpdate::IdEvent(int kind, UpdLocation *loc, int extra)
{
    // info keeps a bare pointer into this string, so it must live until Event returns. The extra
    // number travels in the pointer argument itself; the receiver must convert it back and never
    // follow it.
    std::string id_text = std::to_string(loc->id);
    WSUpdateEventInfo info{};
    info.m_szRemote = loc->remote ? loc->remote->c_str() : "";
    info.m_szPath = id_text.c_str();
    return Event(kind, &info, reinterpret_cast<void *>(static_cast<intptr_t>(extra)));
}

// Works in a fixed order: parse the offered id, check its signature, compare it with the installed
// id, announce it, and then see whether the kept list already matches. When it does, the list is
// parsed at once and m_iState becomes kVersionsDatUp2Date. A return of 0 without that state means
// that the kept list could not be used.
int CWSUpdate::HandleVersionsId(FILE *file, UpdLocation *loc)
{
    Trace("::HandleVersionsId() - parsing %s/versions.id", loc->remote ? loc->remote->c_str() : "");
    LocationEvent(WSUPD_EV_VersionsIdReceived, loc);
    // Read before the new id may rename the location's index files.
    const int held = InstalledId(*loc);
    ParseVersionsIdFile(file, loc);
    OnVersionsIdParsed(loc);
    if (m_iVerifySignature) {
        char expected[128];
        // The signature covers this exact text, spacing and element order included, so changing
        // the format would make every published signature fail. Binding id and md5 together stops
        // a signed id from being paired with the digest of another list.
        snprintf(expected, sizeof expected, "<id value=\"%d\" /><md5 value=\"%s\" />", loc->id, loc->md5.c_str());
        unsigned char signature[1024] = {};
        CSignatureBase64 b64;
        // Base64 turns four characters into at most three bytes, so text shorter than the buffer
        // cannot overflow it: 1023 characters give at most 767 bytes. Longer text is not decoded
        // at all and ends as a signature error through length 0.
        size_t length = loc->sig.size() < sizeof signature ? b64.Decode(loc->sig.c_str(), 0, signature) : 0;
        char decrypted[1024] = {};
        if (length == 0 || !Decrypt(signature, length, decrypted)) {
            Trace("::ServiceProcessVersionsId() - could not Decrypt");
            return m_codes.signature;
        }
        // Case is ignored so that a digest written in upper or lower case hex compares equal.
        if (strcasecmp(decrypted, expected) != 0) {
            Trace("::ServiceProcessVersionsId() - could not verify information");
            return m_codes.signature;
        }
    }
    // An older publication is signed as well as the current one: taken, it
    // would put back content the publisher has since replaced (old
    // signatures, a fixed fault) while the log read as a normal update.
    // Going back is the administrator's decision: without the installed
    // "versions.id" the location holds no id, and any signed index is taken.
    if (loc->id < held) {
        // The comparison is strict: with 42 installed, 41 is refused while 42 is accepted again,
        // so that an unfinished update can be repeated. The event carries the offered id as its
        // path and the installed one as its extra value.
        Trace("::HandleVersionsId() - the index offered (id %d) is older than the one installed (id %d)", loc->id,
              held);
        IdEvent(WSUPD_EV_OlderIndex, loc, held);
        return m_codes.older;
    }
    // Only an id that passed its checks is announced as the location's.
    IdEvent(WSUPD_EV_VersionsIdParsed, loc, loc->id);
    // The list kept from the last installation; a compressed one is read
    // through a gunzipped copy in the versions download name.
    std::string list = loc->dat_path;
    if (loc->gz_list) {
        // Failing to unpack the kept list is no error. The partial copy is removed and 0 returned
        // with m_iState unchanged, as for a list that does not match.
        if (gunzip_path(loc->dat_path, loc->dat_gz) != 0) {
            unlink(loc->dat_gz.c_str());
            return 0;
        }
        list = loc->dat_gz;
    }
    FilePtr local = open_file(list, "rb");
    // The digest in versions.id is that of the plain list, which is why a compressed one was
    // unpacked first. An empty digest must not match the empty string that md5_of_stream gives on
    // failure.
    if (local && !loc->md5.empty() && md5_equal(md5_of_stream(local.get()), loc->md5)) {
        m_iState = kVersionsDatUp2Date;
        ParseVersionsDatFile(local.get(), loc);
        // PromoteIndexFiles deletes dat_path and then moves dat_upd over it, so the list must also
        // exist under the download name. The copy is made from dat_path and not from the unpacked
        // twin, which keeps the stored form, compressed or plain.
        file_copy(loc->dat_path.c_str(), loc->dat_upd.c_str());
    }
    local.reset();
    if (loc->gz_list)
        unlink(loc->dat_gz.c_str());
    return 0;
}

// Recovers the signed text from a signature and returns 1, or 0 when there is no key path, the key
// does not open or the signature is rejected. The key is opened on first use and kept in m_pKey
// for later calls. out must have room for 1024 bytes; longer text is cut to fit.
int CWSUpdate::Decrypt(const unsigned char *signature, size_t length, char *out)
{
    if (m_pKey == nullptr) {
        if (!m_szKeyPath)
            return 0;
        m_pKey = libsig_open(m_szKeyPath->c_str());
        if (m_pKey == nullptr)
            return 0;
    }
    char *text = nullptr;
    if (libsig_get_checksum(m_pKey, &text, signature, length) != 0) {
        Trace("::MD5Match() - libsig_get_checksum() != VT_OK");
        return 0;
    }
    Trace("::Decrypt() - pR = %s", text);
    snprintf(out, 1024, "%s", text);
    // The text belongs to libsig and must go back through its own release function, after it has
    // been copied to out.
    libsig_free_checksum(m_pKey, &text);
    return 1;
}

// Returns 0 when the signature matches or checking is switched off, -1 when the signature file
// does not open, -2 when either side of the comparison cannot be obtained and -3 when they differ.
// list must be the plain, unpacked file, since the signed text is its MD5 in hex.
int CWSUpdate::VerifyVersionsDat(UpdLocation *loc, const std::string &list)
{
    if (!m_iVerifySignature) {
        Trace("::VerifyVersionsDat() - m_iVerifySignature == 0");
        return 0;
    }
    Trace("::VerifyVersionsDat() - m_iVerifySignature == 1");
    FilePtr sig = open_file(loc->sig_upd, "rb");
    if (!sig) {
        Trace("::VerifyVersionsDat() - could not open sig file");
        return -1;
    }
    unsigned char bytes[1024];
    // This signature is stored as raw bytes, unlike the one in versions.id, which is base64 text
    // and has to be decoded first.
    size_t length = fread(bytes, 1, sizeof bytes, sig.get());
    std::string md5 = md5_of_path(list, false);
    char decrypted[1024] = {};
    if (length == 0 || md5.empty() || !Decrypt(bytes, length, decrypted)) {
        Trace("::VerifyVersionsDat() - could not Decrypt");
        return -2;
    }
    if (strcasecmp(decrypted, md5.c_str()) != 0) {
        Trace("::ServiceProcessVersionsId() - could not verify information");
        return -3;
    }
    return 0;
}

void CWSUpdate::PromoteIndexFiles(UpdLocation *loc)
{
    // versions.id goes last, so InstalledId still reports the old id while the list and its
    // signature are being replaced. The three belong to one publication and have to move together.
    for (auto pair : {std::make_pair(&loc->dat_path, &loc->dat_upd), std::make_pair(&loc->sig_path, &loc->sig_upd),
                      std::make_pair(&loc->id_path, &loc->id_upd)}) {
        unlink(pair.first->c_str());
        rename(pair.second->c_str(), pair.first->c_str());
    }
}

// Unpacks the received list if needed, verifies it and parses it into loc->install and
// loc->download. When both stay empty the location is already current and its index files are
// promoted at once; otherwise ServiceHandleInstall does that after the commit.
WSLibRet CWSUpdate::ServiceProcessVersionsDat(UpdLocation *loc)
{
    // A compressed list is gunzipped first: the download into the twin, or
    // in mirror mode the compressed twin into the versions download name.
    std::string list = loc->dat_upd;
    if (loc->gz_index) {
        // With gz_list the compressed bytes are in dat_upd and the plain copy goes to dat_gz;
        // without it the roles are swapped. Either way dat_upd ends up in the form
        // PromoteIndexFiles is to install, and dat_gz is the scratch file removed at the end.
        const std::string &from = loc->gz_list ? loc->dat_upd : loc->dat_gz;
        list = loc->gz_list ? loc->dat_gz : loc->dat_upd;
        int rc = gunzip_path(from, list);
        if (rc == -1) {
            Trace("::ServiceProcessVersionsDat() - could not open gzip file versions.dat.gz %s",
                  loc->remote ? loc->remote->c_str() : "");
            return WSLIB_ECOMM;
        }
        if (rc == -2)
            return m_codes.signature;
        if (rc == WSLIB_ETOOLARGE) {
            Trace("::ServiceProcessVersionsDat() - versions.dat.gz %s unpacks to more than %ld bytes",
                  loc->remote ? loc->remote->c_str() : "", WSUPD_INDEX_LIMIT);
            unlink(list.c_str());
            return rc;
        }
        if (rc != 0) {
            Trace("::ServiceProcessVersionsDat() - could not gunzip file versions.dat.gz %s",
                  loc->remote ? loc->remote->c_str() : "");
            unlink(loc->dat_gz.c_str());
            return WSLIB_ECOMM;
        }
    }
    WSLibRet ret = WSLIB_OK;
    // Verification must come before parsing, because parsing already raises file events and fills
    // the lists of loc.
    FilePtr dat = open_file(list, "rb");
    if (!dat || VerifyVersionsDat(loc, list) != 0)
        ret = m_codes.signature;
    else if (ParseVersionsDatFile(dat.get(), loc) != 0)
        ret = m_codes.index;
    else if (loc->install.empty() && loc->download.empty())
        PromoteIndexFiles(loc);
    dat.reset();
    if (loc->gz_index)
        unlink(loc->dat_gz.c_str());
    return ret;
}

// Sorts each listed file into loc->install, loc->download or neither. Returns -1 on a read error
// or on a line MakeListedFile rejects with a negative code; records queued before that point stay
// in loc. A positive code merely skips the line.
int CWSUpdate::ParseVersionsDatFile(FILE *file, UpdLocation *loc)
{
    Trace("::ParseVersionsDatFile() - parsing %s/versions.dat", loc->remote ? loc->remote->c_str() : "");
    // HandleVersionsId hands over a stream that md5_of_stream has read to its end; without the
    // rewind no line would be found.
    if (file == nullptr || fseek(file, 0, SEEK_SET) != 0)
        return -1;
    std::string line;
    bool error = false;
    while (vt_update::read_line(file, line, &error)) {
        std::unique_ptr<UpdFile> rec;
        int rc = MakeListedFile(line, loc, rec);
        if (rc > 0)
            continue;
        if (rc < 0)
            return -1;
        Trace("::ParseVersionsDatFile() - new file = %s md5l=%s, md5=%s, md5u=%s, sig=%c", rec->path.c_str(),
              rec->local_md5.c_str(), rec->md5.c_str(), rec->upd_md5.c_str(), rec->sign);
        bool target_exists = exists(rec->target);
        // The installed content already matches. Entries signed '-' are exempt, since they stand
        // for a removal and matching content is no reason to keep the file.
        if (md5_equal(rec->local_md5, rec->md5) && rec->sign != '-')
            continue;
        // Nothing has to be fetched when an earlier run left a ".upd" with the right digest, or
        // when an existing file is to be removed.
        if (md5_equal(rec->upd_md5, rec->md5) || (target_exists && rec->sign == '-')) {
            Trace("::ParseVersionsDatFile() - mark as install %s", rec->path.c_str());
            // The plain pointer is taken before the move empties rec; the object itself stays
            // where it is, now owned by loc->install.
            UpdFile *f = rec.get();
            loc->install.push_back(std::move(rec));
            FileEvent(WSUPD_EV_FileReady, loc, f, const_cast<char *>(f->target.c_str()));
            continue;
        }
        if (!target_exists && rec->sign == '-')
            continue;
        // Outside mirror mode a file that is absent is fetched only when it is marked '+'. Other
        // entries update what is there: an unmarked file that is not on disk is passed over, while
        // a mirror fetches it.
        if (!target_exists && !m_iMirror && rec->sign != '+')
            continue;
        // The type behind the extra pointer depends on received: the location when it is 0, the
        // target path otherwise. A callback must look at received before using it.
        void *extra = rec->received == 0 ? static_cast<void *>(loc) : const_cast<char *>(rec->target.c_str());
        if (rec->received == 0)
            loc->counters[0] += rec->size;
        // The event comes before the record is queued so that the callback can decline it; a
        // declined record is destroyed here. Its size has by then been added to counters[0].
        if (FileEvent(WSUPD_EV_FileDownload, loc, rec.get(), extra) == m_codes.skip_download)
            continue;
        loc->download.push_back(std::move(rec));
    }
    return error ? -1 : 0;
}

// Turns the received patch list into loc->patches, keeping only patches that fit files waiting in
// loc->download, so it has to run after the file list was parsed. Lines that do not parse are
// skipped, since a file without a patch can still be downloaded whole.
WSLibRet CWSUpdate::ServiceProcessPatchesDat(UpdLocation *loc)
{
    {
        FilePtr out = open_file(loc->pdat_plain(), "w+b");
        FilePtr in = open_file(loc->pdat_received(), "rb");
        if (!in) {
            Trace("::ServiceProcessPatchesDat() - could not open gzip file patches.dat.gz %s",
                  loc->remote ? loc->remote->c_str() : "");
            return WSLIB_ECOMM;
        }
        if (!out) {
            Trace("::ServiceProcessPatchesDat() - could not open file patches.dat");
            return WSLIB_ECOMM;
        }
        int rc = Gunzip(in.get(), out.get(), WSUPD_INDEX_LIMIT);
        if (rc != 0) {
            Trace("::ServiceProcessPatchesDat() - could not gunzip file patches.dat.gz %s",
                  loc->remote ? loc->remote->c_str() : "");
            out.reset();
            unlink(loc->pdat_plain().c_str());
            return rc == WSLIB_ETOOLARGE ? rc : WSLIB_ECOMM;
        }
    }
    unlink(loc->pdat_received().c_str());
    FilePtr dat = open_file(loc->pdat_plain(), "rb");
    std::string line;
    while (dat && vt_update::read_line(dat.get(), line, nullptr)) {
        vt_update::PatchLine parsed;
        if (!vt_update::parse_patch_line(line, parsed))
            continue;
        bool duplicate = false;
        // Two entries are the same patch when their digests match and their names agree in the
        // first 32 characters. Only patches already accepted are compared.
        for (const auto &p : loc->patches)
            if (md5_equal(p->md5, parsed.md5) && strncmp(p->name.c_str(), parsed.name.c_str(), 32) == 0)
                duplicate = true;
        if (duplicate)
            continue;
        auto patch = std::make_unique<UpdPatch>();
        patch->md5 = parsed.md5;
        patch->from_md5 = parsed.from_md5;
        patch->to_md5 = parsed.to_md5;
        patch->name = parsed.name;
        patch->size = parsed.size;
        bool attached = false;
        int largest = 0; // the largest whole download the patch replaces
        for (auto &f : loc->download) {
            // A patch fits one exact step: the name must match, the installed content must be its
            // source and the listed content its result. A file going from digest A to C is not
            // served by a patch from A to B.
            if (f->base != patch->name || !md5_equal(f->local_md5, patch->from_md5) ||
                !md5_equal(f->md5, patch->to_md5))
                continue;
            bool present = false;
            int free_slot = -1;
            // Slots are filled from the front, so used ones never follow an empty one, and
            // ServiceProcessPatches relies on that. One patch serves at most five files; a sixth
            // match is not attached and stays queued for a whole download.
            for (int i = 0; i < 5; ++i) {
                if (patch->files[i] == f.get())
                    present = true;
                if (patch->files[i] == nullptr && free_slot < 0)
                    free_slot = i;
            }
            if (present)
                break;
            if (free_slot >= 0) {
                patch->files[free_slot] = f.get();
                largest = std::max(largest, f->size);
                attached = true;
            }
        }
        if (!attached)
            continue;
        // The patch list is not signed, and a patch's listed size is the
        // bound of its download: a patch may be as large as an index file
        // or as the whole file it replaces, never more. A larger one would
        // let the server fill the disk; its file is downloaded whole.
        if (patch->size > std::max<int64_t>(largest, WSUPD_INDEX_LIMIT)) {
            Trace("::ServiceProcessPatchesDat() - patch %s (%d bytes) is larger than the file it replaces (%d bytes)",
                  parsed.listed.c_str(), patch->size, largest);
            continue;
        }
        patch->download = loc->dir + "/" + parsed.listed + ".gzip";
        patch->upd = loc->dir + "/" + parsed.listed + ".upd";
        patch->remote = vt_update::patch_remote_path(*loc, parsed);
        loc->counters[2] += patch->size;
        PatchEvent(WSUPD_EV_PatchDownload, loc, patch.get(),
                   reinterpret_cast<void *>(static_cast<intptr_t>(patch->size)));
        loc->patches.push_back(std::move(patch));
    }
    dat.reset();
    unlink(loc->pdat_plain().c_str());
    return WSLIB_OK;
}

// ---- files and patches received ---------------------------------------------

WSLibRet CWSUpdate::ServiceProcessUpdate()
{
    m_iFirstDownloadPending = 0;
    UpdFile *file = CurrentFile();
    if (file == nullptr)
        return WSLIB_ECOMM;
    UpdLocation *loc = m_Locations2Update.front().get();
    std::string md5;
    {
        FilePtr in = open_file(file->download, "rb");
        if (!in) {
            Trace("::ServiceProcessUpdate() - could not open gzip file %s.gzip", file->path.c_str());
            return WSLIB_ECOMM;
        }
        if (!m_iMirror) {
            // Opened for reading as well as writing, because the digest is then taken through the
            // same stream.
            FilePtr out = open_file(file->upd, "w+b");
            if (!out) {
                Trace("::ServiceProcessUpdate() - could not open upd file %s.upd", file->path.c_str());
                return WSLIB_ECOMM;
            }
            int rc = Gunzip(in.get(), out.get());
            if (rc != 0) {
                Trace("::ServiceProcessUpdate() - could not gunzip %s (iRet=%d)", file->path.c_str(), rc);
                out.reset();
                unlink(file->upd.c_str());
                unlink(file->download.c_str());
                return rc;
            }
            md5 = md5_of_stream(out.get());
        } else {
            // A mirror keeps the file compressed. The listed digest is that of the plain content,
            // so it is computed by unpacking in memory and nothing is written.
            char text[33] = {};
            if (CWSUtil::MD5GzStreamHex(in.get(), text) == 0)
                md5 = text;
        }
    }
    // In mirror mode the compressed download is itself the result and must survive until the
    // rename to ".upd" below.
    if (!m_iMirror)
        unlink(file->download.c_str());
    if (!md5_equal(md5, file->md5)) {
        Trace("::ServiceProcessUpdate() - MD5 incorrect for upd file %s.upd [local=%s; remote=%s]", file->path.c_str(),
              md5.c_str(), file->md5.c_str());
        unlink(file->upd.c_str());
        unlink(file->download.c_str());
        return m_codes.md5;
    }
    if (m_iMirror && rename(file->download.c_str(), file->upd.c_str()) != 0)
        return WSLIB_ECOMM;
    // Whole and checked: only now is the file reported downloaded.
    file->received = file->size;
    FileEvent(WSUPD_EV_Progress, loc, file, const_cast<char *>(file->target.c_str()));
    loc->install.push_back(std::move(loc->download.front()));
    loc->download.pop_front();
    return WSLIB_OK;
}

// Applies one received patch to each file attached to it. Files it builds correctly move to
// loc->install; the rest stay in loc->download to be fetched whole.
WSLibRet CWSUpdate::ServiceProcessPatches()
{
    if (CurrentPatch() == nullptr)
        return WSLIB_ECOMM;
    UpdLocation *loc = m_Locations2Update.front().get();
    // Taken off the queue before anything can fail, so a bad patch is dropped on every return and
    // not tried again. The local pointer keeps it alive until the function ends.
    std::unique_ptr<UpdPatch> patch = std::move(loc->patches.front());
    loc->patches.pop_front();
    std::string md5;
    {
        FilePtr in = open_file(patch->download, "rb");
        if (!in) {
            Trace("::ServiceProcessPatches() - could not open gzip file %s.gzip", patch->name.c_str());
            return WSLIB_ECOMM;
        }
        FilePtr out = open_file(patch->upd, "w+b");
        if (!out) {
            Trace("::ServiceProcessPatches() - could not open upd file %s.upd", patch->name.c_str());
            return WSLIB_ECOMM;
        }
        int rc = Gunzip(in.get(), out.get());
        if (rc != 0) {
            Trace("::ServiceProcessPatches() - could not gunzip %s (iRet=%d)", patch->name.c_str(), rc);
            return WSLIB_ECOMM;
        }
        md5 = md5_of_stream(out.get());
    }
    unlink(patch->download.c_str());
    if (!md5_equal(md5, patch->md5)) {
        Trace("::ServiceProcessPatches() - MD5 incorrect for upd file %s.upd [local=%s; remote=%s]",
              patch->name.c_str(), md5.c_str(), patch->md5.c_str());
        return m_codes.md5;
    }
    patch->received = patch->size;
    PatchEvent(WSUPD_EV_Progress, loc, patch.get(), nullptr);
    for (UpdFile *f : patch->files) {
        if (f == nullptr)
            break;
        std::string old_path = f->target, new_path = f->upd;
        // The installed files of a mirror are compressed, but a patch works on plain content. The
        // target is unpacked to tmp1, patched into tmp2 and then compressed into ".upd"; otherwise
        // the patch goes straight from target to ".upd".
        if (m_iMirror) {
            FilePtr in = open_file(f->target, "rb");
            FilePtr out = open_file(f->tmp1, "w+b");
            if (!in || !out || Gunzip(in.get(), out.get()) != 0)
                continue;
            old_path = f->tmp1;
            new_path = f->tmp2;
        }
        std::string unpacked_old = f->target + ".upack", unpacked_new = f->target + ".rpack";
        PatchJob job{28,
                     old_path.c_str(),
                     new_path.c_str(),
                     patch->upd.c_str(),
                     unpacked_old.c_str(),
                     unpacked_new.c_str(),
                     loc->flag == 1 ? 1u : 0u};
        int rc = CWSUtil::PatchApply(&job);
        unlink(unpacked_old.c_str());
        unlink(unpacked_new.c_str());
        // A zero result is not enough: the output must have the listed digest. It is checked
        // before the mirror compresses it, because that digest describes the plain content.
        bool ok = rc == 0 && md5_equal(md5_of_path(new_path, false), f->md5);
        if (m_iMirror) {
            if (ok) {
                FilePtr in = open_file(f->tmp2, "rb");
                FilePtr out = open_file(f->upd, "w+b");
                ok = in && out && Gzip(in.get(), out.get()) == 0;
            }
            unlink(f->tmp1.c_str());
            unlink(f->tmp2.c_str());
        }
        if (!ok) {
            if (!m_iMirror)
                unlink(f->upd.c_str());
            // Failures are counted per file, not per patch: a patch of 1000 bytes that fails for
            // two files adds 2 to counters[4] and 2000 to counters[5].
            loc->counters[4] += 1;
            loc->counters[5] += patch->size;
            continue;
        }
        // Only the owning pointer changes lists, so f stays valid for the event below. The loop
        // must stop after erase, which invalidates the iterator.
        for (auto it = loc->download.begin(); it != loc->download.end(); ++it) {
            if (it->get() == f) {
                loc->install.push_back(std::move(*it));
                loc->download.erase(it);
                break;
            }
        }
        f->received = f->size;
        FileEvent(WSUPD_EV_Progress, loc, f, const_cast<char *>(f->target.c_str()));
    }
    return WSLIB_OK;
}

// ---- install list -------------------------------------------------------------

namespace {

// The install list names the folders an installation writes to, so it is
// read only from the caller's own cache folder and only when nobody but root
// or the product user can have written it: the owner rule's walk opens the
// folder and the file in it, judges both on their descriptors (owned by one
// of them, writable by neither group nor others, no link, the file with one
// name) and the file is read from the descriptor it judged. Null when it is
// missing, and with `refusal` set when it is refused.
FilePtr open_install_list(const std::string &dir, const char *name, std::string *refusal)
{
    vt::OwnerFault fault = vt::OwnerFault::none;
    std::string where;
    vt::unique_fd fd = vt::OwnerRule::product().open_below(dir, name, vt::OwnedKind::file, &fault, &where);
    // A list that does not exist is the ordinary case and leaves refusal empty, so LoadInstallList
    // logs nothing. Any other fault is described for the log.
    if (fault == vt::OwnerFault::unopened && errno == ENOENT)
        return nullptr;
    if (fault != vt::OwnerFault::none) {
        const std::string path = (!dir.empty() && dir.back() == '/' ? dir : dir + "/") + name;
        *refusal = "the install list \"" + path + "\" " + vt::describe(fault, where, path, errno);
        return nullptr;
    }
    // fdopen takes over the descriptor only on success, so fd gives it up only then. Released
    // earlier, it would leak on failure; kept, it would be closed twice.
    FilePtr f(fdopen(fd.get(), "rb"));
    if (f)
        fd.release();
    return f;
}

} // namespace

// Returns 0 when the list was loaded and -1 when the feature is off or the list is missing or
// refused. An unreadable or oversized file gives -3, and other codes come from
// LoadInstallListText.
int CWSUpdate::LoadInstallList()
{
    if (!m_iInstallListFile)
        return -1;
    std::string refusal;
    FilePtr f = open_install_list(CacheDir(), InstallListName(), &refusal);
    if (!refusal.empty())
        Trace("::LoadInstallList() <=== %s; ret = %d", refusal.c_str(), -1);
    if (!f)
        return -1;
    std::string text;
    if (!ReadSmallFile(f.get(), kMaxXmlSize, text)) {
        Trace("::LoadInstallList() <=== %s; ret = %d", "Could not load file", -3);
        return -3;
    }
    int rc = LoadInstallListText(text);
    if (rc == -3 || rc == -4) {
        Trace("::LoadInstallList() <=== %s; ret = %d",
              rc == -3 ? "Could not load file" : "There is no root element inside XML file", rc);
    } else if (rc != 0) {
        // A refused list must not be installed in part. With no locations left,
        // ServiceHandleInstall has nothing to do and returns at once.
        m_Locations2Install.clear();
        Trace("::LoadInstallList() <=== %s; ret = %d", "install list refused", rc);
    }
    return rc;
}

// Returns 0 when the list was written or the feature is off, and -1 when it could not be written
// completely.
int CWSUpdate::WriteInstallList()
{
    if (!m_iInstallListFile)
        return 0;
    std::string path = CacheDir() + "/" + InstallListName();
    // The text goes through AtomicFile and takes the list's name only at Commit, so a failed write
    // does not leave a partial list there. Mode 0640 gives group and others no write permission,
    // which open_install_list demands when it reads the file back.
    AtomicFile out(path.c_str());
    if (out.stream() == nullptr)
        return -1;
    std::string text = InstallListText();
    if (fwrite(text.data(), 1, text.size(), out.stream()) != text.size() || !out.Commit(0640))
        return -1;
    return 0;
}
