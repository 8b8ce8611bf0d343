// The file side of the update service: index files received, files and
// patches received, the installation with its roll-back, and the install list.
#include "webservices/update/update_v1.h"

#include "webservices/http/base64.h"
#include "webservices/update/fault_inject.h"
#include "webservices/signature/libsig.h"
#include "webservices/util/atomic_file.h"
#include "webservices/util/file_copy.h"
#include "webservices/util/ws_util.h"
#include "webservices/wslib/ws_lib.h"
#include "webservices/http/ws_trace.h"

#include <cerrno>
#include <cstring>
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

// unique_ptr does not call its deleter on null, so a failed fopen simply gives an empty FilePtr.
// The result of fclose is dropped here, which is why code that writes has to flush and check
// before the stream closes.
struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

FilePtr open_file(const std::string &path, const char *mode)
{
    return FilePtr(fopen(path.c_str(), mode));
}

// Takes the size by seeking to the end, so the stream must be seekable. A null stream, a size
// above the limit or a short read gives false; an empty file succeeds with an empty text. After a
// short read the output already has its full length, so it must not be used when the result is
// false.
bool read_small_file(FILE *f, long limit, std::string &out)
{
    if (f == nullptr || fseek(f, 0, SEEK_END) != 0)
        return false;
    long size = ftell(f);
    if (size < 0 || size > limit || fseek(f, 0, SEEK_SET) != 0)
        return false;
    out.assign(static_cast<size_t>(size), '\0');
    return size == 0 || fread(out.data(), 1, out.size(), f) == out.size();
}

// Rewinds first, so a "w+b" stream can be checked right after it was written, without reopening
// the file. The read position is moved by this, and a caller that reads on must seek for itself.
// Failure gives an empty string.
std::string md5_of_stream(FILE *f)
{
    char text[33] = {};
    if (f == nullptr || fseek(f, 0, SEEK_SET) != 0)
        return std::string();
    return CWSUtil::MD5StreamHex(f, text) == 0 ? std::string(text) : std::string();
}

std::string md5_of_path(const std::string &path, bool gz)
{
    char text[33] = {};
    int rc = gz ? CWSUtil::MD5GzFileHex(path.c_str(), text) : CWSUtil::MD5FileHex(path.c_str(), text);
    return rc == 0 ? std::string(text) : std::string();
}

