// The version record of one file: its version section, its VTUX_VERSION and
// the load-time step that deciphers the one into the other and binds the
// file's message catalogue. Every deliverable links its own copy of this
// code (the core library inside itself, programs and plug-ins through a
// small object library), so each file reads its own section.
#include <vtux/gettext.h>
#include <vtux/util.h>
#include <vtux/version.h>

#include "core/text/install_path.h"
#include "core/version/section_format.h"
#ifdef VT_BUILDING_LIBVTUX
#include "core/version/core_record.h"
#endif

#include <libintl.h>
#include <pthread.h>

#include <clocale>
#include <string>

// The section is defined in assembly so that the compiler sees no contents
// it could fold; the build writes the real bytes into the linked file.
asm(".pushsection vantrel.ver,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl vt_version_section\n"
    ".hidden vt_version_section\n"
    ".type vt_version_section, @object\n"
    ".size vt_version_section, 4128\n"
    "vt_version_section:\n"
    ".zero 4128\n"
    ".popsection\n");

extern "C" __attribute__((visibility("hidden"))) const unsigned char vt_version_section[4128];

version_area VTUX_VERSION;

namespace {

pthread_once_t load_once = PTHREAD_ONCE_INIT;
vt_gettext_func hook_before = nullptr;

void load_section()
{
    vt::version_section::open(vt_version_section, sizeof vt_version_section, &VTUX_VERSION);
}

std::string catalogue_directory()
{
    std::string dir = vt::version_section::locale_dir(&VTUX_VERSION);
    if (dir.empty())
        dir = vt::version_section::kDefaultLocaleDir;
    if (dir[0] == '/')
        return dir;
    return vt::install_path() + "/" + dir;
}

} // namespace

extern "C" {

void prodinfo_load(void)
{
    pthread_once(&load_once, load_section);
}

const char *prodinfo_gettext(const char *text)
{
    return dcgettext(VTUX_VERSION.info.textdomain, text, LC_MESSAGES);
}

__attribute__((constructor)) void prodinfo_bind_textdomain(void)
{
    prodinfo_load();
    if (VTUX_VERSION.info.textdomain[0] == '\0')
        return;
    bindtextdomain(VTUX_VERSION.info.textdomain, catalogue_directory().c_str());
    hook_before = __vt_gettext_func_ptr;
    __vt_gettext_func_ptr = prodinfo_gettext;
}

// A plug-in that is unloaded must not leave the hook pointing into it.
__attribute__((destructor)) static void prodinfo_unbind_textdomain(void)
{
    if (hook_before != nullptr && __vt_gettext_func_ptr == prodinfo_gettext)
        __vt_gettext_func_ptr = hook_before;
}

} // extern "C"

#ifdef VT_BUILDING_LIBVTUX
namespace vt {

const version_info *core_version_info()
{
    prodinfo_load();
    return &VTUX_VERSION.info;
}

} // namespace vt
#endif
