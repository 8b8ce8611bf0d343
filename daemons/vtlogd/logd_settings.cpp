// The logger daemon's settings context: queue tuning, the plug-ins to load
// with their global configurations, and the message selections ("specs") that
// say which plug-in takes which messages with which configuration.
#include "daemons/vtlogd/logd.h"

#include "core/base/ownership.h"
#include "core/product/trusted_object.h"
#include "core/registry/settings_file.h"
#include "core/settings/entry_keys.h"
#include "core/settings/entry_needs.h"

#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <dlfcn.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace {

// One plug-in name ties these keys together. An entry `x` under the plug-in list is loaded from
// the file `x.so` in the base path, takes its global configuration from `x` below the global key,
// and its configuration for a selection `s` from `Enum/s/x` below the messages key.
constexpr const char *kTuningKey = "/VTUX/LoggerDaemon/Config/PerformanceTunning";
constexpr const char *kBasePathKey = "/VTUX/LoggerDaemon/Plugins/BasePath";
constexpr const char *kPluginsKey = "/VTUX/LoggerDaemon/Plugins/Enum";
constexpr const char *kGlobalKey = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings";
constexpr const char *kMessagesKey = "/VTUX/LoggerDaemon/Config/Messages";

// Gives `fallback` when the value cannot be read or does not start with a number, `low_value` for
// 4 or less, and at most `high`. For MsgQMaxSize an unset value gives 20000, "3" gives 5, "700"
// stays 700 and "250000" gives 100000. `low_value` is a replacement, not a lower bound: for
// MsgQTTL "4" gives 1000 but "5" stays 5.
uint32_t read_tuning(const char *name, uint32_t fallback, uint32_t low_value, uint32_t high)
{
    char buffer[50] = {};
    std::string key = std::string(kTuningKey) + "/" + name;
    unsigned value = 0;
    if (XRegGetValue(LOCAL_MACHINE, key.c_str(), buffer, sizeof buffer) != 0 || sscanf(buffer, "%u", &value) != 1)
        return fallback;
    if (value <= 4)
        return low_value;
    return value > high ? high : value;
}

// After a failed read of a key the daemon needs (`rc`: the registry's result
// of that read, or 0 when the read gave none): when the registry does not
// hold the key, names it with the settings file, like the daemon's other
// warnings, so that the administrator knows what to add and where.
void report_if_missing(const char *key, int rc)
{
    // Only XREG_ENOKEY settles the question. Another error, or 0 from a list read that gives no
    // registry code, has the registry asked directly, so that a registry that fails for another
    // reason is not told as a missing key.
    if (rc != XREG_ENOKEY) {
        xreg_stat_info info{};
        rc = xreg_stat(key, &info);
        // `info` starts zeroed, so this is a harmless free of null when the call filled in no
        // name.
        free(info.name);
    }
    if (rc == XREG_ENOKEY)
        logd_warn(logd_tag::none, "%s\n", vt::missing_key_text("vtlogd", key).c_str());
}

// Takes back from the plug-in's record what this context handed over and no
// later context replaced (a plug-in that a reload keeps without
// configurations must not be left pointing at freed ones).
void take_back_handover(logd_plugin *p)
{
    // Null for a record that was not loaded or that unload() has already cleared.
    logger_plugin_interface_t *iface = p->iface;
    if (iface == nullptr)
        return;
    // The record lives in the plug-in's library, which two contexts share while a reload has the
    // same library open twice. Comparing addresses tells whose arrays it points at: after a later
    // context has installed its own, they differ and must stay.
    if (!p->configs.empty() && iface->msg_configs == p->configs.data()) {
        iface->msg_configs = nullptr;
        iface->msg_config_slots = nullptr;
        iface->msg_config_count = 0;
    }
    if (p->global_loaded != nullptr && iface->global_config_loaded == p->global_loaded)
        iface->global_config_loaded = nullptr;
    // Bounded by both counts, because `extra_loaded` is shorter than the plug-in's table when
    // loading stopped part-way.
    for (size_t i = 0; i < p->extra_loaded.size() && i < iface->extra_config_count; i++)
        if (p->extra_loaded[i] != nullptr && iface->extra_configs[i].loaded == p->extra_loaded[i])
            iface->extra_configs[i].loaded = nullptr;
}

