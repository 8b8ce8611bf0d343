// vtsettingsadd: gives an installation's settings the keys that a newer
// default settings file brings, and changes nothing else.
//
//   vtsettingsadd [--file SETTINGS] PREVIOUS NEW
//
// The settings file is the registry's own state, which vtregd rewrites with
// every change, so an upgrade cannot replace it (it would undo the
// administrator's changes) nor compare it with what was shipped (its bytes
// differ from the shipped default after the first start). What an upgrade
// may do is add what is new: a key of NEW (the default now shipped) is
// added when PREVIOUS (the default whose keys the settings were last
// given) lacks it, the installation lacks it, and the installation has the
// key it goes below. So a value the administrator set is never touched,
// and a key the administrator removed, or a key below one removed, does
// not come back. Each key added is one line on standard output. Without
// PREVIOUS (a missing file) a key the settings lack may be one removed on
// purpose as well as a new one: nothing is added, and a line on standard
// error says so.
//
// The settings are those of the running registry when vtregd answers: its
// tree is the state, and it would save that tree over any change made to
// its file. Else, and always with --file, they are the file (the
// installation's etc/vtsettings.xml by default), which is read and written
// only when it and every folder on its way pass the rule vtregd loads it
// by, as must the files its linked keys name, and written only when a key
// was added.
//
// Exit status: 0 (whether or not a key was added, PREVIOUS missing
// included), 1 the settings could not be read or changed (the file is then
// left as it was; the registry keeps the keys added before the failure,
// each told), 2 a wrong command line.
#include "core/product/checked_path.h"
#include "core/registry/settings_file.h"
#include "core/registry/xreg_tree.h"
#include "core/settings_store/xs_owner.h"
#include "core/settings_store/xs_results.h"
#include "core/text/escape.h"

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

void usage()
{
    fputs("Usage: vtsettingsadd [--file SETTINGS] PREVIOUS NEW\n", stderr);
}

enum class Loaded { yes, missing, failed };

// A missing file is Loaded::missing when `missing_allowed`, else a failure
// that is told.
Loaded load(xs_store *store, const std::string &path, bool missing_allowed)
{
    int rc = xs_load_from_file(store, path.c_str(), 1);
    if (rc == 0)
        return Loaded::yes;
    if (missing_allowed && rc == XS_ESYSTEM && errno == ENOENT)
        return Loaded::missing;
    fprintf(stderr, "vtsettingsadd: cannot read \"%s\": %s\n", path.c_str(), xs_load_error_text(store, rc).c_str());
    return Loaded::failed;
}

// The registry's whole tree copied into `store`; false when the registry
// daemon does not answer.
bool read_registry(xs_store *store)
{
    vt::registry_key top;
    vt::read_registry_tree("/", &top);
    if (top.list_result != 0)
        return false;
    struct Copy {
        static void below(xs_store *to, const std::string &path, const vt::registry_key &key)
        {
            for (const vt::registry_key &child : key.children) {
                const std::string at = path + "/" + child.name;
                if (child.value_type == XRKT_BLOB)
                    xs_set_blob(to, at.c_str(), child.value.data(), static_cast<uint32_t>(child.value.size()));
                else
                    xs_set_string(to, at.c_str(), child.value.c_str());
                below(to, at, child);
            }
        }
    };
    xs_set_string(store, "/", "");
    Copy::below(store, "", top);
    return true;
}

bool has(xs_store *store, const std::string &path)
{
    xmlnode *node = nullptr;
    return xs_path_get(store, path.c_str(), &node) == 0;
}

struct Target {
    xs_store *settings;    // the installation's settings as they are now
    bool registry;         // changes go to the registry daemon, else to `settings`
    std::string described; // where they go, for the lines on standard output
    int added = 0;
    bool failed = false;
};

