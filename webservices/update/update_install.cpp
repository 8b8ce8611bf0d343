// The three-phase installation both update protocols share: every file is
// swapped in (its old content kept as ".bak", its ".upd" moved into place),
// then committed (".bak" moved to ".bak2"), and on any failure rolled back
// file by file to the content it had before. No step leaves a file that is
// replaced without content at its place. Every file operation goes through
// the fault-injection seam, so that tests can make each one fail, or end the
// process, in turn.
#include "webservices/update/update_service.h"

#include "webservices/update/install_ops.h"
#include "webservices/http/ws_trace.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using vt_update::UpdFile;
using vt_update::UpdLocation;

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Makes ".bak" hold the old content of a file that is replaced. A second
// name is enough: the target keeps its place until the new content takes it
// over in one rename, so a crash in between never leaves it missing. Where
// the file system has no second names (or the target is a folder) it is
// moved instead.
int keep_old(const UpdFile &f)
{
    if (f.sign == '-')
        return vt_update::op_rename(f.target.c_str(), f.bak.c_str());
    if (vt_update::op_link(f.target.c_str(), f.bak.c_str()) == 0)
        return 0;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != EXDEV)
        return -1;
    return vt_update::op_rename(f.target.c_str(), f.bak.c_str());
}

} // namespace

WSLibRet CWSUpdate::ServiceHandleInstall()
{
    Trace("::ServiceHandleInstall() =====> m_Location2Install.size() = %d",
          static_cast<int>(m_Locations2Install.size()));
    if (m_Locations2Install.empty())
        return WSLIB_OK;
    std::vector<InstallItem> items;
    for (auto &loc : m_Locations2Install)
        for (auto &f : loc->install)
            items.push_back({loc.get(), f.get()});

    InstallStop stop;
    WSLibRet ret = InstallSwapIn(items, stop) ? WSLIB_OK : m_codes.install;
    Trace("::ServiceHandleInstall() - iRet = %d, iRollbackType = %d, iInstallState = %d", ret, 1,
          static_cast<int>(stop.state));
    int commit_stop = -1;
    if (ret == WSLIB_OK) {
        commit_stop = InstallCommit(items);
        if (commit_stop < 0) {
            for (const InstallItem &item : items)
                if (!item.file->skipped)
                    unlink(item.file->bak2.c_str());
            for (auto &loc : m_Locations2Install)
                PromoteIndexFiles(loc.get());
            Trace("::ServiceHandleInstall() <===== ret = %d", ret);
            return WSLIB_OK;
        }
        // The commit stopped: every file is swapped in, so the roll-back
        // starts from the last one.
        stop.index = static_cast<int>(items.size()) - 1;
        stop.state = kInstallIdle;
    }
    InstallRollBack(items, stop, commit_stop);
    Trace("::ServiceHandleInstall() <===== ret = %d", m_codes.install);
    return m_codes.install;
}

bool CWSUpdate::InstallSwapIn(const std::vector<InstallItem> &items, InstallStop &stop)
{
    for (size_t i = 0; i < items.size(); ++i) {
        UpdLocation *loc = items[i].loc;
        UpdFile *f = items[i].file;
        Trace("::ServiceHandleInstall() - location = %s [%d], file = %s", loc->key.c_str(),
              static_cast<int>(loc->install.size()), f->base.c_str());
        f->skipped = 0;
        stop.index = static_cast<int>(i);
        stop.state = kInstallIdle;
        if (m_lpfnCallback) {
            int answer = FileEvent(WSUPD_EV_FileInstall, loc, f, const_cast<char *>(f->target.c_str()));
            if (answer == m_codes.skip_install) {
                f->skipped = 1;
                continue;
            }
            if (answer != 0) {
                Trace("::ServiceHandleInstall() - callback fn returned %d", answer);
                stop.state = kInstallRemovingBak; // the file itself is untouched
                return false;
            }
        }
        stop.state = kInstallRemovingBak;
        // The new content is made durable before its name can replace the
        // old one: after a power cut the target holds the old content or
        // the whole new one, never a file whose blocks were not yet written.
        if (f->sign != '-' && vt_update::op_sync(f->upd.c_str()) != 0) {
            Trace("::ServiceHandleInstall() - could not sync upd file \"%s\"", f->path.c_str());
            return false;
        }
        if (vt_update::op_unlink(f->bak.c_str()) != 0 && errno != ENOENT) {
            Trace("::ServiceHandleInstall() - could not unlink old.bak file \"%s\"", f->path.c_str());
            return false;
        }
        stop.state = kInstallMovingOld;
        if (keep_old(*f) != 0 && errno != ENOENT) {
            Trace("::ServiceHandleInstall() - could not rename old file to .bak \"%s\"",
                  f->path.c_str());
            return false;
        }
        // From here the old content is in ".bak": a failure must put it back.
        stop.state = kInstallMovingNew;
        if (exists(f->bak) && f->sign != '-' && vt_update::op_copy_mode(f->bak.c_str(), f->upd.c_str()) != 0) {
            Trace("::ServiceHandleInstall() - could not rename preserve attributes for file \"%s\"",
                  f->path.c_str());
            return false;
        }
        if (f->sign != '-' && vt_update::op_rename(f->upd.c_str(), f->target.c_str()) != 0) {
            Trace("::ServiceHandleInstall() - could not rename .upd to old file \"%s\"",
                  f->path.c_str());
            return false;
        }
        stop.state = kInstallIdle;
    }
    return true;
}

int CWSUpdate::InstallCommit(const std::vector<InstallItem> &items)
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
        if (!ok) {
            unlink(f->bak2.c_str());
            return static_cast<int>(i);
        }
    }
    return -1;
}

void CWSUpdate::InstallRollBack(const std::vector<InstallItem> &items, const InstallStop &stop, int commit_stop)
{
    // Files after the commit's stopping point still have their backup in
    // ".bak"; from it on backwards the backups are in ".bak2".
    int rollback_type = 1;
    for (int i = stop.index; i >= 0; --i) {
        UpdLocation *loc = items[static_cast<size_t>(i)].loc;
        UpdFile *f = items[static_cast<size_t>(i)].file;
        InstallState st = i == stop.index ? stop.state : kInstallIdle;
        Trace("::ServiceHandleInstall() - rollback %s/%s iInstallState = %d, iRollbackType = %d",
              loc->key.c_str(), f->path.c_str(), static_cast<int>(st), rollback_type);
        if (!f->skipped) {
            const std::string &backup = rollback_type == 1 ? f->bak : f->bak2;
            if (st == kInstallMovingNew) {
                // A target that only got a second name still holds the old
                // content.
                if (same_file(backup, f->target))
                    vt_update::op_unlink(backup.c_str());
                else
                    vt_update::op_rename(backup.c_str(), f->target.c_str());
            } else if (st == kInstallIdle) {
                // The new content keeps a name as ".upd" before the old one
                // takes the target back in one rename, so that a crash in
                // between leaves one of them in place.
                if (f->sign != '-' &&
                    (!exists(backup) || vt_update::op_link(f->target.c_str(), f->upd.c_str()) != 0))
                    vt_update::op_rename(f->target.c_str(), f->upd.c_str());
                vt_update::op_rename(backup.c_str(), f->target.c_str());
            }
        }
        if (i == commit_stop)
            rollback_type = 0;
    }
}

