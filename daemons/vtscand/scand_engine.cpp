// Everything that touches the engine library: its mirrored copy, loading,
// the instances the workers own, the callback that collects the reported
// objects and chooses actions, and the switch to a new copy after an update.
#include "daemons/vtscand/scand.h"

#include "core/base/ownership.h"
#include "core/product/trusted_object.h"

#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/version.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Loads the engine library, gives out instances for scans and swaps in a newer copy while older
// scans finish. An engine goes from scand_load_engine to scand_add_engine, serves through
// scand_get_instance and scand_scan, and leaves through scand_retire_engine; the last instance of
// a retired engine frees it. During a scan the engine calls scand_engine_callback, which fills the
// instance's item list and answers an action by category. The engine lock guards the engine list,
// use counts and library count; it is not recursive, so scand_free_engine must run without it.
std::mutex scand_engine_lock;
std::vector<scand_engine *> scand_engines;
int scand_loaded_libraries = 0;
scand_engine *scand_current_engine = nullptr;

namespace {

constexpr uint32_t kFound = CORE_STATUS_INFECTED | CORE_STATUS_SUSPECTED;
// The shared end of the other rows: its zero done_mask makes scand_walk_row pass over it, so a row
// that runs out of actions ends in CORE_ANSWER_NONE.
const scand_action_rule kRow0 = {kFound, 0, 0, nullptr};
const scand_action_rule kRow1 = {kFound, CORE_STATUS_DISINFECT_FAILED, CORE_ANSWER_DISINFECT, &kRow0};
const scand_action_rule kRow2 = {kFound, CORE_STATUS_DELETE_FAILED, CORE_ANSWER_DELETE, &kRow0};
// Disinfect first, then delete: a found status without the full CORE_STATUS_DISINFECT_FAILED mask
// gets CORE_ANSWER_DISINFECT; once that mask is set, the walk moves on to kRow2 and answers
// CORE_ANSWER_DELETE, until that has failed too.
const scand_action_rule kRow3 = {kFound, CORE_STATUS_DISINFECT_FAILED, CORE_ANSWER_DISINFECT, &kRow2};

// Remembers an update notice that came while two libraries were still loaded, so that a later call
// of scand_check_engine_update takes it up without a new notice.
bool switch_pending = false;

// Compares with the whole mask, not with zero, because a status constant may span several bits and
// a partial overlap must not count as a match.
bool has_all(uint32_t value, uint32_t bits)
{
    return (value & bits) == bits;
}

void unlink_engine(scand_engine *engine)
{
    scand_engines.erase(std::remove(scand_engines.begin(), scand_engines.end(), engine), scand_engines.end());
}

// Ends `instance` (made, or also listed, on its engine) and gives back its
// use of the engine, which goes too when it was retired and this was its
// last use.
void drop_instance(scand_instance *instance)
{
    scand_engine *engine = instance->engine;
    bool free_engine = false;
    {
        std::lock_guard<std::mutex> lock(scand_engine_lock);
        engine->use_count--;
        // An instance whose set-up failed was never listed; the erase then removes nothing, so
        // scand_get_instance can use this same path to undo its work.
        engine->instances.erase(std::remove(engine->instances.begin(), engine->instances.end(), instance),
                                engine->instances.end());
        // The handle goes while the lock is held and before the engine can be freed, since
        // delete_instance is code inside the library.
        if (instance->handle != 0)
            engine->delete_instance(instance->handle);
        if (engine->use_count == 0 && engine->retired) {
            unlink_engine(engine);
            free_engine = true;
        }
    }
    // Freed after the lock is released: scand_free_engine reaches unload_library, which takes the
    // same lock and would deadlock here.
    if (free_engine)
        scand_free_engine(engine);
    delete instance;
}

void unload_library(scand_engine *engine)
{
    if (engine->library == nullptr)
        return;
    dlclose(engine->library);
    engine->library = nullptr;
    // The count falls only after dlclose, so scand_check_engine_update does not see room for
    // another library while this one is still being unloaded.
    std::lock_guard<std::mutex> lock(scand_engine_lock);
    scand_loaded_libraries--;
}

void write_key(const char *key, const char *value)
{
    XRegSetValue(LOCAL_MACHINE, key, value);
}

// The names and versions of an engine and of its signatures below "/VTUX/Versions".
void write_version_keys(const scand_engine *engine)
{
    const version_info *v = &VTUX_VERSION.info;
    char text[512];
    snprintf(text, sizeof text, "%s Antivirus Engines", v->company);
    write_key("/VTUX/Versions/AntivirusEngine/Name", text);
    write_key("/VTUX/Versions/AntivirusEngine/Version", engine->version != nullptr ? engine->version : VT_("unknown"));
    snprintf(text, sizeof text, "%s Antivirus Signatures", v->company);
    write_key("/VTUX/Versions/AntivirusSignatures/Name", text);
    write_key("/VTUX/Versions/AntivirusSignatures/Version", engine->signature_version.c_str());
}

} // namespace