bool exists(const std::string &path)
{
    // lstat looks at the link itself, so a symbolic link counts as existing even when what it
    // points to is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

// ---- gzip wrappers --------------------------------------------------------------

int CWSUpdateV1::Gunzip(FILE *in, FILE *out)
{
    int rc = CWSUtil::GunzipStream(in, out);
    // The flush pushes the last buffered bytes out while an error can still be reported; a full
    // disk would otherwise show up only in fclose, whose result is ignored. Such a failure is
    // given the same code as a write error inside GunzipStream. Later checksum reads of the output
    // also rely on it.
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

int CWSUpdateV1::Gzip(FILE *in, FILE *out)
{
    int rc = CWSUtil::GzipStream(in, out);
    // Works as in Gunzip, but the write failure is -4 here, not -3, so the two sets of codes must
    // not be merged.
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

WSLibRet CWSUpdateV1::ServiceProcessVersionsId(UpdLocation *loc)
{
    FilePtr f = open_file(loc->id_upd, "rb");
    return HandleVersionsId(f.get(), loc);
}

int CWSUpdateV1::ParseVersionsIdFile(FILE *file, UpdLocation *loc)
{
    wslib_trace("CWSUpdateV1::ParseVersionsIdFile() ===> pFile=%p, pLoc=%p", static_cast<void *>(file),
                static_cast<void *>(loc));
    if (file == nullptr || loc == nullptr) {
        wslib_trace("CWSUpdateV1::ParseVersionsIdFile() <=== pFile or pLoc is NULL; ret = %d", -1);
        return -1;
    }
    std::string text;
    // An unreadable or oversized file is treated as an empty text, so that the parser's own error
    // codes cover this case as well.
    if (!read_small_file(file, kMaxXmlSize, text))
        text.clear();
    // The parser starts from the location's present values, and the four fields are copied back
    // whatever code it returns.
    vt_update::VersionsId parsed{loc->id, loc->md5, loc->sig, loc->type};
    int rc = vt_update::parse_versions_id(text, m_iServerHeaderSeen != 0, parsed);
    loc->id = parsed.id;
    loc->md5 = parsed.md5;
    loc->sig = parsed.sig;
    loc->type = parsed.type;
    switch (rc) {
    case 0:
        wslib_trace("CWSUpdateV1::ParseVersionsIdFile() <=== ret = %d", rc);
        break;
    case -6:
        wslib_trace("CWSUpdateV1::ParseVersionsIdFile() <=== could not find \"all/id\" element; iRet = %d", rc);
        break;
    case -8:
        wslib_trace("CWSUpdateV1::ParseVersionsIdFile() <=== could not find \"all/md5\" element; iRet = %d", rc);
        break;
    default:
        wslib_trace("CWSUpdateV1::ParseVersionsIdFile() <=== %s; ret = %d", vt_update::versions_id_error(rc), rc);
        break;
    }
    return rc;
}

int CWSUpdateV1::HandleVersionsId(FILE *file, UpdLocation *loc)
{
    wslib_trace("CWSUpdateV1::HandleVersionsId() - parsing %s/versions.id", loc->remote ? loc->remote->c_str() : "");
    LocationEvent(WSUPD_EV_VersionsIdReceived, loc);
    ParseVersionsIdFile(file, loc);
    {
        // The event structure only borrows its strings, so id_text has to live until Event
        // returns. The id is passed a second time as a number packed into the pointer argument,
        // which the receiver must not dereference.
        std::string id_text = std::to_string(loc->id);
        WSUpdateEventInfo info{};
        info.m_szRemote = loc->remote ? loc->remote->c_str() : "";
        info.m_szPath = id_text.c_str();
        Event(WSUPD_EV_VersionsIdParsed, &info, reinterpret_cast<void *>(static_cast<intptr_t>(loc->id)));
    }
    if (m_iVerifySignature) {
        char expected[128];
        // The signature covers the id and the checksum together, so the expected text is rebuilt
        // from the parsed values and has to match character for character, spaces included. Only
        // letter case is ignored, which lets the hexadecimal digits be in either case.
        snprintf(expected, sizeof expected, "<id value=\"%d\" /><md5 value=\"%s\" />", loc->id, loc->md5.c_str());
        unsigned char signature[1024] = {};
        CBase64 b64;
        // Base64 decodes four characters to at most three bytes, so a text shorter than the
        // 1024-byte buffer cannot overrun it. Anything longer is not decoded at all: length stays
        // 0 and the signature is refused below.
        size_t length = loc->sig.size() < sizeof signature ? b64.Decode(loc->sig.c_str(), 0, signature) : 0;
        char decrypted[1024] = {};
        if (length == 0 || !Decrypt(signature, length, decrypted)) {
            wslib_trace("CWSUpdateV1::ServiceProcessVersionsId() - could not Decrypt");
            return WSLIB_EUPD_SIGNATURE;
        }
        if (strcasecmp(decrypted, expected) != 0) {
            wslib_trace("CWSUpdateV1::ServiceProcessVersionsId() - could not verify information");
            return WSLIB_EUPD_SIGNATURE;
        }
    }
    FilePtr local = open_file(loc->dat_path, "rb");
    if (!local)
        return 0;
    // If the stored versions.dat already has the announced checksum, the location moves to the
    // up-to-date state and the stored copy is parsed instead. An empty announced checksum is ruled
    // out first, because md5_of_stream also returns an empty text when it fails.
    if (!loc->md5.empty() && md5_equal(md5_of_stream(local.get()), loc->md5)) {
        m_iState = kVersionsDatUp2Date;
        ParseVersionsDatFile(local.get(), loc);
        // PromoteIndexFiles deletes dat_path and then renames dat_upd over it. Without this copy
        // there would be nothing to rename, and the index that is still valid would be lost.
        file_copy(loc->dat_path.c_str(), loc->dat_upd.c_str());
    }
    return 0;
}

// Returns 1 on success and 0 on failure, the opposite sense of the neighbouring methods. The key
// is opened on first use and kept in m_pKey for later calls. The buffer behind out must hold 1024
// bytes, and a longer text is cut to 1023 characters. The text from the library is copied before
// it is freed.
int CWSUpdateV1::Decrypt(const unsigned char *signature, size_t length, char *out)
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
        wslib_trace("CWSUpdateV1::MD5Match() - libsig_get_checksum() != VT_OK");
        return 0;
    }
    wslib_trace("CWSUpdateV1::Decrypt() - pR = %s", text);
    snprintf(out, 1024, "%s", text);
    libsig_free_checksum(m_pKey, &text);
    return 1;
}

// The signature file holds raw bytes, not Base64, and decrypts to the MD5 of the received
// versions.dat. The negative codes tell the failures apart, but ServiceProcessVersionsDat treats
// every nonzero result as a signature error. With verification switched off the signature file is
// not opened.
int CWSUpdateV1::VerifyVersionsDat(UpdLocation *loc)
{
    if (!m_iVerifySignature) {
        wslib_trace("CWSUpdateV1::VerifyVersionsDat() - m_iVerifySignature == 0");
        return 0;
    }
    wslib_trace("CWSUpdateV1::VerifyVersionsDat() - m_iVerifySignature == 1");
    FilePtr sig = open_file(loc->sig_upd, "rb");
    if (!sig) {
        wslib_trace("CWSUpdateV1::VerifyVersionsDat() - could not open sig file");
        return -1;
    }
    unsigned char bytes[1024];
    size_t length = fread(bytes, 1, sizeof bytes, sig.get());
    std::string md5 = md5_of_path(loc->dat_upd, false);
    char decrypted[1024] = {};
    if (length == 0 || md5.empty() || !Decrypt(bytes, length, decrypted)) {
        wslib_trace("CWSUpdateV1::VerifyVersionsDat() - could not Decrypt");
        return -2;
    }
    if (strcasecmp(decrypted, md5.c_str()) != 0) {
        wslib_trace("CWSUpdateV1::ServiceProcessVersionsId() - could not verify information");
        return -3;
    }
    return 0;
}

// Makes the received index files the current ones. It runs when a location has nothing left to do
// or after a completed installation, so the stored index does not get ahead of the installed
// files. Because the old file is removed first, a missing received twin leaves no index of that
// kind instead of a stale one.
void CWSUpdateV1::PromoteIndexFiles(UpdLocation *loc)
{
    for (auto pair : {std::make_pair(&loc->dat_path, &loc->dat_upd), std::make_pair(&loc->sig_path, &loc->sig_upd),
                      std::make_pair(&loc->id_path, &loc->id_upd)}) {
        unlink(pair.first->c_str());
        rename(pair.second->c_str(), pair.first->c_str());
    }
}

WSLibRet CWSUpdateV1::ServiceProcessVersionsDat(UpdLocation *loc)
{
    FilePtr dat = open_file(loc->dat_upd, "rb");
    if (!dat)
        return WSLIB_EUPD_SIGNATURE;
    // This has to come before parsing, because ParseVersionsDatFile fills the queues and sends
    // events to the callback as it reads.
    if (VerifyVersionsDat(loc) != 0)
        return WSLIB_EUPD_SIGNATURE;
    if (ParseVersionsDatFile(dat.get(), loc) != 0)
        return WSLIB_EUPD_INDEX;
    // With both queues empty the location already matches the index. Otherwise the promotion waits
    // until ServiceHandleInstall has committed the files.
    if (loc->install.empty() && loc->download.empty())
        PromoteIndexFiles(loc);
    return WSLIB_OK;
}

// Sorts the files of an index into three groups: nothing to do, ready to install, and to be
// downloaded. A malformed line, a refused path or a read error gives -1, and records queued before
// that point stay in the location. The file is rewound first, since HandleVersionsId passes a
// stream that was just read for its checksum.
int CWSUpdateV1::ParseVersionsDatFile(FILE *file, UpdLocation *loc)
{
    wslib_trace("CWSUpdateV1::ParseVersionsDatFile() - parsing %s/versions.dat",
                loc->remote ? loc->remote->c_str() : "");
    if (file == nullptr || fseek(file, 0, SEEK_SET) != 0)
        return -1;
    vt_update::Layout layout = CurrentLayout();
    std::string line;
    bool error = false;
    while (vt_update::read_line(file, line, &error)) {
        vt_update::IndexLine parsed;
        int rc = vt_update::parse_versions_dat_line(line, parsed);
        // A positive code marks a line to pass over, while a negative one rejects the whole index.
        if (rc > 0)
            continue;
        if (rc < 0)
            return -1;
        auto rec = std::make_unique<UpdFile>();
        rec->sign = parsed.sign;
        rec->md5 = parsed.md5;
        rec->size = parsed.size;
        if (!vt_update::name_file(*rec, parsed.path, *loc, layout)) {
            wslib_trace("CWSUpdateV1::ParseVersionsDatFile() - refused path %s", parsed.path.c_str());
            return -1;
        }
        wslib_trace("CWSUpdateV1::ParseVersionsDatFile() - new file = %s md5l=%s, md5=%s, md5u=%s, sig=%c",
                    rec->path.c_str(), rec->local_md5.c_str(), rec->md5.c_str(), rec->upd_md5.c_str(), rec->sign);
        bool target_exists = exists(rec->target);
        // The installed content is already the wanted one. A '-' entry must go on even when the
        // checksums agree, because its file has to be removed.
        if (md5_equal(rec->local_md5, rec->md5) && rec->sign != '-')
            continue;
        // Two cases need no download: the ".upd" file already holds the wanted content, or an
        // existing file is to be removed.
        if (md5_equal(rec->upd_md5, rec->md5) || (target_exists && rec->sign == '-')) {
            wslib_trace("CWSUpdateV1::ParseVersionsDatFile() - mark as install %s", rec->path.c_str());
            // The raw pointer is taken before the move, as rec is null afterwards and the event
            // still needs the record.
            UpdFile *f = rec.get();
            loc->install.push_back(std::move(rec));
            FileEvent(WSUPD_EV_FileReady, loc, f, const_cast<char *>(f->target.c_str()));
            continue;
        }
        if (!target_exists && rec->sign == '-')
            continue;
        // Outside mirror mode a file that is absent locally is fetched only when its sign is '+'.
        // A mirror fetches it whatever the sign, apart from '-', which was dealt with just above.
        if (!target_exists && !m_iMirror && rec->sign != '+')
            continue;
        // The meaning of the extra argument depends on received: it is the location when no bytes
        // have arrived yet, and the target path when part of the file is already there. Only the
        // first kind adds its size to counters[0].
        void *extra = rec->received == 0 ? static_cast<void *>(loc) : const_cast<char *>(rec->target.c_str());
        if (rec->received == 0)
            loc->counters[0] += rec->size;
        if (FileEvent(WSUPD_EV_FileDownload, loc, rec.get(), extra) == WSUPD_ANSWER_SKIP_DOWNLOAD)
            continue;
        loc->download.push_back(std::move(rec));
    }
    // read_line ends the loop both at the end of the file and on a read error; the flag tells them
    // apart, so that a truncated read is not taken for a complete index.
    return error ? -1 : 0;
}

WSLibRet CWSUpdateV1::ServiceProcessPatchesDat(UpdLocation *loc)
{
    {
        // The enclosing block closes both streams before the archive is deleted and the unpacked
        // text is opened again for reading.
        FilePtr out = open_file(loc->pdat_upd, "w+b");
        FilePtr in = open_file(loc->pdat_gz, "rb");
        if (!in) {
            wslib_trace("CWSUpdateV1::ServiceProcessPatchesDat() - could not open gzip file patches.dat.gz %s",
                        loc->remote ? loc->remote->c_str() : "");
            return WSLIB_ECOMM;
        }
        if (!out) {
            wslib_trace("CWSUpdateV1::ServiceProcessPatchesDat() - could not open file patches.dat");
            return WSLIB_ECOMM;
        }
        if (Gunzip(in.get(), out.get()) != 0) {
            wslib_trace("CWSUpdateV1::ServiceProcessPatchesDat() - could not gunzip file patches.dat.gz %s",
                        loc->remote ? loc->remote->c_str() : "");
            return WSLIB_ECOMM;
        }
    }
    unlink(loc->pdat_gz.c_str());
    FilePtr dat = open_file(loc->pdat_upd, "rb");
    std::string line;
    while (dat && vt_update::read_line(dat.get(), line, nullptr)) {
        vt_update::PatchLine parsed;
        // Unlike in versions.dat, a bad line is passed over here. A patch is only a shortcut, and
        // a file without one stays in the download queue to be fetched whole.
        if (!vt_update::parse_patch_line(line, parsed))
            continue;
        // Two lines describe the same patch when the checksums agree and the first 32 characters
        // of the names do; differences further along in the name are ignored.
        bool duplicate = false;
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
        // A patch fits a file only if the base name, the checksum of the installed content and the
        // checksum of the wanted content all agree. One patch can serve up to five such files, for
        // example copies in different folders; a sixth stays in the download queue without it. The
        // slots hold plain pointers, while the location's queue keeps ownership.
        for (auto &f : loc->download) {
            if (f->base != patch->name || !md5_equal(f->local_md5, patch->from_md5) ||
                !md5_equal(f->md5, patch->to_md5))
                continue;
            bool present = false;
            int free_slot = -1;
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
                attached = true;
            }
        }
        // A patch that fits no waiting file is dropped here, before it is counted, announced or
        // queued.
        if (!attached)
            continue;
        // The server folders come from the first four digits of the target checksum in upper case:
        // for one starting "3fa9" the patch is requested under "/v1/patches/3/F/A/9/".
        auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
        patch->download = loc->dir + "/" + parsed.listed + ".gzip";
        patch->upd = loc->dir + "/" + parsed.listed + ".upd";
        char remote[256];
        snprintf(remote, sizeof remote, "/v1/patches/%c/%c/%c/%c/%s.gzip", up(patch->to_md5[0]),
                 up(patch->to_md5[1]), up(patch->to_md5[2]), up(patch->to_md5[3]), parsed.listed.c_str());
        patch->remote = remote;
        loc->counters[2] += patch->size;
        PatchEvent(WSUPD_EV_PatchDownload, loc, patch.get(), reinterpret_cast<void *>(static_cast<intptr_t>(patch->size)));
        loc->patches.push_back(std::move(patch));
    }
    dat.reset();
    unlink(loc->pdat_upd.c_str());
    return WSLIB_OK;
}

