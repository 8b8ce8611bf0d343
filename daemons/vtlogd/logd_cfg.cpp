// Plug-in configurations: cloning the plug-ins' templates, loading them from
// the registry and converting the value texts; and the name/value lists.
#include "daemons/vtlogd/logd.h"

#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"
#include "core/settings/entry_needs.h"

#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <strings.h>

#include <cctype>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Gives each plug-in its own configurations: a template is cloned deeply, then filled option by
// option from registry values under one key, each text converted by its option's type. Name/value
// lists are built here too, and serve both as option values and as a service of their own. The
// functions stay local to the file and are reached through the two manager tables at its end. A
// configuration's mutex covers the moments when a template or list object is swapped or freed, so
// a clone must exist, with its mutex initialised, before it is loaded or cleared.
char *dup_or_null(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

// Groups of digits each followed by a unit letter; digits after the last
// letter are ignored.
struct unit {
    // Written in lower case, since parse_units lowers the character of the text before comparing.
    char letter;
    int64_t factor;
    int64_t bound; // largest count, 0 for any
};

// Adds up the groups from left to right, in whatever order the units come, and a unit may repeat.
// An empty text gives 0, a letter without digits counts 0 of its unit, and `result` is written
// only on success.
bool parse_units(const char *text, size_t max_digits, const unit *units, size_t unit_count, int64_t *result)
{
    int64_t total = 0;
    const char *p = text;
    while (*p != '\0') {
        size_t digits = 0;
        int64_t count = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            // Limits the digits of one group, leading zeros included, so that `count` cannot
            // overflow: the callers pass 4 and 14, and 14 digits stay far below INT64_MAX.
            if (++digits > max_digits)
                return false;
            count = count * 10 + (*p - '0');
            p++;
        }
        // The text ended inside a group without a letter, so that group is not added: "5m30" as an
        // interval gives 300.
        if (*p == '\0')
            break;
        const unit *u = nullptr;
        for (size_t i = 0; i < unit_count; i++)
            if (tolower(static_cast<unsigned char>(*p)) == units[i].letter)
                u = &units[i];
        // A bound makes larger amounts use the next unit: as an interval "90m" is refused because
        // minutes stop at 59, while "1h30m" gives 3600 + 1800 = 5400.
        if (u == nullptr || (u->bound != 0 && count > u->bound))
            return false;
        // Divides the room that is left instead of multiplying first, since a signed overflow
        // would be undefined behaviour. It matters for sizes: 8589934592g would be 2^63, one more
        // than INT64_MAX.
        if (count > (INT64_MAX - total) / u->factor)
            return false;
        total += count * u->factor;
        p++;
    }
    *result = total;
    return true;
}

void free_list(logger_list_t *list);

// Empties the list but keeps the record itself, which can be filled again: with null arrays and a
// zero count, add_pair's realloc starts afresh.
void clear_list(logger_list_t *list)
{
    if (list == nullptr)
        return;
    for (uint32_t i = 0; i < list->count; i++) {
        free(list->names[i]);
        free(list->values[i]);
    }
    free(list->names);
    free(list->values);
    list->names = nullptr;
    list->values = nullptr;
    list->count = 0;
}

// The zeroed record is already a valid empty list; the caller owns it and releases it with
// free_list. Null when memory runs out.
logger_list_t *new_list()
{
    return static_cast<logger_list_t *>(calloc(1, sizeof(logger_list_t)));
}

void free_list(logger_list_t *list)
{
    clear_list(list);
    free(list);
}

// Appends copies of both texts, with null stored as "", and does not look for a name already
// present. Returns 0, or -1 when memory runs out; the list then still holds the pairs it had.
int add_pair(logger_list_t *list, const char *name, const char *value)
{
    auto **names = static_cast<char **>(realloc(list->names, sizeof(char *) * (list->count + 1)));
    if (names == nullptr)
        return -1;
    // Stored at once, because realloc may have moved the array: if the next allocation fails, the
    // list must not keep the old pointer. The extra slot is harmless, as `count` has not grown.
    list->names = names;
    auto **values = static_cast<char **>(realloc(list->values, sizeof(char *) * (list->count + 1)));
    if (values == nullptr)
        return -1;
    list->values = values;
    char *n = strdup(name != nullptr ? name : "");
    char *v = strdup(value != nullptr ? value : "");
    if (n == nullptr || v == nullptr) {
        free(n);
        free(v);
        return -1;
    }
    list->names[list->count] = n;
    list->values[list->count] = v;
    list->count++;
    return 0;
}

