// A loaded logger configuration's options, read by their position in the
// plug-in's option table. An option the configuration lacks reads as
// absent: null, or the number 0.
#pragma once

#include "core/settings/entry_keys.h"

#include <vtux/logger_plugin.h>

#include <cstdint>
#include <span>

namespace logger_options {

// The key of the option at `index` of a plug-in's option table, taken from
// the plug-in's table of keys in core/settings/entry_keys.h, as the option
// tables hold keys: the daemon copies a template's key and never writes it.
constexpr char *key(std::span<const vt::shaped_key> keys, size_t index)
{
    return const_cast<char *>(keys[index].path);
}

// The "required" word of the option at `index`: 1 when its entry needs
// the key to work (core/settings/entry_keys.h), so that a configuration
// without it does not load.
constexpr int required(std::span<const vt::shaped_key> keys, size_t index)
{
    return keys[index].need != vt::key_need::none ? 1 : 0;
}

// The option at `index`, or null.
inline const logger_config_option_t *at(const logger_config_t *config, int index)
{
    return config != nullptr && index >= 0 && static_cast<uint32_t>(index) < config->option_count
               ? &config->options[index]
               : nullptr;
}

// A STRING option's text, or null.
inline const char *text(const logger_config_t *config, int index)
{
    const logger_config_option_t *o = at(config, index);
    return o != nullptr ? o->text : nullptr;
}

// An INT, INTERVAL, SIZE or BOOL option's number, or 0.
inline int64_t number(const logger_config_t *config, int index)
{
    const logger_config_option_t *o = at(config, index);
    return o != nullptr ? o->number : 0;
}

// A LIST option's list, or null.
inline const logger_list_t *list(const logger_config_t *config, int index)
{
    const logger_config_option_t *o = at(config, index);
    return o != nullptr ? static_cast<const logger_list_t *>(o->object) : nullptr;
}

} // namespace logger_options