// The order matters: the record is part of the library, so it is put right before dlclose() may
// unmap it, and `iface` is cleared with the handle. The per-selection configurations in `configs`
// are not freed here, since the selections own them (free_spec_configs). Every freed pointer is
// cleared, so a second call does nothing.
void unload(logd_plugin *p)
{
    take_back_handover(p);
    if (p->global_loaded != nullptr)
        logger_cfgmgr.cfg_free(p->global_loaded);
    p->global_loaded = nullptr;
    for (logger_config_t *c : p->extra_loaded)
        logger_cfgmgr.cfg_free(c);
    p->extra_loaded.clear();
    if (p->library != nullptr)
        dlclose(p->library);
    p->library = nullptr;
    p->iface = nullptr;
}

// Loads the global and extra configurations of a plug-in; false unloads it.
bool load_plugin_configs(const std::string &name, logd_plugin *p)
{
    // On failure, whatever was already stored in `p` stays there; the caller must pass `p` to
    // unload(), which frees it and closes the library.
    logger_plugin_interface_t *iface = p->iface;
    auto warn = [&] {
        logd_warn(logd_tag::warning,
                  VT_("plugin '%s' has invalid/missing global configuration options and will be unloaded\n"),
                  name.c_str());
        return false;
    };
    if (iface->global_config != nullptr) {
        // Values are loaded into a copy, so the plug-in's own template keeps its defaults and can
        // be copied again by a reload that finds the library still open.
        logger_config_t *c = logger_cfgmgr.cfg_clone(iface->global_config);
        std::string key = std::string(kGlobalKey) + "/" + name;
        if (c == nullptr || logger_cfgmgr.cfg_load(c, key.c_str()) != 0) {
            logger_cfgmgr.cfg_free(c);
            return warn();
        }
        logger_cfgmgr.cfg_touch_lists(c);
        if (iface->check_global_config != nullptr && iface->check_global_config(c) != 0) {
            logger_cfgmgr.cfg_free(c);
            return warn();
        }
        // Stored only after the plug-in's own check accepted it; until then each failing path has
        // to free `c` itself.
        p->global_loaded = c;
    }
    // Each pass either adds exactly one configuration or fails the whole plug-in, so
    // `extra_loaded[i]` belongs to `extra_configs[i]`. The install and the take-back both rely on
    // that index.
    if (iface->extra_configs != nullptr && iface->extra_config_count != 0)
        for (uint32_t i = 0; i < iface->extra_config_count; i++) {
            const logger_extra_config_t &extra = iface->extra_configs[i];
            logger_config_t *loaded = logger_cfgmgr.cfg_clone(extra.config_template);
            if (loaded != nullptr && logger_cfgmgr.cfg_load(loaded, extra.key) == 0) {
                logger_cfgmgr.cfg_touch_lists(loaded);
                p->extra_loaded.push_back(loaded);
                continue;
            }
            // The failed copy may already hold some values from the registry, so it is thrown away
            // and the defaults come from a fresh one.
            logger_cfgmgr.cfg_free(loaded);
            if (extra.required)
                return warn();
            // Not required: the template's defaults.
            loaded = logger_cfgmgr.cfg_clone(extra.config_template);
            if (loaded == nullptr)
                return warn();
            p->extra_loaded.push_back(loaded);
        }
    return true;
}

// Looks at the type of `a` alone: the caller compares options at the same position in two copies
// of one plug-in's template, so both have the same type. Two null texts are equal, but a null text
// and an empty one differ.
bool option_equal(const logger_config_option_t &a, const logger_config_option_t &b)
{
    switch (a.type) {
    case LOGGER_OPT_INT:
    case LOGGER_OPT_INTERVAL:
    case LOGGER_OPT_BOOL:
    case LOGGER_OPT_SIZE:
        return a.number == b.number;
    case LOGGER_OPT_REAL:
        return a.real == b.real;
    case LOGGER_OPT_STRING:
        return (a.text == nullptr && b.text == nullptr) ||
               (a.text != nullptr && b.text != nullptr && strcmp(a.text, b.text) == 0);
    default:
        return false; // templates and lists are never compared
    }
}