// A null list gives an empty copy, so null as a result means only that memory ran out;
// clone_config relies on that to tell a failure.
logger_list_t *copy_list(const logger_list_t *list)
{
    logger_list_t *copy = new_list();
    if (copy == nullptr)
        return nullptr;
    for (uint32_t i = 0; list != nullptr && i < list->count; i++)
        if (add_pair(copy, list->names[i], list->values[i]) != 0) {
            free_list(copy);
            return nullptr;
        }
    return copy;
}

std::string key_of(const char *base, const char *name)
{
    return std::string(base != nullptr ? base : "") + "/" + (name != nullptr ? name : "");
}

// Appends a pair for each name enumerated under `key`. On -1 the pairs read before the failure
// stay in the list, so load_config reads into a new list and discards it on failure.
int load_list(logger_list_t *list, const char *key)
{
    vt::xreg_enum_ptr handle(XRegEnumOpen(LOCAL_MACHINE, key));
    if (!handle)
        return -1;
    char name[100];
    int rc = 0;
    while (XRegEnumRead(LOCAL_MACHINE, handle.get(), name, sizeof name) == 0) {
        char *value = nullptr;
        if (XRegGetValue2(LOCAL_MACHINE, key_of(key, name).c_str(), &value, nullptr) != 0) {
            rc = -1;
            break;
        }
        int added = add_pair(list, name, value);
        free(value);
        if (added != 0) {
            rc = -1;
            break;
        }
    }
    return rc;
}

// Replaces the content of `out` with one pair per entry of `names`, in that order, taking
// `default_text` where the registry gives no value. `names` must be a different list from `out`,
// which is cleared before `names` is read.
int load_values(const logger_list_t *names, logger_list_t *out, const char *key, const char *default_text)
{
    clear_list(out);
    for (uint32_t i = 0; names != nullptr && i < names->count; i++) {
        char *value = nullptr;
        int got = XRegGetValue2(LOCAL_MACHINE, key_of(key, names->names[i]).c_str(), &value, nullptr);
        int added = add_pair(out, names->names[i], got == 0 ? value : default_text);
        free(value);
        if (added != 0)
            return -1;
    }
    return 0;
}

// The result follows `names` in order and length: names found only in `values` are dropped, and of
// duplicates in `values` the first wins. With names a, b and values b=2, c=3 it holds a=default,
// b=2.
logger_list_t *merge_lists(const logger_list_t *names, const logger_list_t *values, const char *default_text)
{
    logger_list_t *out = new_list();
    if (out == nullptr)
        return nullptr;
    for (uint32_t i = 0; names != nullptr && i < names->count; i++) {
        const char *value = default_text;
        for (uint32_t j = 0; values != nullptr && j < values->count; j++)
            if (strcmp(values->names[j], names->names[i]) == 0) {
                value = values->values[j];
                break;
            }
        if (add_pair(out, names->names[i], value) != 0) {
            free_list(out);
            return nullptr;
        }
    }
    return out;
}

uint32_t count_list(const logger_list_t *list)
{
    return list != nullptr ? list->count : 0;
}

// Releases the key and the options but leaves the mutex usable; free_config is what destroys it.
// Descriptions are not freed, because clone_config shares those pointers with the template.
void clear_config(logger_config_t *config)
{
    if (config == nullptr)
        return;
    for (uint32_t i = 0; i < config->option_count; i++) {
        logger_config_option_t &o = config->options[i];
        free(o.key);
        // Only a string option owns its text. For the other types clone_config copied the
        // template's pointer, so freeing it here would break the template.
        if (o.type == LOGGER_OPT_STRING)
            free(o.text);
        if (o.type == LOGGER_OPT_TEMPLATE || o.type == LOGGER_OPT_LIST) {
            pthread_mutex_lock(&config->mutex);
            if (o.type == LOGGER_OPT_TEMPLATE)
                logd_template_free(static_cast<logger_template_t *>(o.object));
            else
                free_list(static_cast<logger_list_t *>(o.object));
            o.object = nullptr;
            pthread_mutex_unlock(&config->mutex);
        }
    }
    free(config->options);
    config->options = nullptr;
    config->option_count = 0;
    free(config->key);
    config->key = nullptr;
}

void free_config(logger_config_t *config)
{
    if (config == nullptr)
        return;
    clear_config(config);
    pthread_mutex_destroy(&config->mutex);
    free(config);
}

