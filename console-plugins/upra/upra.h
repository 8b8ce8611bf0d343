// The upra console plug-in: the settings of the update daemon vtuprad and
// the process-wide proxy. The plug-in keeps one picture of those settings,
// the update settings model, loaded from the registry when it starts and
// again after every successful change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct upra_location {
    std::string name;
    std::string path;
    int32_t allow_insecure = 0;
};

struct upra_server {
    std::string name;
    std::string host; // host name with an optional ":port"
    int32_t override_enabled = 0;
    std::string override_host;
    std::string override_user;
    std::string override_password; // the stored (encoded) form
    std::string override_domain;
};

struct upra_config {
    int32_t proxy_enabled = 0;
    std::string proxy_host;
    std::string proxy_user;
    std::string proxy_password; // the stored (encoded) form
    std::string proxy_domain;
    std::string log_level;
    int32_t check_interval = 0; // seconds
    uint32_t last_check = 0;    // seconds since 1970-01-01 UTC; 0 unknown
    uint32_t last_update = 0;
    std::vector<upra_location> locations; // in the registry's order
    std::vector<upra_server> servers;
    std::string user_agent;
};

// Blocks of config_dump, printed in the order user agent, proxy, update
// settings, locations, servers.
enum : int {
    UPRA_DUMP_PROXY = 0x01,
    UPRA_DUMP_UPDATE = 0x02,
    UPRA_DUMP_SERVERS = 0x04,
    UPRA_DUMP_LOCATIONS = 0x08,
    UPRA_DUMP_USER_AGENT = 0x10,
    UPRA_DUMP_ALL = -1,
};

// Loads the model from the registry; null after "Error: " and the
// registry's text when the locations or servers cannot be enumerated.
// Absent single values take the defaults the update daemon takes.
std::unique_ptr<upra_config> config_load();
// Prints the selected blocks, each after a separator line, and a final
// separator line.
void config_dump(const upra_config &model, int flags);
// The first entry of that name (compared with letter case), else null.
upra_server *config_srv(upra_config &model, const char *name);
upra_location *config_loc(upra_config &model, const char *name);
// The same ignoring letter case, as the registry compares key names: a new
// entry of such a name would overwrite the one found.
upra_server *config_srv_any_case(upra_config &model, const char *name);
upra_location *config_loc_any_case(upra_config &model, const char *name);