// Says each entry in use that lacks a key it needs, and marks its
// configurations as writing nothing.
void report_entry_faults(logd_settings *ctx)
{
    // Gives every selection one flag per plug-in, in the order of `ctx->plugins`. This has to
    // happen before logd_load_settings drops plug-ins, because it erases from `lacking` by the
    // same index.
    for (msg_spec &spec : ctx->specs)
        spec.lacking.assign(ctx->plugins.size(), false);
    for (const vt::entry_fault &f : vt::entry_faults(vt::registry_view(), "vtlogd")) {
        // A longer text is cut to 1023 characters, in the log and in `entry_faults` alike.
        char text[1024];
        snprintf(text, sizeof text, VT_("the entry '%s' writes nothing: it %s"), f.part.c_str(), f.describe().c_str());
        logd_warn(logd_tag::error, "%s\n", text);
        ctx->entry_faults.emplace_back(text);
        if (f.where->part == nullptr)
            continue; // a plug-in's own settings: its entries are told apart
        // Searches all pairs without stopping at the first match, so selections listed twice under
        // one name are both marked. The configuration itself is kept; logd_own_report_type is what
        // passes over marked ones here.
        for (msg_spec &spec : ctx->specs)
            for (size_t k = 0; k < ctx->plugins.size(); k++)
                if (vt::same_key_name(spec.name, f.entry) && vt::same_key_name(ctx->plugin_names[k], f.where->part))
                    spec.lacking[k] = true;
    }
}

// Takes each pointer by reference to null it in place. The vector keeps its length, so its indices
// still match the plug-ins.
void free_spec_configs(msg_spec &spec)
{
    for (logger_config_t *&c : spec.configs) {
        logger_cfgmgr.cfg_free(c);
        c = nullptr;
    }
}

} // namespace

void logd_parse_msg_spec(const char *name, uint32_t *kind_mask, uint32_t *source_mask)
{
    // The names and their rule are the table's that "vtsafe conf load"
    // checks a settings file against.
    vt::log_entry_masks(name, kind_mask, source_mask);
}

