// vt_mgmt_server --port N --dir <script folder>: the stand-in management
// server as a program. It prints the port it listens on, serves until SIGTERM
// (or SIGINT), then writes what it received below "<dir>/received": per
// message a folder "<n>" with "envelope.xml", "ids" (the attachment
// identifiers in order, one a line) and the attachments as "0", "1", ...
#include <vt_test/mgmt_server.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int Usage()
{
    fprintf(stderr, "usage: vt_mgmt_server --port N --dir <script folder>\n");
    return 2;
}

void WriteReceived(const std::string &dir, const std::vector<vt_test::MgmtRequest> &requests)
{
    std::string base = dir + "/received";
    mkdir(base.c_str(), 0700);
    for (size_t i = 0; i < requests.size(); ++i) {
        std::string folder = base + "/" + std::to_string(i);
        mkdir(folder.c_str(), 0700);
        std::ofstream(folder + "/envelope.xml", std::ios::binary) << requests[i].envelope;
        std::ofstream ids(folder + "/ids");
        for (size_t k = 0; k < requests[i].attachments.size(); ++k) {
            ids << requests[i].attachments[k].id << "\n";
            std::ofstream(folder + "/" + std::to_string(k), std::ios::binary) << requests[i].attachments[k].data;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    long port = -1;
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0)
            port = strtol(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
        else
            return Usage();
    }
    if (argc % 2 == 0 || port < 0 || port > 65535 || dir.empty())
        return Usage();

    vt_test::MgmtScript script;
    std::string error;
    if (!vt_test::LoadMgmtScript(dir, script, error)) {
        fprintf(stderr, "vt_mgmt_server: %s\n", error.c_str());
        return 1;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); // the server thread inherits the mask

    vt_test::MgmtServer server(std::move(script));
    try {
        server.start(static_cast<uint16_t>(port));
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    printf("%u\n", static_cast<unsigned>(server.port()));
    fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    WriteReceived(dir, server.requests());
    return 0;
}
