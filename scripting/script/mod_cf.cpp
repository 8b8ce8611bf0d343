// Script module "cf": the content-filter rule files of the mail edition.
// Every function works on one file and one rule group and reads, changes
// and writes the whole file within the call.
//
// A rule file is read only as it is: a missing file is an empty rule list,
// but a file that cannot be read, holds damaged lines or more rules than
// one load takes fails the call and is never written over. A change holds
// an exclusive fcntl lock on the file from before it is read until the new
// file replaced it; since the writer renames a new file into place, a
// waiter that gets the lock on a file that was replaced meanwhile starts
// again on the new one.
#include "scripting/script/cf_texts.h"
#include "scripting/script/script_module.h"
#include "core/base/ownership.h"
#include "protection/contentfilter/cf_stream.h"
#include "core/text/split.h"
#include "core/text/parse_number.h"

#include <vtux/gettext.h>
#include <vtux/libcf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vt_script {
namespace {

// These are the script functions that list, add, remove, switch and reorder content-filter rules,
// plus helpers that turn rule bit masks into words. A function first checks its script arguments,
// then opens a RuleFile in an inner block, edits the loaded list and calls save. The block ends
// before the result is pushed, so the list is freed and the lock dropped by then. The order
// matters because a script error may jump out of the C code without running destructors. The
// editing functions answer with one boolean that is true only when the changed file was saved.
constexpr int kLoadLimit = 100000;

const NamedConstant kConstants[] = {
    {"CF_RULE_TYPE_FILESIZE", CF_RULE_TYPE_FILESIZE},
    {"CF_RULE_TYPE_HEADER", CF_RULE_TYPE_HEADER},
    {"CF_RULE_TYPE_BODY", CF_RULE_TYPE_BODY},
    {"CF_RULE_TYPE_ATTACHMENT_NAME", CF_RULE_TYPE_ATTACHMENT_NAME},
    {"CF_RULE_TYPE_ATTACHMENT_TYPE", CF_RULE_TYPE_ATTACHMENT_TYPE},
    {"CF_RULE_TYPE_ATTACHMENT_SIZE", CF_RULE_TYPE_ATTACHMENT_SIZE},
    {"CF_RULE_CONDITION_MATCH", CF_RULE_CONDITION_MATCH},
    {"CF_RULE_CONDITION_EXISTS", CF_RULE_CONDITION_EXISTS},
    {"CF_RULE_CONDITION_GREATER_THAN", CF_RULE_CONDITION_GREATER_THAN},
    {"CF_RULE_CONDITION_NOT", CF_RULE_CONDITION_NOT},
    {"MAILD_STATUS_IGNORE", MAILD_STATUS_IGNORE},
    {"MAILD_STATUS_DROP", MAILD_STATUS_DROP},
    {"MAILD_STATUS_REJECT", MAILD_STATUS_REJECT},
    {"MAILD_STATUS_QUARANTINE", MAILD_STATUS_QUARANTINE},
    {"MAILD_STATUS_DELETE_PART", MAILD_STATUS_DELETE_PART},
    {"CF_RULE_NOTIFY_NONE", CF_RULE_NOTIFY_NONE},
    {"CF_RULE_NOTIFY_ADMIN", CF_RULE_NOTIFY_ADMIN},
    {"CF_RULE_NOTIFY_SENDER", CF_RULE_NOTIFY_SENDER},
    {"CF_RULE_NOTIFY_RECIPIENTS", CF_RULE_NOTIFY_RECIPIENTS},
};

// Matches exact values, not bits: 4 gives "body", while a mix such as 3 gives null. script_rules
// then leaves the "type" key out and still reports the number.
const char *type_text(uint32_t type)
{
    switch (type) {
    case 1:
        return VT_("mail size");
    case 2:
        return VT_("header");
    case 4:
        return VT_("body");
    case 8:
        return VT_("attachment name");
    case 16:
        return VT_("attachment type");
    case 32:
        return VT_("attachment size");
    default:
        return nullptr;
    }
}

// One rule file opened for a call, with the rules of the group loaded.
class RuleFile {
public:
    RuleFile() = default;
    // The list is freed while the library is still initialised. The members go after this body has
    // run, so fd_ keeps the lock until the list is gone.
    ~RuleFile()
    {
        libcf_unload(list_);
        if (initialised_)
            libcf_uninit();
    }
    // A copy would free the same list and uninitialise the library a second time.
    RuleFile(const RuleFile &) = delete;
    RuleFile &operator=(const RuleFile &) = delete;

