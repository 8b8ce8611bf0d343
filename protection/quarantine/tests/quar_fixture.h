// A temporary installation with quarantines configured in its settings
// file, the registry client answering from that file, and the quarantine
// module initialised.
#pragma once

#include <vtux/quarantine.h>

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <functional>
#include <string>
#include <vector>

namespace quar_test {

struct QdirConf {
    std::string name;
    std::string max_size;    // "" leaves the value out
    std::string max_entries;
    std::string ttl;
};

// Settings text with the base path and the given quarantines.
std::string settings_text(const std::string &base, const std::vector<QdirConf> &dirs);

class QuarEnv {
public:
    explicit QuarEnv(const std::vector<QdirConf> &dirs = {{"deferred", "", "", ""}}, bool init = true);
    ~QuarEnv();

    vt_test::TempInstall inst;
    std::string base;
    // A file below the installation with the given content; returns its path.
    std::string file(const std::string &relative, const std::string &content) const;
    libquar2_qdir *open(const char *name = "deferred", uint32_t flags = VTQ_CREATE);
    // Closes what open() opened, uninitialises and initialises again,
    // first writing new settings when `dirs` is given.
    void reinit(const std::vector<QdirConf> *dirs = nullptr);
    void close_all();

private:
    std::vector<libquar2_qdir *> opened_;
    bool inited_ = false;
};

using vt_test::in_child;

// Gives SMTP sessions another deadline per mail for the life of the object.
class SmtpMailSeconds {
public:
    explicit SmtpMailSeconds(int seconds);
    ~SmtpMailSeconds();
    SmtpMailSeconds(const SmtpMailSeconds &) = delete;
    SmtpMailSeconds &operator=(const SmtpMailSeconds &) = delete;

private:
    int saved_;
};

// Every item of a quarantine: unique id -> metadata text of `id`.
struct Item {
    uint32_t sid;
    uint64_t uuid;
    std::string ofname;
    std::string subject;
};
std::vector<Item> list_items(libquar2_qdir *q);

std::string read_file(const std::string &path);
std::string index_bytes(libquar2_qdir *q);

} // namespace quar_test
