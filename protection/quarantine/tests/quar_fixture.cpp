/*
 * Sets up a temporary install with its own quarantine settings and starts the registry and
 * quarantine libraries on it, so that tests can open, fill and inspect real quarantine
 * directories. Settings text is written into the install before the libraries start, and handles
 * opened through the environment are remembered so that a restart or the destructor can close them
 * first. The reading helpers give two views of the result: the items the library lists, and the
 * raw bytes of the index file.
 */
#include "protection/quarantine/tests/quar_fixture.h"

#include "protection/quarantine/quar_internal.h"

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quar_test {

SmtpMailSeconds::SmtpMailSeconds(int seconds) : saved_(lq_smtp_mail_seconds)
{
    lq_smtp_mail_seconds = seconds;
}

SmtpMailSeconds::~SmtpMailSeconds()
{
    lq_smtp_mail_seconds = saved_;
}

// An empty limit writes no key at all: {"deferred", "", "2", ""} yields MaxEntries "2" for
// deferred and neither MaxSize nor TTL. The store is saved to a scratch file and read back, as the
// caller needs the text.
std::string settings_text(const std::string &base, const std::vector<QdirConf> &dirs)
{
    xs_store *s = xs_alloc();
    xs_set_string(s, "/VTUX/Quarantine/BasePath", base.c_str());
    xs_set_string(s, "/VTUX/Quarantine/Directories", "");
    for (const QdirConf &d : dirs) {
        std::string key = "/VTUX/Quarantine/Directories/" + d.name;
        xs_set_string(s, key.c_str(), "");
        if (!d.max_size.empty())
            xs_set_string(s, (key + "/MaxSize").c_str(), d.max_size.c_str());
        if (!d.max_entries.empty())
            xs_set_string(s, (key + "/MaxEntries").c_str(), d.max_entries.c_str());
        if (!d.ttl.empty())
            xs_set_string(s, (key + "/TTL").c_str(), d.ttl.c_str());
    }
    char tmpl[] = "/tmp/vt-quar-settings-XXXXXX";
    int fd = mkstemp(tmpl);
    // Only the unique name is needed, since the save below takes a path.
    close(fd);
    xs_save_to_file(s, tmpl);
    xs_free(s);
    std::string text = vt_test::TempInstall::read_file(tmpl);
    unlink(tmpl);
    return text;
}

QuarEnv::QuarEnv(const std::vector<QdirConf> &dirs, bool init)
{
    base = inst.path("var/quarantine");
    // The product user and group are those of the installed library.
    inst.write_file("var/lib/libvtux.so", "");
    inst.write_file("etc/vtsettings.xml", settings_text(base, dirs));
    if (init) {
        xreg_settings fallback{1};
        EXPECT_EQ(0, libxreg_init_ex(&fallback));
        EXPECT_EQ(VT_OK, libquar2_init());
        inited_ = true;
    }
}

void QuarEnv::close_all()
{
    for (libquar2_qdir *q : opened_)
        libquar2_close_quarantine(q);
    // Forgetting the handles keeps a later restart or the destructor from closing them twice.
    opened_.clear();
}

// Every handle obtained from open() is dead afterwards and must be opened again. Null dirs keeps
// the settings file as it is; new ones are written while both libraries are down, so the restart
// reads them.
void QuarEnv::reinit(const std::vector<QdirConf> *dirs)
{
    close_all();
    libquar2_uninit();
    libxreg_uninit();
    if (dirs != nullptr)
        inst.write_file("etc/vtsettings.xml", settings_text(base, *dirs));
    xreg_settings fallback{1};
    EXPECT_EQ(0, libxreg_init_ex(&fallback));
    EXPECT_EQ(VT_OK, libquar2_init());
}

QuarEnv::~QuarEnv()
{
    close_all();
    if (inited_) {
        libquar2_uninit();
        libxreg_uninit();
    }
}

std::string QuarEnv::file(const std::string &relative, const std::string &content) const
{
    inst.write_file(relative, content);
    return inst.path(relative);
}

libquar2_qdir *QuarEnv::open(const char *name, uint32_t flags)
{
    libquar2_qdir *q = nullptr;
    EXPECT_EQ(VT_OK, libquar2_open_quarantine(name, flags, &q));
    // A failed open is reported above and returns null, which must not reach the close loop.
    if (q != nullptr)
        opened_.push_back(q);
    return q;
}

namespace {
// Target of the list callback, which captures nothing and so cannot reach the caller's local
// vector. Set only during a listing, so listings must not nest or run in parallel.
std::vector<Item> *g_items;
}

std::vector<Item> list_items(libquar2_qdir *q)
{
    std::vector<Item> items;
    g_items = &items;
    EXPECT_EQ(VT_OK, libquar2_list(q, [](lq_item_info *info) {
                  // A parameter the item lacks leaves its field empty.
                  Item it{info->sid, info->uuid, "", ""};
                  if (lq_param *p = lq_filedata_get_param(info->metadata, QPN_SZ_OFNAME))
                      it.ofname = p->value.text;
                  if (lq_param *p = lq_filedata_get_param(info->metadata, QPN_SZ_SUBJECT))
                      it.subject = p->value.text;
                  g_items->push_back(it);
              }));
    g_items = nullptr;
    return items;
}

std::string read_file(const std::string &path)
{
    return vt_test::TempInstall::read_file(path);
}

std::string index_bytes(libquar2_qdir *q)
{
    return read_file(std::string(q->path) + "/.vtquaridx");
}

} // namespace quar_test
