// Journal of the file replacements of one install or uninstall, so that a
// failure or a killed process never leaves a patch half-installed.
//
// The plan (command, patch id, installed link, and per file its destination,
// backup, update copy and whether the destination -- for an uninstall, the
// backup -- existed) is written to a temporary file in the private work
// folder, synced and renamed to "journal" before the first file changes.
// While replacing, the runner appends a mark before each step ("backup i"
// before it copies a backup, "rename i" before it renames the update copy
// over the destination), synced each time; a torn last line is ignored.
// A file counts as replaced when its rename was marked and its update copy
// is gone: rename is atomic, so this holds whether or not the process died
// right after the mark.
//
// Settling an install undoes exactly the completed steps: replaced files get
// their backup back (or are removed when the patch added them), backups of
// the others are removed, every update copy and the installed link go.
// Settling an uninstall completes it, since the patched contents exist
// nowhere else once a backup was moved over them: each backup still present
// is moved back, each file the patch added is removed, the link goes.
#include "scripting/patch/patch_internal.h"
#include "scripting/script/script_module.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/base/replace_file.h"
#include "core/text/split.h"
#include "core/text/parse_number.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace vt_patch {

void (*crash_hook)(const char *point) = nullptr;

namespace {

void crash_point(const std::string &point)
{
    if (crash_hook != nullptr)
        crash_hook(point.c_str());
}

constexpr const char *kMagic = "vtpatch-journal 1";
// A journal larger than this was not written by the runner.
constexpr off_t kMaxJournal = 16 << 20;

struct PlannedFile {
    bool existed = false;
    std::string destination, backup, update;
    bool backup_marked = false;
    bool rename_marked = false;
};

struct Journal {
    std::string command;
    int id = 0;
    std::string link;
    std::vector<PlannedFile> files;
};

std::string journal_path()
{
    std::string folder = work_folder();
    return folder.empty() ? folder : folder + "/journal";
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Reads the journal: 1 with `j` filled, 0 when there is none, -1 when it
// cannot be read or makes no sense.
int read_journal(const std::string &path, Journal *j)
{
    vt::unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? 0 : -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxJournal)
        return -1;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return -1;
    std::vector<std::string> lines = vt::split_all(text, '\n');
    lines.pop_back(); // the unfinished (usually empty) last piece
    if (lines.size() < 4 || lines[0] != kMagic)
        return -1;
    bool planned = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        size_t blank = line.find(' ');
        std::string word = line.substr(0, blank);
        std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (word == "command")
            j->command = rest;
        else if (word == "id")
            j->id = atoi(rest.c_str());
        else if (word == "link")
            j->link = rest;
        else if (word == "file" && !planned) {
            std::vector<std::string> f = vt::split_all(rest, '\t');
            if (f.size() != 4)
                return -1;
            j->files.push_back({f[0] == "1", f[1], f[2], f[3]});
        } else if (word == "planned")
            planned = true;
        else if ((word == "backup" || word == "rename") && planned) {
            size_t n = 0;
            if (!vt::parse_number<size_t>(rest, 1, j->files.size(), &n, vt::kCNumberStart))
                return -1;
            (word == "backup" ? j->files[n - 1].backup_marked : j->files[n - 1].rename_marked) = true;
        } else
            return -1;
    }
    if (!planned || (j->command != "install" && j->command != "uninstall") || j->link.empty())
        return -1;
    return 1;
}

void progress(const char *format, const std::string &path)
{
    std::string line = std::string("* ") + format + "\n";
    char text[8192];
    snprintf(text, sizeof text, line.c_str(), path.c_str());
    print_out(text);
}