// Adds the keys below `node` (whose path is `path`) that the rule of the
// head takes, parents before their sub-keys.
void add_new_keys(xmlnode *node, const std::string &path, xs_store *previous, Target *target)
{
    for (xmlnode *child = node->child; child != nullptr && !target->failed; child = child->next) {
        const std::string at = path + "/" + child->name;
        if (!has(previous, at) && !has(target->settings, at) && (path.empty() || has(target->settings, path))) {
            const bool blob = (child->flags & XMLNODE_FLAG_BLOB) != 0;
            const uint32_t size = child->value_size - 1;
            int rc = blob ? xs_set_blob(target->settings, at.c_str(), child->value, size)
                          : xs_set_string(target->settings, at.c_str(), child->value);
            if (rc == 0 && target->registry)
                rc = blob ? xreg_set_blob(at.c_str(), child->value, size) : xreg_set_string(at.c_str(), child->value);
            if (rc != 0) {
                fprintf(stderr, "vtsettingsadd: cannot add %s to %s (%d)\n", at.c_str(), target->described.c_str(), rc);
                target->failed = true;
                return;
            }
            ++target->added;
            if (blob)
                printf("added to %s: %s (%u bytes)\n", target->described.c_str(), at.c_str(), size);
            else
                printf("added to %s: %s = \"%s\"\n", target->described.c_str(), at.c_str(),
                       vt::escaped(child->value, vt::kConsoleEscapes).c_str());
        }
        add_new_keys(child, at, previous, target);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string file;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--file") == 0) {
        file = argv[2];
        first = 3;
    }
    if (argc - first != 2 || argv[first][0] == '-') {
        usage();
        return kUsage;
    }
    vt::xs_store_ptr previous(xs_alloc()), latest(xs_alloc()), settings(xs_alloc());
    if (!previous || !latest || !settings)
        return kFailed;
    const Loaded had_previous = load(previous.get(), argv[first], true);
    if (had_previous == Loaded::failed || load(latest.get(), argv[first + 1], false) != Loaded::yes)
        return kFailed;
    if (had_previous == Loaded::missing) {
        fprintf(stderr,
                "vtsettingsadd: no key was added: the previous default \"%s\" is missing, and without it a key "
                "the settings lack may be one removed on purpose\n",
                argv[first]);
        return kDone;
    }

    Target target{settings.get(), false, ""};
    if (file.empty()) {
        xreg_settings direct{0}; // no answers from the file while the daemon is down
        if (libxreg_init_ex(&direct) == 0 && read_registry(settings.get())) {
            target.registry = true;
            target.described = "the running registry";
        }
        file = vt::settings_file();
    }
    vt::checked_path checked;
    vt::OwnerRule rule({0, geteuid()}, vt::OwnerRule::kGroupOrOthers);
    if (!target.registry) {
        std::string where;
        vt::OwnerFault fault = vt::open_checked_path(rule, file, false, &checked, &where);
        if (fault != vt::OwnerFault::none) {
            fprintf(stderr, "vtsettingsadd: the settings file \"%s\" is left as it is: it %s\n", file.c_str(),
                    vt::describe(fault, where, checked.path, errno).c_str());
            return kFailed;
        }
        // Read from the descriptor that was checked, and written under the
        // path that was checked, whose folders only root may change.
        std::string link_refusal;
        int rc = xs_load_guarded(settings.get(), checked.file.get(), 1, checked.path.c_str(),
                                 vt::checked_link_guard(rule, checked, &link_refusal));
        if (rc != 0 && !link_refusal.empty()) {
            fprintf(stderr, "vtsettingsadd: the settings file \"%s\" is left as it is: %s\n", file.c_str(),
                    link_refusal.c_str());
            return kFailed;
        }
        if (rc != 0) {
            fprintf(stderr, "vtsettingsadd: cannot read \"%s\": %s\n", file.c_str(),
                    xs_load_error_text(settings.get(), rc).c_str());
            return kFailed;
        }
        target.described = file;
    }

    xmlnode *top = nullptr;
    if (xs_path_get(latest.get(), "/", &top) == 0)
        add_new_keys(top, "", previous.get(), &target);
    if (target.registry) {
        libxreg_uninit();
        return target.failed ? kFailed : kDone;
    }
    if (target.failed) {
        fprintf(stderr, "vtsettingsadd: nothing was added to \"%s\"\n", file.c_str());
        return kFailed;
    }
    if (target.added > 0) {
        int rc = xs_save_guarded(settings.get(), checked.path.c_str(), vt::checked_link_guard(rule, checked));
        if (rc != 0) {
            char text[1024];
            fprintf(stderr, "vtsettingsadd: cannot write \"%s\": %s; nothing was added\n", file.c_str(),
                    xse_errstr(settings.get(), rc, text, sizeof text));
            return kFailed;
        }
    }
    return kDone;
}