// VT_EACCESS makes the caller give up the whole load, while VT_EFAULT only skips this plug-in.
// `out` is not touched until every check has passed; before that `library` closes the handle on
// return, so a failed call leaves nothing to unload.
core_error_code logd_load_plugin(const std::string &folder, const std::string &name, bool force, logd_plugin *out)
{
    const std::string file = folder + "/" + name + ".so";
    const char *path = file.c_str();
    std::string fault;
    vt::OwnerFault refused = vt::OwnerFault::none;
    vt::unique_dl library(vt::load_trusted_library(folder, name + ".so", RTLD_NOW, &fault, &refused));
    // A file that simply does not exist (unopened with ENOENT) is an ordinary failed plug-in and
    // falls through to the next check; any other refusal ends the load. `errno` must be read here,
    // before a logging call can overwrite it.
    if (refused != vt::OwnerFault::none && (refused != vt::OwnerFault::unopened || errno != ENOENT)) {
        logd_warn(logd_tag::error,
                  VT_("the plug-in '%s' that \"/VTUX/LoggerDaemon/Plugins/BasePath\" and "
                      "\"/VTUX/LoggerDaemon/Plugins/Enum/%s\" name, '%s', %s; the settings are not loaded\n"),
                  name.c_str(), name.c_str(), path, fault.c_str());
        return VT_EACCESS;
    }
    if (!library) {
        logd_warn(logd_tag::warning, VT_("Failed to load '%s': %s %s\n"), path, path, fault.c_str());
        return VT_EFAULT;
    }
    auto *version = static_cast<const uint32_t *>(dlsym(library.get(), "logger_plugin_interface_version"));
    // The version holds one byte per part, highest first: 0x02010003 is printed as 2.1.0.3.
    // `force` excuses only a different version; a library without the version symbol is turned
    // away below, forced or not.
    if (version != nullptr && *version != LOGGER_PLUGIN_INTERFACE_VERSION) {
        uint32_t v = *version;
        logd_warn(logd_tag::warning,
                  VT_("plugin '%s' uses a different interface version (%d.%d.%d.%d) than the logger (%d.%d.%d.%d)\n"),
                  path, static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                  static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF), 2, 2, 0, 2);
        if (!force) {
            logd_warn(logd_tag::warning, VT_("unloading '%s' due to interface version incompatibilities\n"), path);
            return VT_EFAULT;
        }
        logd_warn(logd_tag::warning, VT_("force-loading '%s' inspite of incorrect plugin interface version\n"), path);
    }
    auto *iface = static_cast<logger_plugin_interface_t *>(dlsym(library.get(), "logger_plugin_interface"));
    if (version == nullptr || iface == nullptr) {
        logd_warn(logd_tag::warning, VT_("'%s' is not a valid Vantrel logger plugin\n"), path);
        return VT_EFAULT;
    }
    if (iface->msg_config == nullptr)
        iface->msg_config = &empty_config;
    // A record loaded again by a reload keeps the mutexes it already has.
    static std::set<logger_config_t *> initialised;
    // The insertion succeeds only the first time an address is seen, so a mutex is not initialised
    // again while it may be in use. The shared `empty_config` is left out because it does not
    // belong to the plug-in.
    for (logger_config_t *t : {iface->global_config, iface->msg_config})
        if (t != nullptr && t != &empty_config && initialised.insert(t).second)
            pthread_mutex_init(&t->mutex, nullptr);
    logger_cfgmgr.cfg_touch_lists(iface->msg_config);
    // Both functions are optional: dlsym() gives null for a plug-in that does not export them, and
    // that is no reason to refuse it.
    out->batch = reinterpret_cast<logger_plugin_batch_t>(dlsym(library.get(), "logger_plugin_batch"));
    out->undelivered =
        reinterpret_cast<logger_plugin_undelivered_t>(dlsym(library.get(), "logger_plugin_undelivered"));
    // From here `out` owns the handle and unload() must close it.
    out->library = library.release();
    out->iface = iface;
    return VT_OK;
}