    // Opens and reads the file; `change` locks it exclusively for a
    // change, `create` makes a missing file (empty) for an addition. False
    // when the file cannot be used.
    bool open(const char *path, const char *group, bool change, bool create)
    {
        // Both are kept because save needs them again after open has returned.
        path_ = path;
        group_ = group;
        if (libcf_init() != VT_OK)
            return false;
        // Set only after a successful init, so that the destructor pairs each init with exactly
        // one uninit.
        initialised_ = true;
        // Another pass starts when someone else created the file between the two opens below, or
        // when the path no longer leads to the file that was locked.
        while (true) {
            // A write lock needs a descriptor open for writing, hence O_RDWR for a change. With
            // O_NOFOLLOW a symbolic link as the last path component makes the open fail.
            fd_.reset(::open(path, (change ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
            if (!fd_ && errno == ENOENT) {
                // Reading a missing file succeeds with list_ still null. Removing, switching or
                // moving a rule in it fails, since there is no rule to find.
                if (!create)
                    return !change; // no rules, nothing to change
                // O_EXCL tells a file made here from one that another process made just now. In
                // the second case the loop goes back and opens that one normally.
                fd_.reset(::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640));
                if (!fd_ && errno == EEXIST)
                    continue;
            }
            if (!fd_)
                return false;
            // A lock of the open file itself: closing the stream that reads
            // it below must not drop the lock, as it would a process lock.
            struct flock lock {};
            // Readers share the lock with each other but wait for a writer. The zeroed start and
            // length make it cover the whole file however long it grows, and the zeroed l_pid is
            // required for this kind of lock.
            lock.l_type = change ? F_WRLCK : F_RDLCK;
            lock.l_whence = SEEK_SET;
            int rc;
            // The call sleeps until the lock is free; a signal may wake it with EINTR, which is
            // not a failure, so it waits again.
            do
                rc = fcntl(fd_.get(), F_OFD_SETLKW, &lock);
            while (rc != 0 && errno == EINTR);
            if (rc != 0)
                return false;
            // Replaced while we waited: start again on the new file.
            struct stat held {
            }, now{};
            if (fstat(fd_.get(), &held) != 0)
                return false;
            // Say a writer held inode 10 and renamed inode 11 into place. The waiter now holds a
            // lock on 10 while the path gives 11, and editing 10 would lose the writer's change.
            // Device and inode are compared together because inode numbers are unique only within
            // one file system. A path that is gone also restarts the loop.
            if (stat(path, &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev)
                continue;
            // Directories, devices and pipes are refused before anything is read from them.
            if (!S_ISREG(held.st_mode))
                return false;
            break;
        }
        // Closing a stream closes its descriptor, so it gets a duplicate. The duplicate shares the
        // open file with fd_, which keeps the lock when the stream goes.
        vt::unique_file stream(fdopen(dup(fd_.get()), "re"));
        if (!stream)
            return false;
        cf::LoadReport report;
        // The list is stored before the report is judged, so that the destructor also frees a
        // partly read list when open returns false.
        list_ = cf::load_stream(stream.get(), group, kLoadLimit, 0, &report);
        // A damaged file, or one holding more than one load takes, is never
        // written back from what could be read of it.
        return !report.read_error && report.damaged == 0 && !report.cut;
    }

    libcf_rule *list() const { return list_; }
    // Only swaps the pointer and frees nothing. Callers pass the list that libcf returned after an
    // edit, which takes the place of the one held before.
    void set_list(libcf_rule *list) { list_ = list; }

    // Walks the list from the front and returns the first rule with this id, or null when none has
    // it or the list is empty. The rule still belongs to the list.
    libcf_rule *find(int id) const
    {
        for (libcf_rule *r = libcf_first(list_); r != nullptr; r = libcf_next(r))
            if (libcf_rule_id(r) == id)
                return r;
        return nullptr;
    }

    // Writes to the path and group given to open, so it may run only after open succeeded. The
    // lock is still held here because fd_ stays open.
    bool save() { return libcf_save(path_.c_str(), group_.c_str(), list_) == VT_OK; }

private:
    std::string path_, group_;
    // Holds the lock for as long as the object lives; the rules themselves are read through a
    // duplicate.
    vt::unique_fd fd_;
    libcf_rule *list_ = nullptr;
    bool initialised_ = false;
};

// Expects the table on top of the stack. After the push it sits at -2, and lua_setfield takes the
// value off again. A null text becomes an empty string, so the key is present in either case.
void set_string(lua_State *L, const char *key, const char *text)
{
    lua_pushstring(L, text != nullptr ? text : "");
    lua_setfield(L, -2, key);
}

void set_number(lua_State *L, const char *key, uint32_t value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

int script_default_config(lua_State *L)
{
    // Room for 4096 characters and the terminator.
    char path[4097];
    libcf_default_config(path, sizeof path);
    lua_pushstring(L, path);
    return 1;
}

// Returns an array of rule tables in list order, counted from 1. An unusable file and an empty
// group both give nil, so a script cannot tell them apart by the result.
int script_rules(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    const char *group = luaL_checkstring(L, 2);
    int n = 0;
    {
        RuleFile file;
        if (!file.open(path, group, false, false) || libcf_first(file.list()) == nullptr)
            return push_nil(L);
        lua_newtable(L);
        for (libcf_rule *r = libcf_first(file.list()); r != nullptr; r = libcf_next(r)) {
            lua_createtable(L, 0, 15);
            set_number(L, "id", static_cast<uint32_t>(libcf_rule_id(r)));
            lua_pushboolean(L, libcf_rule_enabled(r) != 0);
            lua_setfield(L, -2, "enabled");
            set_string(L, "name", libcf_rule_name(r));
            uint32_t type = libcf_rule_type(r);
            // An unknown type has no text, and the key stays unset instead of holding an empty
            // string.
            if (const char *t = type_text(type))
                set_string(L, "type", t);
            set_number(L, "typeasnumber", type);
            set_string(L, "headername", libcf_rule_header_name(r));
            uint32_t condition = libcf_rule_condition(r);
            // The type is needed for the wording: condition 1 reads "equals" for type 1 (mail
            // size) but "matches" for type 2 (header).
            set_string(L, "condition", cf_condition_text(condition, type).c_str());
            set_number(L, "conditionasnumber", condition);
            set_string(L, "value", libcf_rule_value(r));
            uint32_t action = libcf_rule_action(r);
            set_string(L, "action", cf_action_text(action).c_str());
            set_number(L, "actionasnumber", action);
            uint32_t notify = libcf_rule_notify(r);
            set_string(L, "notify", cf_notify_text(notify).c_str());
            set_number(L, "notifyasnumber", notify);
            set_string(L, "replacemessage", libcf_rule_replace_message(r));
            lua_rawseti(L, -2, ++n);
        }
    }
    return 1;
}

// Adds one rule and creates the file if it is missing. The header name (argument 6) and the
// replace message (argument 11) may be nil or left out and are then passed on as null or not set.
int script_rule_add(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    const char *group = luaL_checkstring(L, 2);
    int position = static_cast<int>(luaL_checkinteger(L, 3));
    const char *name = luaL_checkstring(L, 4);
    auto type = static_cast<uint32_t>(luaL_checkinteger(L, 5));
    const char *header = lua_isnoneornil(L, 6) ? nullptr : luaL_checkstring(L, 6);
    const char *value = luaL_checkstring(L, 7);
    auto condition = static_cast<uint32_t>(luaL_checkinteger(L, 8));
    auto action = static_cast<uint32_t>(luaL_checkinteger(L, 9));
    auto notify = static_cast<uint32_t>(luaL_checkinteger(L, 10));
    const char *replace = lua_isnoneornil(L, 11) ? nullptr : luaL_checkstring(L, 11);
    bool done = false;
    {
        RuleFile file;
        if (file.open(path, group, true, true)) {
            libcf_rule *rule = libcf_rule_new(name, type, header, value, condition, action, notify, group);
            // A replace message that cannot be set gives up the whole addition, so no rule is
            // saved without the message asked for.
            if (rule != nullptr && (replace == nullptr || libcf_rule_set_replace_message(rule, replace) == VT_OK)) {
                // From here on the rule belongs to the list, and RuleFile frees it even when the
                // save fails.
                file.set_list(libcf_rule_add(file.list(), rule, position));
                done = file.save();
            } else if (rule != nullptr) {
                // The rule never reached the list, so it has to be freed here by itself.
                libcf_unload(rule);
            }
        }
    }
    lua_pushboolean(L, done);
    return 1;
}

// Takes ids as comma-separated text and writes the file once, after the last deletion. With
// "3,x,7" the x is skipped and rules 3 and 7 are removed if they exist. The result is true when at
// least one rule was deleted and the save worked.
int script_rule_remove(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    const char *group = luaL_checkstring(L, 2);
    const char *ids = luaL_checkstring(L, 3);
    bool done = false;
    {
        RuleFile file;
        std::string text = ids;
        if (file.open(path, group, true, false)) {
            bool deleted = false;
            for (const std::string &piece : vt::split_all(text, ',')) {
                int id = 0;
                if (!vt::parse_number(piece, 0, INT_MAX, &id))
                    continue;
                // Searches the list as the previous deletion left it, not as it was first read.
                if (libcf_rule *r = file.find(id)) {
                    // The returned list must be stored at once, because the deleted rule may have
                    // been the first one and list_ would then point to freed memory.
                    file.set_list(libcf_rule_delete(file.list(), r));
                    deleted = true;
                }
            }
            // With no deletion the file is not rewritten and the result is false.
            done = deleted && file.save();
        }
    }
    lua_pushboolean(L, done);
    return 1;
}

// Shared body of cf_rule_enable (value 1) and cf_rule_disable (value 0). A rule already in the
// wanted state is saved again and counts as success.
int enable(lua_State *L, uint32_t value)
{
    const char *path = luaL_checkstring(L, 1);
    const char *group = luaL_checkstring(L, 2);
    int id = static_cast<int>(luaL_checkinteger(L, 3));
    bool done = false;
    {
        RuleFile file;
        libcf_rule *r = file.open(path, group, true, false) ? file.find(id) : nullptr;
        if (r != nullptr) {
            libcf_rule_enable(r, value);
            done = file.save();
        }
    }
    lua_pushboolean(L, done);
    return 1;
}

int script_rule_enable(lua_State *L)
{
    return enable(L, 1);
}
int script_rule_disable(lua_State *L)
{
    return enable(L, 0);
}

int script_rule_priority(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    const char *group = luaL_checkstring(L, 2);
    int id = static_cast<int>(luaL_checkinteger(L, 3));
    // libcf_rule_modify takes its new value as an unsigned, pointer-sized integer. Widening as a
    // signed number first keeps a negative position intact through the cast.
    auto position = static_cast<intptr_t>(luaL_checkinteger(L, 4));
    bool done = false;
    {
        RuleFile file;
        libcf_rule *r = file.open(path, group, true, false) ? file.find(id) : nullptr;
        libcf_rule *moved =
            r != nullptr ? libcf_rule_modify(file.list(), r, CF_MODIFY_POSITION, static_cast<uintptr_t>(position))
                         : nullptr;
        // A null result means an unusable file, an unknown id or a refused move. The old list then
        // stays in place for the destructor and nothing is written.
        if (moved != nullptr) {
            file.set_list(moved);
            done = file.save();
        }
    }
    lua_pushboolean(L, done);
    return 1;
}

// There is no null entry at the end because vt_open_cf walks the array by its size; a terminator
// would be registered like a function.
const luaL_Reg kFunctions[] = {
    {"cf_default_config", script_default_config},
    {"cf_rules", script_rules},
    {"cf_rule_add", script_rule_add},
    {"cf_rule_remove", script_rule_remove},
    {"cf_rule_enable", script_rule_enable},
    {"cf_rule_disable", script_rule_disable},
    {"cf_rule_priority", script_rule_priority},
};

} // namespace

// The bits are tested in the order 1, 2, 4 and the first one set decides, while 128 negates it. So
// 129 with type 32 gives "differs", 132 gives "is less than or equal to", and 128 alone gives
// "unknown".
std::string cf_condition_text(uint32_t condition, uint32_t type)
{
    bool size_rule = type == 1 || type == 32;
    bool negated = (condition & 128) != 0;
    if (condition & 1)
        return negated ? (size_rule ? VT_("differs") : VT_("does not match"))
                       : (size_rule ? VT_("equals") : VT_("matches"));
    if (condition & 2)
        return negated ? VT_("does not exist") : VT_("exists");
    if (condition & 4)
        return negated ? VT_("is less than or equal to") : VT_("is greater than");
    return VT_("unknown");
}

// Builds a comma-separated list. 66 (64 + 2) gives "move to quarantine, drop", and 1216 (64 + 128
// + 1024) gives "copy to quarantine, replace, ignore". No known bit gives an empty text.
std::string cf_action_text(uint32_t action)
{
    std::string text;
    auto add = [&](const char *word) { text += (text.empty() ? "" : ", ") + std::string(VT_(word)); };
    if (action & 64)
        add((action & 128) ? "copy to quarantine" : "move to quarantine");
    // Bit 128 wins over drop and reject, so 130 reads just "ignore". Likewise drop hides reject
    // when both bits are set.
    if (action & 128) {
        if (action & 1024)
            add("replace");
        add("ignore");
    } else if (action & 2) {
        add("drop");
    } else if (action & 4) {
        add("reject");
    }
    if (text.size() > 1023)
        text.resize(1023);
    return text;
}

// 3 gives "administrator, sender". Only 0 gives "no one"; a value with none of the three bits,
// such as 8, gives an empty text.
std::string cf_notify_text(uint32_t notify)
{
    if (notify == 0)
        return VT_("no one");
    std::string text;
    const NamedConstant words[] = {{"administrator", 1}, {"sender", 2}, {"recipients", 4}};
    for (const NamedConstant &w : words)
        if (notify & w.value)
            text += (text.empty() ? "" : ", ") + std::string(VT_(w.name));
    return text;
}

} // namespace vt_script

extern "C" int vt_open_cf(lua_State *L)
{
    vt_script::register_constants(L, vt_script::kConstants);
    for (const luaL_Reg &f : vt_script::kFunctions)
        script_register_function(L, f.name, f.func);
    return 0;
}