// Brings the tree to the state the journal promises; the files it could not
// restore. `backup_failure` receives the reason of the last backup that
// could not be moved back.
std::vector<std::string> apply_journal(const Journal &j, std::string *backup_failure)
{
    std::vector<std::string> failed;
    auto restore = [&](const PlannedFile &f) {
        progress(VT_("restoring backup copy of '%s'"), f.destination);
        if (move_file(f.backup.c_str(), f.destination.c_str()) == 0)
            return;
        failed.push_back(f.destination);
        char text[8192];
        snprintf(text, sizeof text, VT_("failed to restore backup of file '%s' from '%s'"), f.destination.c_str(),
                 f.backup.c_str());
        *backup_failure = text;
    };
    if (j.command == "install") {
        for (size_t i = j.files.size(); i-- > 0;) {
            const PlannedFile &f = j.files[i];
            bool replaced = f.rename_marked && !exists(f.update);
            if (replaced && f.existed) {
                restore(f);
            } else if (replaced) {
                if (unlink(f.destination.c_str()) != 0 && errno != ENOENT)
                    failed.push_back(f.destination);
            } else if (f.backup_marked) {
                unlink(f.backup.c_str());
            }
            unlink(f.update.c_str());
        }
        struct stat st {};
        if (lstat(j.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            unlink(j.link.c_str());
        return failed;
    }
    for (const PlannedFile &f : j.files) {
        if (f.existed) {
            if (exists(f.backup))
                restore(f);
        } else if (unlink(f.destination.c_str()) != 0 && errno != ENOENT) {
            failed.push_back(f.destination);
        }
    }
    if (unlink(j.link.c_str()) != 0 && errno != ENOENT)
        failed.push_back(j.link);
    return failed;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const auto &n : names)
        out += (out.empty() ? "'" : ", '") + n + "'";
    return out;
}

// Settles the journal at `path`: 0 none or settled, 1 settled with
// failures (last error names them), -1 unreadable.
int settle_at(const std::string &path, Journal *j)
{
    int found = read_journal(path, j);
    if (found < 0) {
        vt_set_last_error(VT_EPATCH, VT_("the patch journal '%s' cannot be read"), path.c_str());
        return -1;
    }
    if (found == 0)
        return 0;
    std::string backup_failure;
    std::vector<std::string> failed = apply_journal(*j, &backup_failure);
    unlink(path.c_str());
    if (failed.empty())
        return 0;
    if (!backup_failure.empty())
        vt_set_last_error(VT_EPATCH, "%s", backup_failure.c_str());
    else
        vt_set_last_error(VT_EPATCH, VT_("failed to restore %s"), joined(failed).c_str());
    return 1;
}

// ---- Script functions of the runner ----

// vtpatch_journal_begin(command, id, link, files): files is a list of
// {destination, backup, update, existed}; 0 or -1.
int script_begin(lua_State *L)
{
    const char *command = luaL_checkstring(L, 1);
    int id = static_cast<int>(luaL_checkinteger(L, 2));
    const char *link = luaL_checkstring(L, 3);
    luaL_checktype(L, 4, LUA_TTABLE);
    std::ostringstream plan;
    plan << kMagic << "\ncommand " << command << "\nid " << id << "\nlink " << link << "\n";
    for (int i = 1;; ++i) {
        lua_rawgeti(L, 4, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        const char *fields[3] = {};
        const char *names[3] = {"destination", "backup", "update"};
        for (int k = 0; k < 3; ++k) {
            lua_getfield(L, -1, names[k]);
            fields[k] = lua_tostring(L, -1);
            lua_pop(L, 1);
        }
        lua_getfield(L, -1, "existed");
        bool existed = lua_toboolean(L, -1) != 0;
        lua_pop(L, 2);
        if (fields[0] == nullptr || fields[1] == nullptr || fields[2] == nullptr)
            return luaL_error(L, "%s", VT_("invalid journal entry"));
        plan << "file " << (existed ? 1 : 0) << "\t" << fields[0] << "\t" << fields[1] << "\t" << fields[2] << "\n";
    }
    plan << "planned\n";
    const std::string text = plan.str();
    std::string path = journal_path();
    int rc = -1;
    if (!path.empty()) {
        if (vt::replace_file(path, text.data(), text.size(), 0600)) {
            rc = 0;
            crash_point("planned");
        } else {
            vt_set_last_error(VT_EPATCH, VT_("the patch journal '%s' cannot be written: %s"), path.c_str(),
                              strerror(errno));
        }
    }
    lua_pushinteger(L, rc);
    return 1;
}

// vtpatch_journal_mark(word, index): appends "backup i" or "rename i".
int script_mark(lua_State *L)
{
    const char *word = luaL_checkstring(L, 1);
    lua_Integer index = luaL_checkinteger(L, 2);
    luaL_argcheck(L, strcmp(word, "backup") == 0 || strcmp(word, "rename") == 0, 1, "backup or rename");
    int rc = -1;
    {
        std::string line = std::string(word) + " " + std::to_string(index) + "\n";
        vt::unique_fd fd(open(journal_path().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (fd && vt::write_full(fd.get(), line.data(), line.size()) && fdatasync(fd.get()) == 0) {
            rc = 0;
            line.pop_back();
            crash_point(line);
        } else
            vt_set_last_error(VT_EPATCH, VT_("the patch journal cannot be written: %s"), strerror(errno));
    }
    lua_pushinteger(L, rc);
    return 1;
}

// vtpatch_journal_settle(): undoes (install) or completes (uninstall) what
// the journal planned and removes it; 0, or -1 naming the files left.
int script_settle(lua_State *L)
{
    int rc;
    {
        Journal j;
        rc = settle_at(journal_path(), &j) == 0 ? 0 : -1;
    }
    lua_pushinteger(L, rc);
    return 1;
}

// vtpatch_journal_end(): the operation completed; removes the journal.
int script_end(lua_State *L)
{
    crash_point("end");
    int rc = unlink(journal_path().c_str()) == 0 ? 0 : -1;
    if (rc != 0)
        vt_set_last_error(VT_EPATCH, VT_("the patch journal cannot be removed: %s"), strerror(errno));
    lua_pushinteger(L, rc);
    return 1;
}

} // namespace

void register_journal(lua_State *L)
{
    script_register_function(L, "vtpatch_journal_begin", script_begin);
    script_register_function(L, "vtpatch_journal_mark", script_mark);
    script_register_function(L, "vtpatch_journal_settle", script_settle);
    script_register_function(L, "vtpatch_journal_end", script_end);
}

int settle_journal()
{
    std::string path = journal_path();
    if (path.empty())
        return -1;
    Journal j;
    int rc = settle_at(path, &j);
    if (rc < 0 || j.command.empty())
        return rc;
    char line[256];
    snprintf(line, sizeof line,
             j.command == "install" ? VT_("the interrupted installation of patch %d was undone")
                                    : VT_("the interrupted removal of patch %d was completed"),
             j.id);
    std::string text = line;
    if (rc == 1)
        text += std::string(": ") + __debug_get_errstr(VT_EPATCH);
    print_err((text + "\n").c_str());
    return rc;
}

} // namespace vt_patch
