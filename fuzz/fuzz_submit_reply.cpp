// The sample-submission service's reading of the submission server's
// replies. A loopback server answers the "check" request with the input up
// to its first 0 byte and the "perform" request with the rest; "@1" and
// "@2" in an answer stand for the names the client gave its items, so that
// the server can ask for them. The first byte picks virus information or a
// crash report. Every perform must end, whatever the answers, with the
// service as it was before the input: its archives and the reply file gone
// from the cache folder. That is what lets one web-service object, with its
// HTTP object, serve the whole run: made per input, with the HTTP library's
// set-up and clean-up that go with its first and last HTTP object, it cost
// more than the reading under test.
#include "fuzz/memory_folder.h"

#include <vtux/wslib.h>

#include <vt_test/http_server.h>
#include <vt_test/temp_install.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using vt_test::HttpRequest;
using vt_test::HttpResponse;

std::string g_root;
std::string g_sample, g_notes;
vt_test::HttpServer *g_server = nullptr;
void *g_service = nullptr; // the web-service object of the whole run

std::mutex g_lock; // the answers of the current input
std::string g_check, g_perform;

std::string answer(const HttpRequest &r)
{
    std::string text;
    {
        std::lock_guard lock(g_lock);
        text = r.path().find("type=check") != std::string::npos ? g_check : g_perform;
    }
    std::vector<std::string> names = r.field_names();
    for (size_t i = 0; i < 2; i++) {
        const std::string mark = "@" + std::to_string(i + 1);
        const std::string name = i < names.size() ? names[i] : std::string();
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + name.size()))
            text.replace(at, mark.size(), name);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    UseMemoryTempFolder();
    // Removed, with the environment put back, when the run ends.
    static vt_test::TempInstall install;
    g_root = install.root();
    if (mkdir((g_root + "/cache").c_str(), 0700) != 0)
        abort();
    install.write_file("sample.bin", std::string("MZ\0\x01payload", 11));
    install.write_file("notes.txt", "found in /tmp");
    g_sample = install.path("sample.bin");
    g_notes = install.path("notes.txt");
    // One server for the whole run, its connection threads used again.
    static vt_test::HttpServer server;
    server.handle([](const HttpRequest &r) { return HttpResponse::text(200, answer(r)); });
    g_server = &server;
    g_service = WSLibNew();
    if (g_service == nullptr)
        abort();
    WSLibSetOption(g_service, WSLIB_OPT_CacheDir, (g_root + "/cache").c_str());
    WSLibSetOption(g_service, WSSUBMIT_OPT_Server, g_server->address().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    const bool crash = data[0] & 1;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    size_t cut = rest.find('\0');
    {
        std::lock_guard lock(g_lock);
        g_check = rest.substr(0, cut);
        g_perform = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    }
    void *h = g_service;
    // The protocol goes with the items: the end of a submission forgets both.
    WSLibSetOption(h, WSSUBMIT_OPT_Protocol, "2");
    if (crash) {
        WSSubmitCrashReport report{sizeof(WSSubmitCrashReport), "C0000005", "0040ab1f", "vtscand", "product",
                                   "scanner", "1.2.3", nullptr, {g_notes.c_str(), nullptr, nullptr, nullptr}};
        WSLibSetOption(h, WSSUBMIT_OPT_CrashReport, &report);
    } else {
        WSSubmitVirusInfo first{sizeof(WSSubmitVirusInfo), "0123456789abcdef0123456789abcdef", 7, "first",
                                {g_sample.c_str(), g_notes.c_str(), nullptr, nullptr}};
        WSSubmitVirusInfo second{sizeof(WSSubmitVirusInfo), "FEDCBA9876543210fedcba9876543210", 9, "second",
                                 {g_notes.c_str(), nullptr, nullptr, nullptr}};
        WSLibSetOption(h, WSSUBMIT_OPT_VirusInfo, &first);
        WSLibSetOption(h, WSSUBMIT_OPT_VirusInfo, &second);
    }
    WSLibPerform(h, WSLIB_SRV_Submit);
    // Whatever the answers, the end of the perform took the archives and
    // the reply file away, and the items with them.
    if (!std::filesystem::is_empty(g_root + "/cache"))
        abort();
    // What the server recorded goes, so that an input leaves nothing
    // allocated behind (libFuzzer searches for a leak after each input
    // that does).
    g_server->clear_requests();
    return 0;
}