// ---- files and patches received ---------------------------------------------

WSLibRet CWSUpdateV1::ServiceProcessUpdate()
{
    m_iFirstDownloadPending = 0;
    UpdFile *file = CurrentFile();
    if (file == nullptr)
        return WSLIB_ECOMM;
    // The steps below rely on file being the front entry of this location's download queue, since
    // that entry is what gets moved to install at the end.
    UpdLocation *loc = m_Locations2Update.front().get();
    std::string md5;
    {
        FilePtr in = open_file(file->download, "rb");
        if (!in) {
            wslib_trace("CWSUpdateV1::ServiceProcessUpdate() - could not open gzip file %s.gzip", file->path.c_str());
            return WSLIB_ECOMM;
        }
        // The classic mode unpacks the archive into the ".upd" file and checks that. A mirror
        // stores files compressed, so it only computes the checksum of the unpacked content and
        // keeps the archive as it is.
        if (!m_iMirror) {
            FilePtr out = open_file(file->upd, "w+b");
            if (!out) {
                wslib_trace("CWSUpdateV1::ServiceProcessUpdate() - could not open upd file %s.upd", file->path.c_str());
                return WSLIB_ECOMM;
            }
            int rc = Gunzip(in.get(), out.get());
            if (rc != 0) {
                wslib_trace("CWSUpdateV1::ServiceProcessUpdate() - could not gunzip %s (iRet=%d)", file->path.c_str(), rc);
                out.reset();
                unlink(file->upd.c_str());
                unlink(file->download.c_str());
                return rc;
            }
            md5 = md5_of_stream(out.get());
        } else {
            char text[33] = {};
            if (CWSUtil::MD5GzStreamHex(in.get(), text) == 0)
                md5 = text;
        }
    }
    // In mirror mode the archive must stay, because it is renamed to the ".upd" file further down.
    if (!m_iMirror)
        unlink(file->download.c_str());
    // The listed checksum is that of the unpacked content in both modes. On a mismatch the files
    // are deleted so that no bad data is left for a later pass, and the record stays at the front
    // of the download queue.
    if (!md5_equal(md5, file->md5)) {
        wslib_trace("CWSUpdateV1::ServiceProcessUpdate() - MD5 incorrect for upd file %s.upd [local=%s; remote=%s]",
                    file->path.c_str(), md5.c_str(), file->md5.c_str());
        unlink(file->upd.c_str());
        unlink(file->download.c_str());
        return WSLIB_EUPD_MD5;
    }
    if (m_iMirror && rename(file->download.c_str(), file->upd.c_str()) != 0)
        return WSLIB_ECOMM;
    // Moving the owner does not move the record itself. The front slot is null after the move and
    // has to be popped.
    loc->install.push_back(std::move(loc->download.front()));
    loc->download.pop_front();
    return WSLIB_OK;
}

