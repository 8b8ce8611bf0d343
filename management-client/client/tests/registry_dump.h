// Reading the whole registry in tests: every key with its text, and what
// changed between two readings. Header-only; the test links the core library.
#pragma once

#include <vtux/xreg.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace registry_test {

using Keys = std::map<std::string, std::string>;
// The value Changes gives a key that is gone.
inline const std::string kRemoved = "(removed)";

// Every key of the registry with its text, and whether it has sub-keys.
inline std::map<std::string, std::pair<std::string, bool>> Walk()
{
    std::map<std::string, std::pair<std::string, bool>> keys;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string key = pending.back();
        pending.pop_back();
        bool children = false;
        xreg_enum_handle *h = XRegEnumOpen(LOCAL_MACHINE, key.empty() ? "/" : key.c_str());
        char name[1024];
        while (h != nullptr && XRegEnumRead(LOCAL_MACHINE, h, name, sizeof name) == 0) {
            pending.push_back(key + "/" + name);
            children = true;
        }
        if (h != nullptr)
            XRegEnumClose(LOCAL_MACHINE, h);
        char value[4096] = {};
        if (!key.empty() && XRegGetValue(LOCAL_MACHINE, key.c_str(), value, sizeof value) == 0)
            keys[key] = {value, children};
    }
    return keys;
}
// The keys with their texts; the keys made on the way to a deeper one
// (no text, only sub-keys) are left out.
inline Keys Dump()
{
    Keys keys;
    for (const auto &[key, entry] : Walk())
        if (!entry.first.empty() || !entry.second)
            keys[key] = entry.first;
    return keys;
}

// The keys that are new, changed (with their new texts) or gone (kRemoved).
inline Keys Changes(const Keys &before, const Keys &after)
{
    Keys changed;
    for (const auto &[key, value] : after) {
        auto old = before.find(key);
        if (old == before.end() || old->second != value)
            changed[key] = value;
    }
    for (const auto &[key, value] : before)
        if (after.count(key) == 0)
            changed[key] = kRemoved;
    return changed;
}

} // namespace registry_test
