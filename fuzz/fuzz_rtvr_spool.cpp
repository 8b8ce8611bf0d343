// The virus-report queue's spool of reports left pending by an earlier
// queue: the input, as the spool file (gzip or plain bytes, which the
// reader takes alike), is replayed when a queue opens and the queue's
// pending reports are written back when it closes. The file written back
// holds whole records with a positive count each, never more records than
// a queue keeps pending. The queue replays at most kReplayLimit reports
// per input, so that a spool asking for the product's full replay (a
// hundred thousand reports) still reaches the capped path without taking
// seconds. No send is ever due here, so the queue runs without its sender
// thread: closing merges what was replayed as the thread would have. The
// process-wide web-services object stays up for the whole run instead of
// being set up again for each queue.
#include "fuzz/memory_folder.h"
#include "webservices/reports/rtvr_replay_limit.h"

#include <vtux/vthttp.h>
#include <vtux/wslib.h>

#include <vt_test/temp_install.h>

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr int kKind = 1;
constexpr long kMostRecords = 10000; // the queue's own limit of pending reports
constexpr long kReplayLimit = 100;

const vt_test::TempInstall *g_install = nullptr;
const std::string kSpool = "var/lib/http/rtvr" + std::to_string(kKind) + ".dat"; // below the installation
std::string g_spool;

// Reads one zero-terminated field; false at the end of the data or for a
// field cut short.
bool field(gzFile in, std::string &out)
{
    out.clear();
    for (;;) {
        int c = gzgetc(in);
        if (c < 0)
            return false;
        if (c == 0)
            return true;
        out += static_cast<char>(c);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    UseMemoryTempFolder();
    // Removed, with the environment put back, when the run ends.
    static vt_test::TempInstall install;
    g_install = &install;
    g_spool = install.path(kSpool);
    vt_ws::set_rtvr_replay_limit(kReplayLimit);
    vt_ws::set_rtvr_sender_thread(false);
    if (vthttp_init() != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    g_install->write_file(kSpool, std::string(reinterpret_cast<const char *>(data), size));
    // No send is due: there is no sender thread, the interval is a day, and
    // the server's port takes no connection.
    vtrtvr_queue *q = vtrtvr_init("127.0.0.1:1", kKind, 24);
    if (q == nullptr)
        abort();
    vtrtvr_uninit(q);

    gzFile in = gzopen(g_spool.c_str(), "rb");
    if (in == nullptr)
        abort();
    long records = 0;
    std::string text, count, value;
    while (field(in, text)) {
        if (!field(in, count) || !field(in, value) || atol(count.c_str()) < 1 || ++records > kMostRecords)
            abort();
    }
    gzclose(in);
    return 0;
}