const scand_action_rule *scand_action_row(uint32_t bits)
{
    // Only the two low bits choose the row: 1 disinfects, 2 deletes, 3 disinfects and then
    // deletes. Bits of 6, for example, leave 2 and give the delete row.
    switch (bits & 3u) {
    case 1:
        return &kRow1;
    case 2:
        return &kRow2;
    case 3:
        return &kRow3;
    default:
        return &kRow0;
    }
}

uint32_t scand_walk_row(const scand_action_rule *row, uint32_t status)
{
    // An entry applies while its own failure mask is not complete in the status and the status
    // shares a bit with status_mask. A status without a detection bit therefore gets
    // CORE_ANSWER_NONE from each row of the table.
    for (const scand_action_rule *e = row; e != nullptr; e = e->next)
        if (e->done_mask != 0 && !has_all(status, e->done_mask) && (status & e->status_mask) != 0)
            return e->action;
    return CORE_ANSWER_NONE;
}

// The order of the tests is the precedence: the password flag wins over a suspected status, and
// that wins over the threat name. "application.Tool" counts as riskware because case is ignored; a
// null name falls through to SCAND_VIRUS. The result also indexes the instance's rules and
// action_bits.
uint32_t scand_category(uint32_t status, uint32_t flags, const char *threat)
{
    if (flags & CORE_FLAG_PASSWORD)
        return SCAND_PASSWORD;
    if (status & CORE_STATUS_SUSPECTED)
        return SCAND_SUSPECTED;
    if (threat != nullptr && strncasecmp(threat, "Application.", 12) == 0)
        return SCAND_RISKWARE;
    return SCAND_VIRUS;
}