WSLibRet CWSUpdateV1::ServiceProcessPatches()
{
    if (CurrentPatch() == nullptr)
        return WSLIB_ECOMM;
    UpdLocation *loc = m_Locations2Update.front().get();
    // The patch leaves the queue before anything can fail, so a broken one is not tried again from
    // there. The files it was meant for are still in the download queue and can be fetched whole.
    std::unique_ptr<UpdPatch> patch = std::move(loc->patches.front());
    loc->patches.pop_front();
    std::string md5;
    {
        FilePtr in = open_file(patch->download, "rb");
        if (!in) {
            wslib_trace("CWSUpdateV1::ServiceProcessPatches() - could not open gzip file %s.gzip", patch->name.c_str());
            return WSLIB_ECOMM;
        }
        FilePtr out = open_file(patch->upd, "w+b");
        if (!out) {
            wslib_trace("CWSUpdateV1::ServiceProcessPatches() - could not open upd file %s.upd", patch->name.c_str());
            return WSLIB_ECOMM;
        }
        int rc = Gunzip(in.get(), out.get());
        if (rc != 0) {
            wslib_trace("CWSUpdateV1::ServiceProcessPatches() - could not gunzip %s (iRet=%d)", patch->name.c_str(), rc);
            return WSLIB_ECOMM;
        }
        md5 = md5_of_stream(out.get());
    }
    unlink(patch->download.c_str());
    if (!md5_equal(md5, patch->md5)) {
        wslib_trace("CWSUpdateV1::ServiceProcessPatches() - MD5 incorrect for upd file %s.upd [local=%s; remote=%s]",
                    patch->name.c_str(), md5.c_str(), patch->md5.c_str());
        return WSLIB_EUPD_MD5;
    }
    // Slots are filled from the front, so the first null one ends the list. A failure for one file
    // does not stop the others.
    for (UpdFile *f : patch->files) {
        if (f == nullptr)
            break;
        std::string old_path = f->target, new_path = f->upd;
        // Mirror files are compressed while a patch works on plain content. The target is
        // therefore unpacked to tmp1 and patched into tmp2, which is packed again into the ".upd"
        // file afterwards. In classic mode the patch goes directly from the target to ".upd".
        if (m_iMirror) {
            FilePtr in = open_file(f->target, "rb");
            FilePtr out = open_file(f->tmp1, "w+b");
            if (!in || !out || Gunzip(in.get(), out.get()) != 0)
                continue;
            old_path = f->tmp1;
            new_path = f->tmp2;
        }
        std::string unpacked_old = f->target + ".upack", unpacked_new = f->target + ".rpack";
        PatchJob job{28, old_path.c_str(), new_path.c_str(), patch->upd.c_str(), unpacked_old.c_str(),
                     unpacked_new.c_str(), loc->flag == 1 ? 1u : 0u};
        int rc = CWSUtil::PatchApply(&job);
        // The two scratch files are removed whether or not the patch could be applied.
        unlink(unpacked_old.c_str());
        unlink(unpacked_new.c_str());
        // Success of PatchApply is not enough: the plain result must have the checksum from the
        // index. In mirror mode this is checked before compression, since the index lists the
        // checksum of the unpacked content.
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
            // Counts the failed file and the patch bytes spent on it. The file is not moved, so it
            // remains queued for a full download.
            loc->counters[4] += 1;
            loc->counters[5] += patch->size;
            continue;
        }
        // The owner is found by comparing addresses and handed to the install queue. The loop must
        // stop after the erase, which invalidates the iterator; f stays valid because the record
        // itself has not moved.
        for (auto it = loc->download.begin(); it != loc->download.end(); ++it) {
            if (it->get() == f) {
                loc->install.push_back(std::move(*it));
                loc->download.erase(it);
                break;
            }
        }
        // The file is complete without its own download, so it is counted as fully received before
        // progress is reported.
        f->received = f->size;
        FileEvent(WSUPD_EV_Progress, loc, f, const_cast<char *>(f->target.c_str()));
    }
    return WSLIB_OK;
}