logger_config_t *clone_config(const logger_config_t *tmpl)
{
    if (tmpl == nullptr)
        return nullptr;
    auto *c = static_cast<logger_config_t *>(calloc(1, sizeof(logger_config_t)));
    if (c == nullptr)
        return nullptr;
    // Comes before the first failure path, since free_config destroys the mutex.
    pthread_mutex_init(&c->mutex, nullptr);
    if (tmpl->key != nullptr && (c->key = strdup(tmpl->key)) == nullptr) {
        free_config(c);
        return nullptr;
    }
    if (tmpl->option_count > 0) {
        c->options = static_cast<logger_config_option_t *>(calloc(tmpl->option_count, sizeof(logger_config_option_t)));
        if (c->options == nullptr) {
            free_config(c);
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < tmpl->option_count; i++) {
        const logger_config_option_t &from = tmpl->options[i];
        logger_config_option_t &to = c->options[i];
        to.description = from.description;
        to.unique = from.unique;
        to.type = from.type;
        to.required = from.required;
        to.number = from.number;
        to.real = from.real;
        to.text = from.text;
        // Raised one option at a time, so that free_config visits exactly the options begun. If
        // option 2 of 5 fails, the count is 3 and the untouched ones are left out.
        c->option_count = i + 1; // what is filled so far is released on failure
        to.key = dup_or_null(from.key);
        bool ok = from.key == nullptr || to.key != nullptr;
        if (from.type == LOGGER_OPT_STRING) {
            to.text = dup_or_null(from.text);
            ok = ok && (from.text == nullptr || to.text != nullptr);
        } else if (from.type == LOGGER_OPT_TEMPLATE) {
            auto *t = static_cast<const logger_template_t *>(from.object);
            // A compiled template is cloned by compiling its source text again; without one, the
            // option's default text is compiled, and with neither the object stays null, which is
            // no failure.
            const char *text = t != nullptr ? t->text : from.text;
            to.object = nullptr;
            if (text != nullptr) {
                to.object = logd_template_compile(text);
                ok = ok && to.object != nullptr;
            }
        } else if (from.type == LOGGER_OPT_LIST) {
            to.object = copy_list(static_cast<const logger_list_t *>(from.object));
            ok = ok && to.object != nullptr;
        } else {
            to.object = from.object;
        }
        if (!ok) {
            free_config(c);
            return nullptr;
        }
    }
    return c;
}

// Returns 0 or an error code as an int. It stops at the first option that fails, and those before
// it keep their new values, so a configuration that failed to load may be partly changed.
int load_config(logger_config_t *config, const char *key)
{
    char *key_copy = strdup(key != nullptr ? key : "");
    if (key_copy == nullptr)
        return static_cast<int>(VT_ENOMEM);
    free(config->key);
    config->key = key_copy;
    for (uint32_t i = 0; i < config->option_count; i++) {
        logger_config_option_t &o = config->options[i];
        std::string path = key_of(key, o.key);
        char *value = nullptr;
        int rc = XRegGetValue2(LOCAL_MACHINE, path.c_str(), &value, nullptr);
        if (rc == XREG_ENOKEY) {
            // An optional key that is absent keeps the value cloned from the plug-in's template.
            if (!o.required)
                continue;
            // The entry's report ("... writes nothing: it lacks ...") tells
            // of the keys an entry needs; one line for one missing key.
            if (!vt::missing_key_told(key != nullptr ? key : "", o.key != nullptr ? o.key : ""))
                logd_warn(logd_tag::warning, VT_("missing required configuration directive '%s' in '%s'\n"),
                          o.key != nullptr ? o.key : "", key != nullptr ? key : "");
            return static_cast<int>(VT_EUNKNOWN);
        }
        if (rc != 0)
            return static_cast<int>(VT_EUNKNOWN);
        // Frees the registry's text on every way out of the switch, the error returns included.
        vt::malloc_ptr<char> holder(value);
        int64_t number = 0;
        switch (o.type) {
        case LOGGER_OPT_INT:
            o.number = strtoll(value, nullptr, 10);
            break;
        case LOGGER_OPT_REAL:
            o.real = strtold(value, nullptr);
            break;
        case LOGGER_OPT_STRING:
            free(o.text);
            // The option takes the text over from the holder; clear_config or the next load frees
            // it.
            o.text = holder.release();
            break;
        case LOGGER_OPT_INTERVAL:
        case LOGGER_OPT_SIZE:
        case LOGGER_OPT_BOOL: {
            bool ok = o.type == LOGGER_OPT_INTERVAL ? logd_parse_interval(value, &number)
                      : o.type == LOGGER_OPT_SIZE   ? logd_parse_size(value, &number)
                                                    : logd_parse_bool(value, &number);
            if (!ok)
                return static_cast<int>(VT_EINVAL);
            o.number = number;
            break;
        }
        case LOGGER_OPT_TEMPLATE: {
            logger_template_t *fresh = logd_template_compile(value);
            auto *old = static_cast<logger_template_t *>(o.object);
            if (fresh == nullptr) {
                // Text that does not parse: the previous template stays, if it compiles.
                if (old == nullptr || old->text == nullptr)
                    return static_cast<int>(VT_EFAULT);
                // Compiled from the old text while the old template still exists, so that the swap
                // below is the same for new and kept text.
                fresh = logd_template_compile(old->text);
                if (fresh == nullptr)
                    return static_cast<int>(VT_EFAULT);
            }
            // Compiling is done before the lock is taken, so the mutex is held only for freeing
            // and swapping.
            pthread_mutex_lock(&config->mutex);
            logd_template_free(old);
            o.object = fresh;
            pthread_mutex_unlock(&config->mutex);
            break;
        }
        case LOGGER_OPT_LIST: {
            logger_list_t *list = new_list();
            if (list == nullptr || load_list(list, path.c_str()) != 0) {
                free_list(list);
                return static_cast<int>(VT_EFAULT);
            }
            pthread_mutex_lock(&config->mutex);
            free_list(static_cast<logger_list_t *>(o.object));
            o.object = list;
            pthread_mutex_unlock(&config->mutex);
            break;
        }
        default:
            return static_cast<int>(VT_EINVAL);
        }
    }
    return 0;
}

void touch_lists(logger_config_t *config)
{
    uint32_t pairs = 0;
    for (uint32_t i = 0; config != nullptr && i < config->option_count; i++)
        if (config->options[i].type == LOGGER_OPT_LIST)
            pairs += count_list(static_cast<logger_list_t *>(config->options[i].object));
    (void)pairs;
}

} // namespace