core_error_code scand_mirror_engine(scand_settings *s)
{
    size_t slash = s->core_path.rfind('/');
    if (slash == std::string::npos)
        return VT_EUNKNOWN;
    // The folder number advances only when the copy goes into service: a
    // copy the daemon refuses must not leave the next one to overwrite, and
    // load under the same name as, the library in service.
    int folder = (s->mirror + 1) % 2;
    // With core_path "/opt/av/vtcore.so" and mirror 0, folder is 1 and the copy becomes
    // "/opt/av/tmp1/vtcore.so"; with mirror 1 it goes to "/opt/av/tmp0/vtcore.so".
    std::string dir = s->core_path.substr(0, slash) + "/tmp" + std::to_string(folder);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(dir.c_str(), 0755) != 0)
            return VT_EUNKNOWN;
    }
    std::string copy = dir + "/vtcore.so";
    // Removing the old name first makes the open below create a new file. Truncating the old one
    // in place would change the pages of a process that still has it mapped.
    unlink(copy.c_str());
    int in = open(s->core_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return VT_EUNKNOWN;
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return VT_EUNKNOWN;
    }
    char piece[1024];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero bytes is the end of the file and means success; a negative count is a read
            // error and fails the copy.
            ok = n == 0;
            break;
        }
        // A short write counts as a failure and is not continued, so a full disk cannot leave a
        // cut-off library that passes as a good copy.
        if (write(out, piece, static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    close(in);
    // Some file systems report a failed write only at close, so its result decides the copy as
    // well.
    if (close(out) != 0)
        ok = false;
    if (!ok) {
        unlink(copy.c_str());
        return VT_EUNKNOWN;
    }
    // The settings change only after a complete copy; after a failure they still name the previous
    // copy and its folder.
    s->copy_path = copy;
    s->copy_mirror = folder;
    return VT_OK;
}

void scand_mirror_in_service(scand_settings *s)
{
    // Call this only once the engine from the last copy is in use. With copy_mirror 1 it sets
    // mirror to 1, and the next copy then goes to "tmp0".
    s->mirror = s->copy_mirror;
}

std::string scand_read_signature_version(const std::string &plugin_dir)
{
    std::string path = plugin_dir + "/update.txt";
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        scand_log(LOG_MSG_ERROR, "failed to open %s", path.c_str());
        return "0.00000";
    }
    std::string version;
    std::string line;
    bool found = false;
    // Examines one collected line and keeps the value of the first "Version:" line, in either
    // case. Such a line ends the search even when it has no value, and the result is then
    // "0.00000".
    auto take = [&] {
        if (found || strncasecmp(line.c_str(), "Version:", 8) != 0)
            return;
        found = true;
        // The prefix fills indexes 0 to 7 and index 8 is the separator, so the value is looked for
        // from 9. "Version: 7.90001 beta" gives "7.90001".
        size_t i = 9;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '\n')
            end++;
        if (i < line.size())
            version = line.substr(i, end - i);
    };
    int c;
    while (!found && (c = fgetc(f)) != EOF) {
        // Either character ends a line, so a CR LF pair yields one extra empty line, which take
        // ignores.
        if (c == '\n' || c == '\r') {
            take();
            line.clear();
        } else if (line.size() < 1022) {
            line.push_back(static_cast<char>(c));
        }
    }
    // A last line without a line end is not seen by the loop and has to be examined here.
    if (!found && !line.empty())
        take();
    fclose(f);
    return version.empty() ? "0.00000" : version;
}

