// The reports of vtuprad after an installation. A "product_update" file
// announces a version, which is compared with the installed one from the
// product's information file below "var/"; a newer one is reported to the
// logger daemon (NEWVERSION). Both files come from outside: a malformed
// line, a name that is not a bare file name or a number that is not a
// number produce no report. Each installed patch package is reported with
// its number, priority and texts (NEWPATCH) as the patch manager reads it,
// which checks the package's signature first.
#include "daemons/vtuprad/uprad.h"
#include "core/base/ownership.h"
#include "core/text/install_path.h"
#include "core/text/safe_path.h"
#include "core/text/parse_number.h"
#include "core/log/log_request_owner.h"

#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/util.h>
#include <vtux/vtpatch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

vt::unique_file open_text(const std::string &path)
{
    return vt::unique_file(fopen(path.c_str(), "r"));
}

// Reads one line without its line end; false at the end of the file.
// *fits is false for a line of more than `limit` characters, whose rest is
// read and dropped.
bool read_line(FILE *f, size_t limit, std::string *line, bool *fits)
{
    line->clear();
    *fits = true;
    char chunk[1024];
    bool any = false;
    while (fgets(chunk, sizeof chunk, f) != nullptr) {
        any = true;
        size_t n = strlen(chunk);
        bool end = n > 0 && chunk[n - 1] == '\n';
        if (line->size() + n <= limit + 2)
            line->append(chunk, n);
        else
            *fits = false;
        if (end)
            break;
    }
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    if (line->size() > limit)
        *fits = false;
    return any;
}

// A whole decimal number, or -1 for anything else (empty, signs, letters,
// too large).
long decimal(const std::string &text)
{
    long value = -1;
    static constexpr vt::number_form kNineDigits{.max_digits = 9};
    return vt::parse_number(text, 0L, 999999999L, &value, kNineDigits) ? value : -1;
}

// The three numbers of "A.B.C"; -1 for a part that is missing or no number.
void split_version(const std::string &line, long out[3])
{
    size_t first = line.find('.');
    size_t second = first == std::string::npos ? std::string::npos : line.find('.', first + 1);
    out[0] = decimal(line.substr(0, first));
    out[1] = first == std::string::npos ? -1 : decimal(line.substr(first + 1, second - first - 1));
    out[2] = second == std::string::npos ? -1 : decimal(line.substr(second + 1));
}

const char *product_name(const std::string &info_file)
{
    if (info_file == "mail.inf")
        return "Vantrel Mailvane";
    if (info_file == "samba.inf")
        return "Vantrel Filevane";
    if (info_file == "proxy.inf")
        return "Vantrel Webvane";
    return VT_("Unknown");
}

} // namespace

bool uprad_parse_product_update(FILE *f, uprad_product_update *out)
{
    bool fit1 = false, fit2 = false, fit3 = false;
    return read_line(f, 127, &out->version, &fit1) && read_line(f, 127, &out->info_file, &fit2) &&
           read_line(f, 1023, &out->url, &fit3) && fit1 && fit2 && fit3 &&
           vt::safe_path_component(out->info_file, vt::kPlainName); // named by the update: a bare name
}

void uprad_parse_product_info(FILE *f, long installed[3])
{
    const char *keys[3] = {"VERS", "SUBVERS", "RELEASE"};
    for (int i = 0; i < 3; i++)
        installed[i] = -1;
    std::string line;
    bool fits = false;
    while (read_line(f, 1023, &line, &fits)) {
        size_t eq = line.find('=');
        if (!fits || eq == std::string::npos || eq >= 20)
            continue;
        std::string key = line.substr(0, eq);
        for (int i = 0; i < 3; i++)
            if (key == keys[i])
                installed[i] = decimal(line.substr(eq + 1));
    }
}

bool uprad_read_new_version(const std::string &product_update, const std::string &install_dir, uprad_new_version *out)
{
    uprad_product_update lines;
    {
        vt::unique_file f = open_text(product_update);
        if (f == nullptr || !uprad_parse_product_update(f.get(), &lines))
            return false;
    }
    long announced[3];
    split_version(lines.version, announced);
    long installed[3];
    {
        vt::unique_file info = open_text(install_dir + "/var/" + lines.info_file);
        if (info == nullptr)
            return false;
        uprad_parse_product_info(info.get(), installed);
    }
    for (int i = 0; i < 3; i++)
        if (announced[i] < 0 || installed[i] < 0)
            return false;
    bool newer = announced[0] > installed[0] || (announced[0] == installed[0] && announced[1] > installed[1]) ||
                 (announced[0] == installed[0] && announced[1] == installed[1] && announced[2] > installed[2]);
    if (!newer)
        return false;
    out->version = lines.version;
    out->url = lines.url;
    out->product = product_name(lines.info_file);
    return true;
}

void uprad_report_new_version()
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(uprad_state.mutex);
        if (!uprad_state.product_update_noted)
            return;
        path = uprad_state.product_update;
        uprad_state.product_update_noted = false;
    }
    uprad_new_version report;
    if (!uprad_read_new_version(path, vt::install_path().c_str(), &report))
        return;
    vt::log_request_ptr request(liblog_request_create(LOG_MSG_NEWVERSION));
    if (!request)
        return;
    if (liblog_request_set_param(request.get(), LOG_P_NEW_VERSION, report.version.c_str(), nullptr) == VT_OK &&
        liblog_request_set_param(request.get(), LOG_P_URL, report.url.c_str(), nullptr) == VT_OK &&
        liblog_request_set_param(request.get(), LOG_P_PRODUCT, report.product.c_str(), nullptr) == VT_OK)
        liblogng_send_request(request.get());
}

void uprad_report_patches()
{
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(uprad_state.mutex);
        paths.swap(uprad_state.patch_files);
        uprad_state.patches_expected = 0;
    }
    vtpatch_list *list = libvtpatch_init(nullptr);
    if (list == nullptr) {
        // A patch lock refused, an unreadable patch folder: the new patches
        // go unreported, and the log says why.
        uprad_log(UPRAD_ERROR, VT_("the new patches cannot be reported: %s"),
                  __debug_get_errstr(*__debug_get_error()));
        return;
    }
    for (const std::string &path : paths) {
        vtpatch_metadata metadata{};
        if (libvtpatch_metadata_from_file(list, path.c_str(), &metadata, sizeof metadata) != 0)
            continue;
        vt::log_request_ptr request(liblog_request_create(LOG_MSG_NEWPATCH));
        if (!request)
            continue;
        std::string id = std::to_string(metadata.id);
        const char *priority = libvtpatch_priority_str(metadata.priority);
        if (liblog_request_set_param(request.get(), LOG_P_PATCH_ID, id.c_str(), nullptr) == VT_OK &&
            liblog_request_set_param(request.get(), LOG_P_PATCH_PRIORITY, priority ? priority : "", nullptr) == VT_OK &&
            liblog_request_set_param(request.get(), LOG_P_PATCH_SUMMARY, metadata.summary ? metadata.summary : "",
                                     nullptr) == VT_OK &&
            liblog_request_set_param(request.get(), LOG_P_PATCH_DESCRIPTION,
                                     metadata.description_as_text ? metadata.description_as_text : "",
                                     nullptr) == VT_OK)
            liblogng_send_request(request.get());
    }
    libvtpatch_uninit(list);
}