// Plug-ins are loaded before selections because each selection holds one configuration place per
// plug-in: index `k` means the same plug-in in `plugins`, `plugin_names`, `spec.configs` and
// `spec.lacking`, and a change to one must be made to all. A failed return leaves what was loaded
// so far in `ctx`, for logd_destroy_settings to free. The loaded configurations reach the
// plug-ins' records only through logd_install_settings.
core_error_code logd_load_settings(logd_settings *ctx)
{
    ctx->MsgQMaxSize = read_tuning("MsgQMaxSize", 20000, 5, 100000);
    ctx->MsgQTTL = read_tuning("MsgQTTL", 600, 1000, 3600);
    ctx->MsgQGCCycle = read_tuning("MsgQGCCycle", 60, 5, 3600);

    char *base = nullptr;
    int rc = XRegGetValue2(LOCAL_MACHINE, kBasePathKey, &base, nullptr);
    if (rc != 0) {
        logd_warn(logd_tag::none, VT_("Failed to read the value of required registry key '%s': %s\n"), kBasePathKey,
                  XRegErrString(rc));
        report_if_missing(kBasePathKey, rc);
        return VT_EINCOMPLETECONFIG;
    }
    ctx->base_path = base;
    free(base);

    logd_list_ptr names(logger_lstmgr.lst_new());
    if (names == nullptr)
        return VT_ENOMEM;
    if (logger_lstmgr.lst_load(names.get(), kPluginsKey) != 0) {
        logd_warn(logd_tag::none, "%s",
                  VT_("Failed to retrieve plugin list from the registry. Please make sure the registry service is "
                      "running\n"));
        report_if_missing(kPluginsKey, 0);
        return VT_EFAULT;
    }
    for (uint32_t i = 0; i < names->count; i++) {
        std::string name = names->names[i];
        logd_plugin p;
        // The value beside a plug-in's name is compared with "force" in any letter case; any other
        // value loads it with the version check in effect.
        core_error_code loaded = logd_load_plugin(ctx->base_path, name, strcasecmp(names->values[i], "force") == 0, &p);
        if (loaded == VT_EACCESS)
            return loaded; // foreign code is never a plug-in to skip
        if (loaded != VT_OK)
            continue;
        if (!load_plugin_configs(name, &p)) {
            unload(&p);
            continue;
        }
        ctx->plugins.push_back(std::move(p));
        ctx->plugin_names.push_back(name);
    }
    if (ctx->plugins.empty()) {
        logd_warn(logd_tag::none, "%s", VT_("Could not load any of the specified plugins\n"));
        return VT_EFAULT;
    }

    logd_list_ptr spec_names(logger_lstmgr.lst_new());
    std::string messages_enum = std::string(kMessagesKey) + "/Enum";
    if (spec_names == nullptr || logger_lstmgr.lst_load(spec_names.get(), messages_enum.c_str()) != 0) {
        logd_warn(
            logd_tag::none, "%s",
            VT_("Could not load messages list from the registry. Please make sure the registry service is running\n"));
        if (spec_names != nullptr)
            report_if_missing(messages_enum.c_str(), 0);
        return VT_EFAULT;
    }
    logd_list_ptr loaded_names(logger_lstmgr.lst_new());
    logd_list_ptr enabled(logger_lstmgr.lst_new());
    if (loaded_names == nullptr || enabled == nullptr) {
        logd_warn(logd_tag::none, "%s", VT_("Initialization error: not enough free memory\n"));
        return VT_ENOMEM;
    }
    // Added in plug-in order, because the loop below reads `enabled->values[k]` as the switch for
    // plug-in `k`.
    for (const std::string &n : ctx->plugin_names)
        logger_lstmgr.lst_add(loaded_names.get(), n.c_str(), "");
    for (uint32_t s = 0; s < spec_names->count; s++) {
        const char *spec_name = spec_names->names[s];
        msg_spec spec;
        logd_parse_msg_spec(spec_name, &spec.kind_mask, &spec.source_mask);
        if (spec.kind_mask == 0) {
            logd_warn(logd_tag::warning, VT_("'%s' is not a valid event name. Ignoring\n"), spec_name);
            continue;
        }
        // Only the stored name is cut to 49 characters; the registry keys below are built from the
        // full one.
        spec.name = std::string(spec_name).substr(0, 49);
        spec.configs.assign(ctx->plugins.size(), nullptr);
        std::string spec_key = messages_enum + "/" + spec_name;
        logger_lstmgr.lst_load_values(loaded_names.get(), enabled.get(), spec_key.c_str(), "n");
        for (size_t k = 0; k < ctx->plugins.size() && k < enabled->count; k++) {
            const char *value = enabled->values[k];
            logger_plugin_interface_t *iface = ctx->plugins[k].iface;
            if (!vt::part_switched_on(value) || iface->msg_config == nullptr)
                continue;
            // Every pair of selection and plug-in gets its own copy, since the hand-over writes
            // the selection's masks and an index into it.
            logger_config_t *c = logger_cfgmgr.cfg_clone(iface->msg_config);
            std::string key = spec_key + "/" + ctx->plugin_names[k];
            // A configuration that cannot be loaded or that the plug-in rejects leaves a null
            // place. The selection stays, and its other plug-ins are unaffected.
            if (c == nullptr || logger_cfgmgr.cfg_load(c, key.c_str()) != 0 ||
                (iface->check_msg_config != nullptr && iface->check_msg_config(c) != 0)) {
                logger_cfgmgr.cfg_free(c);
                continue;
            }
            spec.configs[k] = c;
        }
        ctx->specs.push_back(std::move(spec));
    }
    // This counts selections with a valid name, even those without a single configuration;
    // plug-ins left without any are dealt with further down.
    if (ctx->specs.empty()) {
        logd_warn(logd_tag::none, "%s",
                  VT_("There are no valid message specifications. Fix your config and try again\n"));
        return VT_EINVAL;
    }
    // Must come before plug-ins are dropped: it sizes the `lacking` lists that the drop erases
    // from.
    report_entry_faults(ctx);
    // Options marked unique must differ between the message selections of a plug-in.
    for (size_t later = 1; later < ctx->specs.size(); later++)
        for (size_t earlier = 0; earlier < later; earlier++)
            for (size_t k = 0; k < ctx->plugins.size(); k++) {
                logger_config_t *a = ctx->specs[later].configs[k];
                logger_config_t *b = ctx->specs[earlier].configs[k];
                if (a == nullptr || b == nullptr)
                    continue;
                // Options are matched by position, which works because both configurations are
                // copies of the same plug-in's template.
                for (uint32_t o = 0; o < a->option_count && o < b->option_count; o++) {
                    if (a->options[o].unique != LOGGER_OPT_UNIQUE || !option_equal(a->options[o], b->options[o]))
                        continue;
                    logd_warn(logd_tag::warning,
                              VT_("plugin '%s': unique configuration option '%s' has duplicate values in '%s' and "
                                  "'%s'. Discarding configurations\n"),
                              ctx->plugin_names[k].c_str(), a->options[o].key != nullptr ? a->options[o].key : "",
                              ctx->specs[later].name.c_str(), ctx->specs[earlier].name.c_str());
                    logger_cfgmgr.cfg_free(a);
                    logger_cfgmgr.cfg_free(b);
                    // Both places are nulled so that later pairs pass over them and nothing frees
                    // them twice. The loop over options must then end, as `a` and `b` are gone.
                    ctx->specs[later].configs[k] = nullptr;
                    ctx->specs[earlier].configs[k] = nullptr;
                    break;
                }
            }
    // Plug-ins that need configurations and got none are dropped.
    for (size_t k = ctx->plugins.size(); k-- > 0;) {
        logger_plugin_interface_t *iface = ctx->plugins[k].iface;
        // A plug-in whose message template has no options needs no configuration and stays.
        if (iface->msg_config->option_count == 0)
            continue;
        bool any = false;
        for (const msg_spec &spec : ctx->specs)
            any = any || spec.configs[k] != nullptr;
        if (any)
            continue;
        logd_warn(logd_tag::warning, VT_("plugin '%s' has no valid active configurations and will be unloaded\n"),
                  ctx->plugin_names[k].c_str());
        unload(&ctx->plugins[k]);
        ctx->plugins.erase(ctx->plugins.begin() + static_cast<long>(k));
        ctx->plugin_names.erase(ctx->plugin_names.begin() + static_cast<long>(k));
        // Every configuration at `k` is null here, so erasing the places loses nothing that still
        // had to be freed.
        for (msg_spec &spec : ctx->specs) {
            spec.configs.erase(spec.configs.begin() + static_cast<long>(k));
            spec.lacking.erase(spec.lacking.begin() + static_cast<long>(k));
        }
    }
    if (ctx->plugins.empty()) {
        logd_warn(logd_tag::none, "%s",
                  VT_("None of the loaded plugins have any valid configurations. Fix your setup and try again\n"));
        return VT_EINVAL;
    }
    // Hand-over, kept in the context until it is installed.
    try {
        // Done after the drop, when the set of configurations is final. `index` is the place in
        // the plug-in's own list, not the selection's number: a plug-in configured in the first
        // and third selections gets 0 and 1. `slots` grows in step with `configs`. The selections
        // still own the configurations; the plug-in's list only points at them.
        for (size_t k = 0; k < ctx->plugins.size(); k++)
            for (msg_spec &spec : ctx->specs) {
                logger_config_t *c = spec.configs[k];
                if (c == nullptr)
                    continue;
                c->kind_mask = spec.kind_mask;
                c->source_mask = spec.source_mask;
                c->index = static_cast<uint32_t>(ctx->plugins[k].configs.size());
                ctx->plugins[k].configs.push_back(c);
                ctx->plugins[k].slots.push_back(0);
            }
    } catch (const std::bad_alloc &) {
        logd_warn(logd_tag::none, "%s", VT_("Failed to initialize: not enough free memory\n"));
        return VT_ENOMEM;
    }
    return VT_OK;
}