scand_engine *scand_load_engine(const scand_core_info &info)
{
    std::string fault;
    vt::OwnerFault refused = vt::OwnerFault::none;
    vt::unique_dl library(vt::load_trusted_library(info.library_path, RTLD_NOW | RTLD_LOCAL, &fault, &refused));
    // An unopened library is not a refusal on grounds of ownership; it leaves the pointer empty
    // and gets the plain load error below.
    if (refused != vt::OwnerFault::none && refused != vt::OwnerFault::unopened) {
        scand_log(LOG_MSG_ERROR, "the engine module that \"/VTUX/ScanDaemon/Core\" names, \"%s\", %s; it is not loaded",
                  info.library_path.c_str(), fault.c_str());
        return nullptr;
    }
    if (!library) {
        scand_log(LOG_MSG_ERROR, "failed to load core");
        return nullptr;
    }
    auto *engine = new scand_engine;
    engine->info = info;
    engine->init = reinterpret_cast<CoreInitEx_t>(dlsym(library.get(), "CoreInitEx"));
    engine->uninit = reinterpret_cast<CoreUninit_t>(dlsym(library.get(), "CoreUninit"));
    engine->new_instance = reinterpret_cast<CoreNewInstance_t>(dlsym(library.get(), "CoreNewInstance"));
    engine->delete_instance = reinterpret_cast<CoreDeleteInstance_t>(dlsym(library.get(), "CoreDeleteInstance"));
    engine->get = reinterpret_cast<CoreGet_t>(dlsym(library.get(), "CoreGet"));
    engine->set = reinterpret_cast<CoreSet_t>(dlsym(library.get(), "CoreSet"));
    if (!engine->init || !engine->uninit || !engine->new_instance || !engine->delete_instance || !engine->get ||
        !engine->set) {
        scand_log(LOG_MSG_ERROR, "failed to resolve symbols");
        delete engine;
        return nullptr;
    }
    // Up to here the smart pointer closes the library on an early return. From here on the engine
    // owns it, and unload_library must close it so that the count raised below is lowered again.
    engine->library = library.release();
    {
        std::lock_guard<std::mutex> lock(scand_engine_lock);
        scand_loaded_libraries++;
    }
    core_init_record record{};
    record.size = CORE_INIT_RECORD_SIZE;
    // The record points into the engine's own copy of the paths, which lives as long as the
    // engine, and not into the caller's info.
    record.plugin_dir = engine->info.plugin_dir.c_str();
    record.library_path = engine->info.library_path.c_str();
    record.word7 = 1;
    bool initialised = false;
    // Undoes the steps in reverse: the first instance, then uninit if init had succeeded, then the
    // library. The calls into the engine must come before the library is closed.
    auto fail = [&](const char *message) -> scand_engine * {
        if (message != nullptr)
            scand_log(LOG_MSG_ERROR, "%s", message);
        if (engine->first_instance != 0)
            engine->delete_instance(engine->first_instance);
        if (initialised)
            engine->uninit();
        unload_library(engine);
        delete engine;
        return nullptr;
    };
    if (engine->init(&record) != 0)
        return fail("failed to initialize the AV core");
    initialised = true;
    engine->first_instance = engine->new_instance();
    if (engine->first_instance == 0)
        return fail("failed to get an AV core instance");
    // The result is not checked: when the call fails without writing, the count stays 0, and
    // scand_check_engine_update treats 0 as an engine without signatures.
    engine->get(engine->first_instance, CORE_GET_SIGNATURE_COUNT, &engine->signature_count, nullptr);
    const char **version = nullptr;
    if (engine->get(engine->first_instance, CORE_GET_VERSION_TEXT, &version, nullptr) == 0 && version != nullptr)
        engine->version = *version;
    engine->signature_version = scand_read_signature_version(engine->info.plugin_dir);
    // This already publishes the new versions although the engine may yet be turned down;
    // scand_check_engine_update then writes those of the current engine back.
    write_version_keys(engine);
    return engine;
}

// The engine must be out of the engine list and have no worker instance left, because uninit and
// dlclose take away the code that such an instance would call.
void scand_free_engine(scand_engine *engine)
{
    if (engine == nullptr)
        return;
    if (engine->first_instance != 0)
        engine->delete_instance(engine->first_instance);
    engine->uninit();
    unload_library(engine);
    delete engine;
}

void scand_add_engine(scand_engine *engine)
{
    std::lock_guard<std::mutex> lock(scand_engine_lock);
    scand_engines.push_back(engine);
}

void scand_retire_engine(scand_engine *engine, int stop)
{
    if (stop) {
        {
            // From here scand_get_instance passes the engine over, so the use count can only fall.
            std::lock_guard<std::mutex> lock(scand_engine_lock);
            engine->stopping = true;
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(scand_engine_lock);
                if (engine->use_count == 0) {
                    // With stop the engine leaves the list but is not freed; the caller still owns
                    // it. A caller that holds an instance of this engine itself would wait here
                    // without end.
                    unlink_engine(engine);
                    return;
                }
            }
            // The lock is free during the pause, so workers can enter drop_instance and lower the
            // count.
            usleep(250);
        }
    }
    bool free_now = false;
    {
        std::lock_guard<std::mutex> lock(scand_engine_lock);
        if (engine->use_count == 0) {
            unlink_engine(engine);
            free_now = true;
        } else {
            // The last drop_instance frees the engine, possibly on another thread, so the caller
            // must not use the pointer after this function returns.
            engine->retired = true;
        }
    }
    if (free_now)
        scand_free_engine(engine);
}

bool scand_prepare_instance(scand_instance *instance)
{
    try {
        instance->pool.clear();
        for (size_t i = 0; i < kScandItemStep; i++)
            instance->pool.push_back(std::make_unique<scand_item>());
        instance->depth_table.assign(kScandDepthStep, scand_depth_entry{});
    } catch (const std::bad_alloc &) {
        return false;
    }
    instance->used = 0;
    instance->items = nullptr;
    instance->depth_used = 0;
    return true;
}