// ---- installation -------------------------------------------------------------

WSLibRet CWSUpdateV1::ServiceHandleInstall()
{
    // Installs the files of all locations as one unit in three phases. InstallSwapIn moves the new
    // files in and keeps the old ones as ".bak", InstallCommit turns those backups into ".bak2",
    // and InstallRollBack undoes everything if either phase stops. The locations stay in the queue
    // either way.
    wslib_trace("CWSUpdateV1::ServiceHandleInstall() =====> m_Location2Install.size() = %d",
                static_cast<int>(m_Locations2Install.size()));
    if (m_Locations2Install.empty())
        return WSLIB_OK;
    // One flat list over all locations lets a single index say how far a phase got. It only
    // borrows the records, so the queue must not change until this method returns.
    std::vector<InstallItem> items;
    for (auto &loc : m_Locations2Install)
        for (auto &f : loc->install)
            items.push_back({loc.get(), f.get()});

    InstallStop stop;
    WSLibRet ret = InstallSwapIn(items, stop) ? WSLIB_OK : WSLIB_EUPD_INSTALL;
    wslib_trace("CWSUpdateV1::ServiceHandleInstall() - iRet = %d, iRollbackType = %d, iInstallState = %d", ret, 1,
                static_cast<int>(stop.state));
    int commit_stop = -1;
    if (ret == WSLIB_OK) {
        commit_stop = InstallCommit(items);
        if (commit_stop < 0) {
            // The second backups go only after every file has been committed, because up to that
            // point a failure still needs them. The index files follow last, once the new content
            // is in place.
            for (const InstallItem &item : items)
                if (!item.file->skipped)
                    unlink(item.file->bak2.c_str());
            for (auto &loc : m_Locations2Install)
                PromoteIndexFiles(loc.get());
            wslib_trace("CWSUpdateV1::ServiceHandleInstall() <===== ret = %d", ret);
            return WSLIB_OK;
        }
        // The commit stopped: every file is swapped in, so the roll-back
        // starts from the last one.
        stop.index = static_cast<int>(items.size()) - 1;
        stop.state = kInstallIdle;
    }
    InstallRollBack(items, stop, commit_stop);
    wslib_trace("CWSUpdateV1::ServiceHandleInstall() <===== ret = %d", WSLIB_EUPD_INSTALL);
    return WSLIB_EUPD_INSTALL;
}