bool logd_parse_interval(const char *text, int64_t *seconds)
{
    // Bounds keep each unit below the next, except weeks, which only the four-digit limit holds.
    // "1d12h" gives 86400 + 43200 = 129600 seconds.
    static const unit units[] = {{'w', 604800, 0}, {'d', 86400, 6}, {'h', 3600, 23}, {'m', 60, 59}, {'s', 1, 59}};
    return parse_units(text, 4, units, 5, seconds);
}

bool logd_parse_size(const char *text, int64_t *bytes)
{
    // "1m512k" gives 1048576 + 524288 = 1572864 bytes. Megabytes may go past 1023, up to 1048575.
    static const unit units[] = {
        {'b', 1, 1023}, {'k', 1024, 1023}, {'m', 1048576, 1048575}, {'g', 1073741824, 0}};
    return parse_units(text, 14, units, 4, bytes);
}

bool logd_parse_bool(const char *text, int64_t *value)
{
    // The order carries the meaning: false words stand at even places and true words at odd ones,
    // so "yes" at place 5 gives 1. New words must be added in such pairs.
    static const char *const names[] = {"0", "1", "n", "y", "no", "yes", "false", "true"};
    for (int i = 0; i < 8; i++)
        if (strcasecmp(text, names[i]) == 0) {
            *value = i % 2;
            return true;
        }
    return false;
}

// `text` must not be null. The source text is kept beside the compiled form because clone_config
// and load_config compile from it again.
logger_template_t *logd_template_compile(const char *text)
{
    auto *t = static_cast<logger_template_t *>(calloc(1, sizeof(logger_template_t)));
    if (t == nullptr)
        return nullptr;
    t->text = strdup(text);
    if (t->text == nullptr || pctx_create(&t->compiled, 1, 0, "") != 0 ||
        pctx_assign_template(t->compiled, t->text) != 0) {
        logd_template_free(t);
        return nullptr;
    }
    return t;
}

void logd_template_free(logger_template_t *t)
{
    if (t == nullptr)
        return;
    pctx_destroy(&t->compiled);
    free(t->text);
    free(t);
}

extern "C" {

// The entries are matched by position, so their order must follow the members of the table's type.
// The earlier extern declaration in the header gives these const objects external linkage.
const logger_cfgmgr_t logger_cfgmgr = {clone_config, clear_config, free_config, load_config, touch_lists};
const logger_lstmgr_t logger_lstmgr = {new_list,  copy_list,   free_list,    clear_list, add_pair,
                                       load_list, load_values, merge_lists, count_list};
// Static storage with a statically initialised mutex: it must not be passed to free_config, which
// would call free on it.
logger_config_t empty_config = {nullptr, 0, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

} // extern "C"