scand_instance *scand_get_instance()
{
    scand_engine *engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(scand_engine_lock);
        for (scand_engine *e : scand_engines)
            if (!e->stopping && !e->retired) {
                engine = e;
                break;
            }
        if (engine == nullptr)
            return nullptr;
        // The use is counted under the same lock that chose the engine; otherwise a retirement
        // could free it before new_instance is called.
        engine->use_count++;
    }
    auto *instance = new scand_instance;
    instance->engine = engine;
    auto give_back = [instance]() -> scand_instance * {
        drop_instance(instance);
        return nullptr;
    };
    instance->handle = engine->new_instance();
    if (instance->handle == 0) {
        scand_log(LOG_MSG_ERROR, "failed to get a new AV core instance");
        return give_back();
    }
    static const char *const kSteps[] = {"reset", "callback", "context"};
    int step = 0;
    // Each comma expression sets step before its call, so the log names the call that failed: if
    // the callback is refused, step is 1 and the text is "callback".
    if (engine->set(instance->handle, CORE_SET_RESET, 0, 0) != 0 ||
        (step = 1, engine->set(instance->handle, CORE_SET_CALLBACK, reinterpret_cast<uintptr_t>(&scand_engine_callback),
                               0) != 0) ||
        (step = 2, engine->set(instance->handle, CORE_SET_CONTEXT, reinterpret_cast<uintptr_t>(instance), 0) != 0)) {
        scand_log(LOG_MSG_ERROR, "failed to setup the AV core [%s]", kSteps[step]);
        return give_back();
    }
    if (!scand_prepare_instance(instance))
        return give_back();
    std::lock_guard<std::mutex> lock(scand_engine_lock);
    engine->instances.push_back(instance);
    return instance;
}

void scand_release_instance(scand_instance *instance)
{
    if (instance != nullptr)
        drop_instance(instance);
}

scand_instance *scand_check_instance(scand_instance *instance)
{
    bool usable;
    {
        std::lock_guard<std::mutex> lock(scand_engine_lock);
        usable = !instance->engine->stopping && !instance->engine->retired;
    }
    if (usable)
        return instance;
    // The old instance goes first, which may unload its retired engine and make room for a pending
    // switch. The passed pointer is invalid afterwards, and the result may be null.
    scand_release_instance(instance);
    return scand_get_instance();
}

core_error_code scand_scan(scand_instance *instance)
{
    instance->scan_result = 0;
    if (instance->object_path == nullptr)
        return VT_EUNKNOWN;
    // The daemon opens the object itself and the engine reads that very
    // descriptor through its /proc name: a path swapped for a FIFO or a
    // device after the check can neither hang a worker in open nor be
    // scanned in place of what was checked.
    vt::unique_fd fd(open(instance->object_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        // Said in the log: the client sees only a failed scan (a relative
        // path is taken from the daemon's own folder, "/").
        scand_log(LOG_MSG_ERROR, "cannot scan \"%s\": %s", instance->object_path, strerror(errno));
        return VT_EUNKNOWN;
    }
    // Opening without blocking lets a FIFO or a device get this far; folders and everything else
    // that is not a regular file stop here.
    if (!S_ISREG(st.st_mode)) {
        scand_log(LOG_MSG_ERROR, "cannot scan \"%s\": not a regular file", instance->object_path);
        return VT_EUNKNOWN;
    }
    // Assigned in place: the name's buffer is kept from one scan to the next.
    char name[32];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd.get());
    instance->engine_path.assign(name);
    // remove_requested compares these two with the file that the requested name leads to at the
    // time of deletion.
    instance->opened_dev = st.st_dev;
    instance->opened_ino = st.st_ino;
    core_error_code rc = scand_scan_opened(instance);
    // The descriptor closes on return and its number can be reused, so the name must not outlive
    // the scan.
    instance->engine_path.clear();
    return rc;
}