// Chooses the type for the daemon's own reports so that some plug-in writes them: LOG_MSG_INFO
// only when info is written and error is not, LOG_MSG_ERROR otherwise, even when neither is.
uint32_t logd_own_report_type(const logd_settings *ctx)
{
    auto writes = [ctx](uint32_t type) {
        for (const msg_spec &spec : ctx->specs)
            for (size_t k = 0; k < spec.configs.size(); k++) {
                const logger_config_t *c = spec.configs[k];
                // An entry marked as lacking a key writes nothing and does not count. The size is
                // checked first because `lacking` stays empty until report_entry_faults has run.
                // Both masks must hold all bits asked for, not just some.
                if (c != nullptr && !(k < spec.lacking.size() && spec.lacking[k]) &&
                    (LOG_SRC_VTLOGD & c->source_mask) == LOG_SRC_VTLOGD && (c->kind_mask & type) == type)
                    return true;
            }
        return false;
    };
    return writes(LOG_MSG_ERROR) || !writes(LOG_MSG_INFO) ? LOG_MSG_ERROR : LOG_MSG_INFO;
}

// Hands out pointers into the context's own vectors, so `configs` and `slots` must not grow or be
// freed while the plug-ins use them. Installing a new context before the old one is destroyed is
// what lets take_back_handover see which pointers were replaced.
void logd_install_settings(logd_settings *ctx)
{
    for (logd_plugin &p : ctx->plugins) {
        logger_plugin_interface_t *iface = p.iface;
        iface->global_config_loaded = p.global_loaded;
        for (size_t i = 0; i < p.extra_loaded.size(); i++)
            iface->extra_configs[i].loaded = p.extra_loaded[i];
        // The record's message fields are then left as they are; if they still point at an older
        // context's arrays, that context clears them when it unloads the plug-in.
        if (p.configs.empty())
            continue;
        iface->msg_configs = p.configs.data();
        iface->msg_config_slots = p.slots.data();
        iface->msg_config_count = static_cast<uint32_t>(p.configs.size());
        iface->populate_vars = plugin_populate_vars;
        iface->cfgmgr = &logger_cfgmgr;
        iface->lstmgr = &logger_lstmgr;
        iface->msgmgr = &__msgmgr;
    }
}