// Notes the index and the state before each step, so that InstallRollBack knows exactly what the
// file it stopped at needs. Returns false at the first failure and leaves the undoing to the
// caller.
bool CWSUpdateV1::InstallSwapIn(const std::vector<InstallItem> &items, InstallStop &stop)
{
    for (size_t i = 0; i < items.size(); ++i) {
        UpdLocation *loc = items[i].loc;
        UpdFile *f = items[i].file;
        wslib_trace("CWSUpdateV1::ServiceHandleInstall() - location = %s [%d], file = %s", loc->key.c_str(),
                    static_cast<int>(loc->install.size()), f->base.c_str());
        f->skipped = 0;
        stop.index = static_cast<int>(i);
        stop.state = kInstallIdle;
        if (m_lpfnCallback) {
            // WSLIB_EUPD_NOTINSTALLED leaves out just this file, and the later phases pass over it
            // by its skipped mark. Any other nonzero answer aborts the whole installation.
            int answer = FileEvent(WSUPD_EV_FileInstall, loc, f, const_cast<char *>(f->target.c_str()));
            if (answer == WSLIB_EUPD_NOTINSTALLED) {
                f->skipped = 1;
                continue;
            }
            if (answer != 0) {
                wslib_trace("CWSUpdateV1::ServiceHandleInstall() - callback fn returned %d", answer);
                stop.state = kInstallRemovingBak; // the file itself is untouched
                return false;
            }
        }
        stop.state = kInstallRemovingBak;
        // A leftover backup has to go first. Later steps take an existing ".bak" as the old
        // content, so a stale one would be restored for a file that had no earlier version. That
        // none exists is the normal case and not an error.
        if (vt_update::op_unlink(f->bak.c_str()) != 0 && errno != ENOENT) {
            wslib_trace("CWSUpdateV1::ServiceHandleInstall() - could not unlink old.bak file \"%s\"", f->path.c_str());
            return false;
        }
        stop.state = kInstallMovingOld;
        // A missing target is accepted, since a new file has no old version and then gets no
        // backup. For a '-' entry this rename already is the removal, and the two steps below are
        // passed over.
        if (vt_update::op_rename(f->target.c_str(), f->bak.c_str()) != 0 && errno != ENOENT) {
            wslib_trace("CWSUpdateV1::ServiceHandleInstall() - could not rename old file to .bak \"%s\"",
                        f->path.c_str());
            return false;
        }
        // From here the old content is in ".bak": a failure must put it back.
        stop.state = kInstallMovingNew;
        // The mode is copied before the new file takes the target name, so it does not appear
        // there with other permissions. Without a backup there is no mode to take over.
        if (exists(f->bak) && f->sign != '-' && vt_update::op_copy_mode(f->bak.c_str(), f->upd.c_str()) != 0) {
            wslib_trace("CWSUpdateV1::ServiceHandleInstall() - could not rename preserve attributes for file \"%s\"",
                        f->path.c_str());
            return false;
        }
        if (f->sign != '-' && vt_update::op_rename(f->upd.c_str(), f->target.c_str()) != 0) {
            wslib_trace("CWSUpdateV1::ServiceHandleInstall() - could not rename .upd to old file \"%s\"",
                        f->path.c_str());
            return false;
        }
        // For the roll-back, idle means that this file is completely swapped in.
        stop.state = kInstallIdle;
    }
    return true;
}