core_error_code scand_scan_opened(scand_instance *instance)
{
    for (int c = 0; c < 4; c++)
        instance->rules[c] = scand_action_row(instance->action_bits[c]);
    scand_engine *e = instance->engine;
    core_handle h = instance->handle;
    // The engine gets one level more than the limit. With scan_depth 3 it is given 4, and a report
    // from depth 4 makes the callback set depth_exceeded instead of recording the object.
    uintptr_t depth = instance->scan_depth + 1u;
    if (e->set(h, CORE_SET_DEPTH_1, depth, 0) != 0 || e->set(h, CORE_SET_DEPTH_2, depth, 0) != 0 ||
        e->set(h, CORE_SET_RESET, 0, 0) != 0 || e->set(h, CORE_SET_ARCHIVES, instance->archives ? 1 : 0, 0) != 0 ||
        e->set(h, CORE_SET_PACKED, instance->packed ? 1 : 0, 0) != 0 ||
        e->set(h, CORE_SET_MAIL, instance->mail ? 1 : 0, 0) != 0)
        return VT_EUNKNOWN;
    // scan_result is nonzero only when the scan itself failed; a refused setting above returns
    // VT_EUNKNOWN with scan_result still 0.
    instance->scan_result = e->set(h, CORE_SET_SCAN, 1, reinterpret_cast<uintptr_t>(instance->engine_path.c_str()));
    return instance->scan_result == 0 ? VT_OK : VT_EUNKNOWN;
}