// The selections go first because they own the configurations; the plug-ins' `configs` lists keep
// their storage until after unload(), which needs its address to recognise what this context
// installed.
void logd_destroy_settings(logd_settings *ctx)
{
    pthread_mutex_lock(&ctx->mutex);
    for (msg_spec &spec : ctx->specs)
        free_spec_configs(spec);
    ctx->specs.clear();
    for (logd_plugin &p : ctx->plugins)
        unload(&p);
    ctx->plugins.clear();
    ctx->plugin_names.clear();
    ctx->receive_hooks.clear();
    ctx->base_path.clear();
    pthread_mutex_unlock(&ctx->mutex);
}

std::vector<vt_log::take> logd_takes(const logd_settings *ctx)
{
    std::vector<vt_log::take> takes;
    // One plug-in with a receive hook is enough to ask for everything: the single take has all
    // source and kind bits set, and the selections no longer matter.
    for (const logd_plugin &p : ctx->plugins)
        if (p.iface != nullptr && p.iface->receive_hook != nullptr)
            return {{0xFFFFFFFFu, 0xFFFFFFFFu}};
    // Gives one take per configuration without merging equal ones, so a selection used by two
    // plug-ins appears twice. With no configurations the list is empty.
    for (const msg_spec &spec : ctx->specs)
        for (const logger_config_t *c : spec.configs)
            if (c != nullptr)
                takes.push_back({c->source_mask, c->kind_mask});
    return takes;
}

// Writes the same list that logd_takes gives as text in the registry. The result of adding the
// parent key is not looked at; only the write of the value decides what is returned.
core_error_code logd_publish_takes(const logd_settings *ctx)
{
    std::string text = vt_log::takes_text(logd_takes(ctx));
    xreg_add_key("/temp/LoggerDaemon");
    return xreg_set_string(vt_log::kTakesKey, text.c_str()) == 0 ? VT_OK : VT_EUNKNOWN;
}