// Copies each ".bak" to ".bak2" and then deletes the ".bak". Returns -1 when all are done, or the
// index of the file it stopped at. Files without a backup, such as newly added ones, pass through
// because a missing ".bak" is not an error.
int CWSUpdateV1::InstallCommit(const std::vector<InstallItem> &items)
{
    for (size_t i = 0; i < items.size(); ++i) {
        UpdFile *f = items[i].file;
        if (f->skipped)
            continue;
        bool ok = true;
        if (exists(f->bak) && vt_update::op_copy(f->bak.c_str(), f->bak2.c_str()) != 0)
            ok = false;
        if (ok && vt_update::op_unlink(f->bak.c_str()) != 0 && errno != ENOENT)
            ok = false;
        // Whichever step failed, the ".bak" of this file is still there, so the copy can be
        // dropped and the roll-back restores this file from ".bak".
        if (!ok) {
            unlink(f->bak2.c_str());
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Walks backwards from the last file reached and restores each one that was not skipped. A
// commit_stop of -1 matches no index, so after a failed swap-in all backups are looked for in
// ".bak".
void CWSUpdateV1::InstallRollBack(const std::vector<InstallItem> &items, const InstallStop &stop, int commit_stop)
{
    // Files after the commit's stopping point still have their backup in
    // ".bak"; from it on backwards the backups are in ".bak2".
    int rollback_type = 1;
    for (int i = stop.index; i >= 0; --i) {
        UpdLocation *loc = items[static_cast<size_t>(i)].loc;
        UpdFile *f = items[static_cast<size_t>(i)].file;
        // Only the file where the swap-in stopped can be half done; all before it were completed.
        InstallState st = i == stop.index ? stop.state : kInstallIdle;
        wslib_trace("CWSUpdateV1::ServiceHandleInstall() - rollback %s/%s iInstallState = %d, iRollbackType = %d",
                    loc->key.c_str(), f->path.c_str(), static_cast<int>(st), rollback_type);
        if (!f->skipped) {
            const std::string &backup = rollback_type == 1 ? f->bak : f->bak2;
            // The old file is in the backup and the new one still in ".upd", so putting the backup
            // back is enough. In the two earlier states the target has not been moved and nothing
            // is done.
            if (st == kInstallMovingNew) {
                rename(backup.c_str(), f->target.c_str());
            } else if (st == kInstallIdle) {
                // The new file returns to its ".upd" name, which keeps it for another attempt, and
                // frees the target for the backup. A file that had no earlier version has no
                // backup, so the second rename finds nothing and the target stays absent, as it
                // was before.
                if (f->sign != '-')
                    rename(f->target.c_str(), f->upd.c_str());
                rename(backup.c_str(), f->target.c_str());
            }
        }
        // The switch comes after this file is handled. With five files and a commit stopped at
        // index 2, files 4, 3 and 2 are restored from ".bak", and files 1 and 0 from ".bak2".
        if (i == commit_stop)
            rollback_type = 0;
    }
}

// ---- install list -------------------------------------------------------------

int CWSUpdateV1::LoadInstallList()
{
    // A return of -1 covers both a list that is switched off and one that cannot be opened; in
    // either case the install queue is left as it was.
    if (!m_iInstallListFile)
        return -1;
    std::string path = CacheDir() + "/" + kInstallListName;
    FilePtr f = open_file(path, "rb");
    if (!f)
        return -1;
    std::string text;
    if (!read_small_file(f.get(), kMaxXmlSize, text)) {
        wslib_trace("CWSUpdateV1::LoadInstallList() <=== %s; ret = %d", "Could not load file", -3);
        return -3;
    }
    std::vector<vt_update::ListedLocation> listed;
    int rc = vt_update::parse_install_list(text, listed);
    // Returns while the queue is still untouched. Other error codes go on from here and end with
    // an empty queue.
    if (rc == -3 || rc == -4) {
        wslib_trace("CWSUpdateV1::LoadInstallList() <=== %s; ret = %d",
                    rc == -3 ? "Could not load file" : "There is no root element inside XML file", rc);
        return rc;
    }
    // Records of this process that the list describes again hand their
    // index twins over to the loaded records instead of deleting them.
    for (auto &loc : m_Locations2Install)
        for (const auto &l : listed)
            if (rc == 0 && md5_equal(loc->key, l.md5) && loc->dir == l.path)
                loc->id_upd.clear(), loc->sig_upd.clear(), loc->dat_upd.clear(), loc->pdat_upd.clear();
    // The old records are destroyed here, so the file names of those described again had to be
    // emptied before this point.
    m_Locations2Install.clear();
    vt_update::Layout layout = CurrentLayout();
    for (const auto &l : listed) {
        if (rc != 0)
            break;
        // Only locations the caller configured for this call are installed:
        // the list cannot name folders of its own.
        const UpdLocation *configured = nullptr;
        // Both the checksum key and the folder must agree with a configured location; if several
        // match, the last one is used.
        for (const auto &c : m_Locations)
            if (md5_equal(c->key, l.md5) && c->dir == l.path)
                configured = c.get();
        // An unknown location is no error: it is left out and the rest of the list is still
        // loaded.
        if (configured == nullptr) {
            wslib_trace("CWSUpdateV1::LoadInstallList() - location %s is not configured; skipped", l.md5.c_str());
            continue;
        }
        // The flag comes from the configured location, not from the list.
        auto loc = vt_update::make_location(l.remote ? l.remote->c_str() : nullptr, l.md5.c_str(), l.path.c_str(),
                                            configured->flag, layout);
        if (!loc) {
            rc = -1112;
            break;
        }
        for (const auto &lf : l.files) {
            auto rec = std::make_unique<UpdFile>();
            rec->sign = lf.sign;
            rec->md5 = lf.md5;
            if (!vt_update::name_file(*rec, lf.path, *loc, layout)) {
                rc = -1111;
                break;
            }
            // The ".upd" file may have changed or vanished since the list was written, so its
            // checksum must still be the listed one. A '-' entry has no such file.
            if (rec->sign != '-' && !md5_equal(rec->upd_md5, rec->md5)) {
                rc = -1232;
                break;
            }
            loc->install.push_back(std::move(rec));
        }
        // A break in the file loop leads here too, so a partly filled location can be added. The
        // check at the top of the outer loop then stops the loading, and the queue is emptied
        // below.
        m_Locations2Install.push_back(std::move(loc));
    }
    // A list is taken completely or not at all, so that half an update is not installed.
    if (rc != 0) {
        m_Locations2Install.clear();
        wslib_trace("CWSUpdateV1::LoadInstallList() <=== %s; ret = %d", "install list refused", rc);
    }
    return rc;
}

// Saves the present install queue under the name LoadInstallList reads. With the list file
// switched off it does nothing and reports success.
int CWSUpdateV1::WriteInstallList()
{
    if (!m_iInstallListFile)
        return 0;
    std::string path = CacheDir() + "/" + kInstallListName;
    AtomicFile out(path.c_str());
    if (out.stream() == nullptr)
        return -1;
    std::string text = vt_update::format_install_list(m_Locations2Install);
    // Commit is reached only after the whole text was written; a short write returns -1 without
    // it.
    if (fwrite(text.data(), 1, text.size(), out.stream()) != text.size() || !out.Commit(0640))
        return -1;
    return 0;
}