namespace {

scand_item *take_item(scand_instance *in)
{
    // The pool holds pointers, so growing it does not move the items already linked through next.
    // Null means out of memory, and the callback then stops the scan.
    if (in->used == in->pool.size()) {
        try {
            for (size_t i = 0; i < kScandItemStep; i++)
                in->pool.push_back(std::make_unique<scand_item>());
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    return in->pool[in->used++].get();
}

// The status of an item after an action report: a report without its own
// detection bits keeps the item's.
uint32_t merged_status(uint32_t old_status, uint32_t reported)
{
    if ((reported & (CORE_STATUS_INFECTED | CORE_STATUS_SUSPECTED)) == 0)
        return (old_status & (CORE_STATUS_INFECTED | CORE_STATUS_SUSPECTED)) | reported;
    // A report with a detection bit of its own replaces the old status completely, including
    // failure bits noted earlier.
    return reported;
}

} // namespace

namespace {

// The engine cannot remove the object through its /proc name: the daemon
// removes the requested name when it still leads to the file that was
// scanned (looked up and removed through the pinned parent folder). True
// when it is gone.
bool remove_requested(const scand_instance *in)
{
    std::string path(in->object_path);
    size_t slash = path.rfind('/');
    // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b". A
    // path that ends in a slash leaves an empty base and is refused below.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    vt::unique_fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    // The last component is not followed: a symbolic link has an inode of its own, does not match
    // the scanned file and is left in place.
    if (!dfd || base.empty() || fstatat(dfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_dev != in->opened_dev || st.st_ino != in->opened_ino)
        return false;
    return unlinkat(dfd.get(), base.c_str(), 0) == 0;
}

// The engine names objects after the descriptor's /proc name; replies and
// logs name them after the path that was requested.
void requested_names(const scand_instance *in, scand_item *item)
{
    const std::string &opened = in->engine_path;
    if (opened.empty() || in->object_path == nullptr || item->name.compare(0, opened.size(), opened) != 0)
        return;
    const char *requested = in->object_path;
    // The name is exactly the opened object, so sub also gets the last part of the requested path.
    // For an object inside it only the prefix changes: "/proc/self/fd/7/x" with "/home/a.zip"
    // becomes "/home/a.zip/x".
    if (item->name.size() == opened.size()) {
        const char *slash = strrchr(requested, '/');
        item->sub.assign(slash != nullptr ? slash + 1 : requested);
    }
    item->name.replace(0, opened.size(), requested);
}

} // namespace

uint32_t scand_engine_callback(uint32_t event, core_object_info *info)
{
    if (info == nullptr || info->context == nullptr)
        return CORE_ANSWER_NONE;
    auto *in = static_cast<scand_instance *>(info->context);
    if (info->depth > in->scan_depth) {
        in->depth_exceeded = true;
        return CORE_ANSWER_NONE;
    }
    const bool ask = (event & CORE_EVENT_ASK_ACTION) != 0;
    uint32_t status = info->status;
    // Applies only to the opened object itself, not to members inside it, and only when the engine
    // asks for no further action. A successful removal turns the report into CORE_STATUS_DELETED,
    // which the branches below record on the newest item.
    if ((status & CORE_STATUS_DELETE_FAILED) == CORE_STATUS_DELETE_FAILED && !ask && !in->engine_path.empty() &&
        info->object_name != nullptr && in->engine_path == info->object_name && remove_requested(in))
        status = CORE_STATUS_DELETED;
    uint32_t answer = CORE_ANSWER_DETECTED;
    // The comparison is for equality: a detection bit combined with other bits is a later report
    // about the newest item and makes no new one. The password flag makes an item whatever the
    // status is.
    if (status == CORE_STATUS_INFECTED || status == CORE_STATUS_SUSPECTED || (info->flags & CORE_FLAG_PASSWORD)) {
        scand_item *item = take_item(in);
        if (item == nullptr)
            return CORE_ANSWER_STOP;
        item->depth = info->depth;
        item->status = status;
        item->flags = info->flags;
        item->name.assign(info->object_name != nullptr ? info->object_name : "");
        item->sub.assign(info->sub_name != nullptr ? info->sub_name : "");
        // Must follow both assignments above, since it rewrites the name and may replace sub.
        requested_names(in, item);
        item->threat.assign(info->threat_name != nullptr ? info->threat_name : "");
        item->category = scand_category(status, info->flags, info->threat_name);
        item->next = in->items;
        in->items = item;
        if (ask)
            answer = scand_walk_row(in->rules[item->category], status);
    } else if (status == CORE_STATUS_CLEAN || status == CORE_STATUS_OK) {
        answer = CORE_ANSWER_NONE;
    } else if (in->items == nullptr) {
        answer = CORE_ANSWER_NONE;
    } else {
        scand_item *head = in->items;
        const scand_action_rule *row = in->rules[head->category];
        if (status & (CORE_STATUS_DISINFECTED | CORE_STATUS_DELETED)) {
            head->status = merged_status(head->status, status);
            answer = CORE_ANSWER_NONE;
        } else if (has_all(status, CORE_STATUS_DISINFECT_FAILED) || has_all(status, CORE_STATUS_DELETE_FAILED)) {
            head->status = merged_status(head->status, status);
            if (ask)
                answer = scand_walk_row(row, status);
        } else if (has_all(status, CORE_STATUS_UPDATE_FAILED)) {
            // Marks the items added since the last report at this depth. If depth 0 was reported
            // with A at the head and B and C followed from depth 1, a failure at depth 0 marks C
            // and B and stops before A. A null head marks the whole list.
            if (info->depth < in->depth_table.size() && in->depth_table[info->depth].set) {
                scand_item *stop = in->depth_table[info->depth].head;
                for (scand_item *i = head; i != nullptr && i != stop; i = i->next)
                    i->status |= status;
            }
            answer = CORE_ANSWER_NONE;
        } else {
            answer = CORE_ANSWER_NONE;
        }
    }
    if (info->depth >= in->depth_table.size()) {
        try {
            // Rounds up to whole steps: depth 1024 gives (1024 / 1024 + 1) * 1024 = 2048 entries.
            size_t size = (info->depth / kScandDepthStep + 1) * kScandDepthStep;
            in->depth_table.resize(size);
        } catch (const std::bad_alloc &) {
            return CORE_ANSWER_STOP;
        }
    }
    // Stored after the branches, so the update failure above still sees the entry of the previous
    // report at this depth.
    in->depth_table[info->depth] = scand_depth_entry{true, in->items};
    in->depth_used = std::max<size_t>(in->depth_used, size_t{info->depth} + 1);
    return answer;
}

void scand_reset_instance(scand_instance *instance)
{
    for (size_t i = 0; i < instance->used; i++) {
        scand_item *item = instance->pool[i].get();
        item->name.clear();
        item->sub.clear();
        item->threat.clear();
        item->next = nullptr;
    }
    instance->used = 0;
    instance->items = nullptr;
    // Frees the items a large scan added. Pointers to items taken from the last scan are invalid
    // from here on.
    if (instance->pool.size() > kScandItemStep)
        instance->pool.resize(kScandItemStep);
    // Entries of the last scan must never tie a later report to items that
    // went back to the pool, so every entry it set is cleared.
    if (instance->depth_table.size() > kScandDepthStep)
        instance->depth_table.resize(kScandDepthStep);
    // depth_used may exceed the table just shortened: 1500 used entries and a table of 1024 leave
    // 1024 to clear.
    size_t used = std::min(instance->depth_used, instance->depth_table.size());
    std::fill(instance->depth_table.begin(), instance->depth_table.begin() + static_cast<ptrdiff_t>(used),
              scand_depth_entry{});
    instance->depth_used = 0;
    // The scan options are cleared too, so a caller sets them after the reset and before
    // scand_scan; action_bits, scan_depth and object_path keep their values.
    instance->archives = instance->packed = instance->mail = false;
    instance->depth_exceeded = false;
}

scand_engine *scand_check_engine_update(scand_engine *current)
{
    bool fired = scand_engine_watch.poll(0) == vt::notify_watch::poll_result::fired;
    if (!fired && !switch_pending)
        return current;
    {
        std::lock_guard<std::mutex> lock(scand_engine_lock);
        // Two loaded libraries mean a retired engine is still finishing scans. Its file may lie in
        // the folder the next copy would go to, so the switch waits.
        if (scand_loaded_libraries >= 2) {
            switch_pending = true;
            return current;
        }
    }
    // Cleared before the attempt: a copy or load that fails below is not tried again until the
    // next notice.
    switch_pending = false;
    scand_core_info info;
    {
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        if (scand_mirror_engine(&scand_config) != VT_OK)
            return current;
        info.library_path = scand_config.copy_path;
        info.plugin_dir = scand_config.plugin_dir;
    }
    scand_engine *fresh = scand_load_engine(info);
    if (fresh == nullptr)
        return current;
    // An engine without signatures finds nothing (its database is missing
    // or damaged, which it has logged): the one in service stays.
    if (fresh->signature_count == 0 && current != nullptr) {
        scand_log(LOG_MSG_ERROR, "the new AV engine has no signatures: the current one stays in service");
        scand_free_engine(fresh);
        write_version_keys(current);
        return current;
    }
    char count[32];
    snprintf(count, sizeof count, "%d", static_cast<int>(fresh->signature_count));
    write_key("/VTUX/ScanDaemon/SigCount", count);
    write_key("/VTUX/ScanDaemon/SigVersion", fresh->signature_version.c_str());
    if (fresh->version != nullptr)
        write_key("/VTUX/ScanDaemon/CoreBuildString", fresh->version);
    scand_log(LOG_MSG_INFO, "switching AV engines: %s, %d signatures",
              fresh->version != nullptr ? fresh->version : VT_("unknown"), static_cast<int>(fresh->signature_count));
    // The new engine is listed before the old one is retired, so scand_get_instance finds an
    // engine in force throughout; it takes the first such entry, which is the old one until the
    // retirement.
    scand_add_engine(fresh);
    {
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        scand_mirror_in_service(&scand_config);
    }
    // Without stop this does not wait: the old engine is freed at once when unused, otherwise by
    // its last instance. Workers move over at their next scand_check_instance.
    if (current != nullptr)
        scand_retire_engine(current, 0);
    return fresh;
}
