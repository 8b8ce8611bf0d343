// The update service against a loopback update server built by the tests:
// signed index files, whole files and patches, a broken or hostile server,
// stalls and resumed transfers, then installation.
#include "webservices/update/tests/update_protocol.h"

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>
#include <vtux/wslib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using upd_test::Events;
using upd_test::exists;
using upd_test::on_event;
using vt_test::UpdateFile;
using vt_test::HttpRequest;
using vt_test::HttpResponse;
using vt_test::TempInstall;

class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        cache = tmp.path("var/lib/http");
        dir = cache + "/loc";
        tmp.write_file("var/lib/http/loc/.keep", "");
        tmp.write_file("etc/update.pem", srv.key().public_pem());
        key = vt_test::update_md5("loc");
        set(WSLIB_OPT_CacheDir, cache.c_str());
        set(WSUPD_OPT_Server, srv.address().c_str());
        set(WSUPD_OPT_Callback, reinterpret_cast<const void *>(&on_event));
        set(WSUPD_OPT_CallbackArg, &events);
        set(WSUPD_OPT_VerifySignature, 1);
        set(WSUPD_OPT_VersionsId, 1);
        set(WSUPD_OPT_KeyPath, tmp.path("etc/update.pem").c_str());
        set(WSUPD_OPT_InstallList, 1);
    }
    void TearDown() override { WSLibDelete(h); }

    int set(unsigned opt, int v) { return WSLibSetOption(h, opt, &v); }
    int set(unsigned opt, const void *v) { return WSLibSetOption(h, opt, v); }

    WSLibRet download()
    {
        WSUpdateLocation loc{20, "loc", dir.c_str(), nullptr, 1};
        EXPECT_EQ(set(WSUPD_OPT_Location, &loc), 0);
        return WSLibPerform(h, WSLIB_SRV_UpdateV1);
    }
    WSLibRet install()
    {
        WSUpdateLocation loc{20, "loc", dir.c_str(), nullptr, 1};
        EXPECT_EQ(set(WSUPD_OPT_Location, &loc), 0);
        set(WSUPD_OPT_Install, 1);
        WSLibRet r = WSLibPerform(h, WSLIB_SRV_UpdateV1);
        set(WSUPD_OPT_Install, 0);
        return r;
    }
    std::string read(const std::string &rel) { return TempInstall::read_file(dir + "/" + rel); }
    // kV1 published with id 3, downloaded and installed: what a patch starts from.
    void install_v1();
    size_t requests_of(const std::string &path)
    {
        auto r = srv.requested();
        return static_cast<size_t>(std::count(r.begin(), r.end(), path));
    }

    TempInstall tmp;
    vt_test::UpdateServer srv{"loc"};
    void *h = WSLibNew();
    Events events;
    std::string cache, dir, key;
};

const std::vector<UpdateFile> kV1 = {
    {'+', "a.txt", "alpha"},
    {'+', "sub/b.txt", std::string(20000, 'b') + "end"},
    {'*', "optional.txt", "only where present"},
};

void UpdateE2E::install_v1()
{
    srv.publish(kV1, 3);
    ASSERT_EQ(download(), 0);
    ASSERT_EQ(install(), 0);
}

TEST_F(UpdateE2E, DownloadThenInstallThenNothingToDo)
{
    srv.publish(kV1, 3);
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(events.downloads, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    EXPECT_EQ(srv.requested(), (std::vector<std::string>{"loc/versions.id", "loc_3/versions.sig",
                                                         "loc_3/versions.dat", "loc_3/patches.dat.gz",
                                                         "loc_3/avx/a.txt.gzip", "loc_3/avx/sub/b.txt.gzip"}));
    for (const auto &r : srv.http().requests())
        EXPECT_FALSE(r.has_header("Cookie")) << r.target;
    EXPECT_FALSE(exists(dir + "/a.txt"));
    EXPECT_EQ(read("a.txt.upd"), "alpha");
    EXPECT_TRUE(exists(cache + "/VTUpdateV1.xml"));

    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read("a.txt"), "alpha");
    EXPECT_EQ(read("sub/b.txt"), kV1[1].content);
    EXPECT_FALSE(exists(dir + "/optional.txt"));
    EXPECT_EQ(read("versions.dat." + key), *srv.content("loc_3/versions.dat"));
    EXPECT_TRUE(exists(dir + "/versions.id." + key));
    EXPECT_TRUE(exists(dir + "/versions.sig." + key));

    // The published state is installed: only "versions.id" is fetched.
    size_t before = srv.requested().size();
    events = Events{};
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(srv.requested().size(), before + 1);
    EXPECT_EQ(events.count(WSUPD_EV_NoUpdate), 1);
    EXPECT_EQ(events.count(WSUPD_EV_FileDownload), 0);
}

// The install list carries a download to an install made later by another
// library handle, which adds no location of its own.
TEST_F(UpdateE2E, AnInstallFromTheListNeedsNoLocations)
{
    srv.publish(kV1, 3);
    ASSERT_EQ(download(), 0);
    WSLibDelete(h);
    h = WSLibNew();
    set(WSLIB_OPT_CacheDir, cache.c_str());
    set(WSUPD_OPT_InstallList, 1);
    set(WSUPD_OPT_Install, 1);
    ASSERT_EQ(WSLibPerform(h, WSLIB_SRV_UpdateV1), 0);
    EXPECT_EQ(read("a.txt"), "alpha");
    EXPECT_EQ(read("sub/b.txt"), kV1[1].content);
    EXPECT_FALSE(exists(dir + "/a.txt.upd"));
}

TEST_F(UpdateE2E, PatchesReplaceWholeDownloadsWhereTheyFit)
{
    srv.publish(kV1, 3);
    ASSERT_EQ(download(), 0);
    ASSERT_EQ(install(), 0);

    std::string b2 = std::string(20000, 'b') + "changed end";
    std::vector<UpdateFile> v2 = {{'+', "a.txt", "alpha 2"}, {'+', "sub/b.txt", b2}};
    // b's patch starts from the installed b; a's from something else.
    srv.publish(v2, 4, {{"b.txt", kV1[1].content, b2, ""}, {"a.txt", "not the installed a", "alpha 2", ""}});
    events = Events{};
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(events.count(WSUPD_EV_PatchDownload), 1);
    std::string to = vt_test::update_md5(b2);
    std::string patch = "v1/patches/" + to.substr(0, 1) + "/" + to.substr(1, 1) + "/" + to.substr(2, 1) + "/" +
                        to.substr(3, 1) + "/" + vt_test::update_md5(kV1[1].content) + "-" + to + "-b.txt.gzip";
    EXPECT_EQ(requests_of(patch), 1u);
    EXPECT_EQ(requests_of("loc_4/avx/sub/b.txt.gzip"), 0u);
    EXPECT_EQ(requests_of("loc_4/avx/a.txt.gzip"), 1u);
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read("sub/b.txt"), b2);
    EXPECT_EQ(read("a.txt"), "alpha 2");
}

TEST_F(UpdateE2E, PatchWithAWrongResultLeavesTheFileToTheWholeDownload)
{
    ASSERT_NO_FATAL_FAILURE(install_v1());
    std::string b2 = kV1[1].content + " v2";
    srv.publish({{'+', "sub/b.txt", b2}}, 4, {{"b.txt", kV1[1].content, b2, "something else"}});
    set(WSLIB_OPT_UpdateFlag, 1);
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(events.count(WSUPD_EV_PatchDownload), 1);
    EXPECT_EQ(requests_of("loc_4/avx/sub/b.txt.gzip"), 1u);
    // Counters 5 and 6: one failed patch and its listed (download) size.
    std::string patch_size =
        std::to_string(vt_test::gzip_bytes(vt_test::patch_bytes(kV1[1].content, "something else")).size());
    EXPECT_NE(srv.requested().back().find("|5=1|6=" + patch_size + "|7=0;"), std::string::npos)
        << srv.requested().back();
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read("sub/b.txt"), b2);
}

TEST_F(UpdateE2E, MissingPatchIndexFallsBackToWholeFiles)
{
    srv.publish(kV1, 3);
    srv.override_path("loc_3/patches.dat.gz", [](const HttpRequest &) { return HttpResponse::text(404, "no"); });
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(requests_of("loc_3/avx/sub/b.txt.gzip"), 1u);
    EXPECT_FALSE(exists(dir + "/patches.dat." + key + ".gz"));
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read("a.txt"), "alpha");
}

// The stall time-out of the tests that make a transfer stall; the others
// keep the library's default, so that a loaded machine never stalls them.
constexpr int kStallSeconds = 1;

// The first answer sends half of the body and then holds the connection.
std::function<HttpResponse(const HttpRequest &)> stall_once(const std::string &body, bool honour_range,
                                                          std::vector<std::string> *ranges)
{
    auto calls = std::make_shared<int>(0);
    auto mutex = std::make_shared<std::mutex>();
    return [=](const HttpRequest &request) {
        std::lock_guard lock(*mutex);
        ranges->push_back(request.header("Range"));
        if ((*calls)++ == 0) {
            HttpResponse r;
            r.body = body;
            r.send_only = body.size() / 2;
            return r;
        }
        if (honour_range)
            return vt_test::serve_content(request, body);
        HttpResponse r;
        r.body = body;
        return r;
    };
}

TEST_F(UpdateE2E, StalledTransferResumesWithRange)
{
    // A file and an index file: their byte counts are kept apart.
    for (const std::string path : {"loc_3/avx/sub/b.txt.gzip", "loc_3/versions.dat"}) {
        SCOPED_TRACE(path);
        srv.clear_overrides();
        srv.publish(kV1, 3);
        std::string body = *srv.content(path);
        std::vector<std::string> ranges;
        srv.override_path(path, stall_once(body, true, &ranges));
        set(WSLIB_OPT_Timeout, kStallSeconds);
        events = Events{};
        events.stall_answer = WSUPD_ANSWER_RESUME;
        ASSERT_EQ(download(), 0);
        // With a one-second stall time-out a loaded machine may stall other
        // transfers (or the resumed one) as well; each is resumed the same way.
        EXPECT_GE(events.count(WSUPD_EV_Stalled), 1);
        ASSERT_GE(ranges.size(), 2u);
        EXPECT_EQ(ranges[0], "");
        EXPECT_EQ(ranges[1], "bytes=" + std::to_string(body.size() / 2) + "-");
        ASSERT_EQ(install(), 0);
        EXPECT_EQ(read("sub/b.txt"), kV1[1].content);
        EXPECT_EQ(read("versions.dat." + key), *srv.content("loc_3/versions.dat"));
        for (const char *f : {"sub/b.txt", "a.txt", "versions.dat.", "versions.id.", "versions.sig."})
            unlink((dir + "/" + f + (f[0] == 'v' ? key : "")).c_str());
    }
}

TEST_F(UpdateE2E, ResumeAnsweredWithTheWholeBodyRestartsFromZero)
{
    srv.publish(kV1, 3);
    std::string path = "loc_3/avx/sub/b.txt.gzip";
    std::vector<std::string> ranges;
    srv.override_path(path, stall_once(*srv.content(path), false, &ranges));
    set(WSLIB_OPT_Timeout, kStallSeconds);
    events.stall_answer = WSUPD_ANSWER_RESUME;
    ASSERT_EQ(download(), 0);
    ASSERT_GE(ranges.size(), 3u); // more when a loaded machine stalls the last one too
    EXPECT_NE(ranges[1], "");
    EXPECT_EQ(ranges[2], "");
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read("sub/b.txt"), kV1[1].content);
}

TEST_F(UpdateE2E, StallNotResumedEndsThePassAndDropsThePartialFile)
{
    srv.publish(kV1, 3);
    std::string path = "loc_3/avx/sub/b.txt.gzip";
    std::vector<std::string> ranges;
    srv.override_path(path, stall_once(*srv.content(path), true, &ranges));
    set(WSLIB_OPT_Timeout, kStallSeconds);
    events.stall_answer = 0;
    EXPECT_EQ(download(), WSLIB_ETIMEOUT);
    EXPECT_FALSE(exists(dir + "/sub/b.txt.gzip"));
    EXPECT_EQ(install(), WSLIB_EUPD_NOFILES);
}

TEST_F(UpdateE2E, Http202IsRetriedOnlyWhenTheCallerSaysSo)
{
    srv.publish(kV1, 3);
    auto busy_once = [this](const HttpRequest &request) {
        static std::mutex m;
        static int calls = 0;
        std::lock_guard lock(m);
        if (calls++ == 0)
            return HttpResponse::text(202, "busy");
        return vt_test::serve_content(request, *srv.content("loc_3/versions.dat"));
    };
    srv.override_path("loc_3/versions.dat", busy_once);
    events.answers_202 = {0};
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(requests_of("loc_3/versions.dat"), 2u);
    EXPECT_EQ(events.count(WSUPD_EV_Http202), 1);

    srv.override_path("loc_3/versions.dat",
                      [](const HttpRequest &) { return HttpResponse::text(202, "busy"); });
    events = Events{};
    events.answers_202 = {1};
    EXPECT_EQ(download(), WSLIB_E202);
}

// "202 Accepted" to every request: however often the caller would go on,
// each request is asked four times in all, five seconds apart; the count
// belongs to the request, so that a server busy now and then does not fail
// an update that takes many requests.
TEST_F(UpdateE2E, Http202IsAskedAFewTimesApartThenThePassEnds)
{
    srv.publish(kV1, 3);
    auto busy_twice = [this](const std::string &path) {
        auto calls = std::make_shared<int>(0);
        return [this, path, calls](const HttpRequest &request) {
            if ((*calls)++ < 2)
                return HttpResponse::text(202, "busy");
            return vt_test::serve_content(request, *srv.content(path));
        };
    };
    srv.override_path("loc/versions.id", busy_twice("loc/versions.id"));
    srv.override_path("loc_3/versions.sig", busy_twice("loc_3/versions.sig"));
    events.answers_202 = std::vector<int>(100, 0);
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(requests_of("loc/versions.id"), 3u);
    EXPECT_EQ(requests_of("loc_3/versions.sig"), 3u);

    srv.clear_overrides();
    srv.override_all([](const HttpRequest &) { return HttpResponse::text(202, "busy"); });
    events = Events{};
    events.answers_202 = std::vector<int>(100, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(download(), WSLIB_E202);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3 * 5));
    EXPECT_EQ(requests_of("loc/versions.id"), 3u + 4u);
    EXPECT_EQ(srv.requested().back(), "loc/versions.id");
    EXPECT_EQ(events.count(WSUPD_EV_Http202), 3);
    EXPECT_EQ(vt_test::update_leftovers(dir), std::vector<std::string>{});
}

// A stop during the pause before the next ask ends the pass; the next pass
// of the same object runs as usual.
TEST_F(UpdateE2E, AStopDuringThePauseAfter202EndsThePass)
{
    srv.publish(kV1, 3);
    srv.override_all([](const HttpRequest &) { return HttpResponse::text(202, "busy"); });
    events.answers_202 = std::vector<int>(100, 0);
    WSLibRet result = 0;
    std::thread pass([&] { result = download(); });
    bool asked = srv.http().wait_for_requests(1, std::chrono::milliseconds(10000));
    EXPECT_EQ(WSLibStop(h, WSLIB_SRV_UpdateV1), 0);
    pass.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(result, WSLIB_ESTOPPED);
    srv.clear_overrides();
    EXPECT_EQ(download(), 0);
}

// A transfer that breaks off after every listed byte came is a failure, and
// its file is never reported whole; a file is reported whole once it is
// checked.
TEST_F(UpdateE2E, AFileIsReportedWholeOnlyOnceItIsChecked)
{
    srv.publish(kV1, 3);
    std::string body = *srv.content("loc_3/avx/a.txt.gzip");
    srv.override_path("loc_3/avx/a.txt.gzip", [body](const HttpRequest &) {
        // The whole body as one chunk, then the connection closes before
        // the chunk that ends it.
        char size[32];
        snprintf(size, sizeof size, "%zx", body.size());
        HttpResponse r;
        r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n";
        return r;
    });
    EXPECT_EQ(download(), WSLIB_ECOMM);
    EXPECT_EQ(events.whole, std::vector<std::string>{});
    EXPECT_EQ(vt_test::update_leftovers(dir), std::vector<std::string>{});

    srv.clear_overrides();
    events = Events{};
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(events.whole, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

// A stop while a body comes in ends the pass and takes what it wrote away.
TEST_F(UpdateE2E, AStopDuringATransferLeavesNothing)
{
    // Listed large enough that the slow body below stays within its bound.
    srv.publish({{'+', "a.txt", vt_test::incompressible_bytes(100000)}}, 3);
    srv.override_path("loc_3/avx/a.txt.gzip",
                      [](const HttpRequest &) { return HttpResponse::never_ending(std::string(16, 'e'), 50); });
    WSLibRet result = 0;
    std::thread pass([&] { result = download(); });
    bool receiving = vt_test::poll_until([&] {
        struct stat st;
        return stat((dir + "/a.txt.gzip").c_str(), &st) == 0 && st.st_size > 0;
    });
    EXPECT_EQ(WSLibStop(h, WSLIB_SRV_UpdateV1), 0);
    pass.join();
    ASSERT_TRUE(receiving);
    EXPECT_EQ(result, WSLIB_ESTOPPED);
    EXPECT_EQ(vt_test::update_leftovers(dir), std::vector<std::string>{});
}

// A server may offer an older signed publication: the location keeps what
// it holds, and the caller learns both ids. Without the installed
// "versions.id" the location holds no id, and the older index is taken: how
// an administrator goes back on purpose.
TEST_F(UpdateE2E, AnOlderIndexIsRefusedUntilTheInstalledIdIsRemoved)
{
    srv.publish(kV1, 9);
    ASSERT_EQ(download(), 0);
    ASSERT_EQ(install(), 0);
    srv.publish({{'+', "a.txt", "alpha of id 3"}}, 3);
    events = Events{};
    EXPECT_EQ(download(), WSLIB_EUPD_OLDER);
    EXPECT_EQ(events.count(WSUPD_EV_OlderIndex), 1);
    EXPECT_EQ(events.held_id, 9);
    EXPECT_EQ(events.count(WSUPD_EV_VersionsIdParsed), 0);
    EXPECT_EQ(srv.requested().back(), "loc/versions.id");
    EXPECT_EQ(vt_test::update_leftovers(dir), std::vector<std::string>{});
    EXPECT_EQ(install(), WSLIB_EUPD_NOFILES);
    EXPECT_EQ(read("a.txt"), "alpha");

    ASSERT_EQ(unlink((dir + "/versions.id." + key).c_str()), 0);
    ASSERT_EQ(download(), 0);
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read("a.txt"), "alpha of id 3");
}

// The patch list is not signed: a patch listed larger than an index may be
// and than the whole file it would replace is not used, and the file comes
// whole.
TEST_F(UpdateE2E, APatchListedLargerThanItsBoundIsNotUsed)
{
    ASSERT_NO_FATAL_FAILURE(install_v1());
    std::string b2 = kV1[1].content + " v2";
    vt_test::UpdatePatch patch{"b.txt", kV1[1].content, b2, ""};
    srv.publish({{'+', "sub/b.txt", b2}}, 4, {patch});
    std::string list = vt_test::gunzip_bytes(*srv.content("loc_4/patches.dat.gz"));
    std::string listed_size = list.substr(list.rfind(' ') + 1, list.size() - list.rfind(' ') - 2);
    list.replace(list.rfind(' ') + 1, listed_size.size(), std::to_string(WSUPD_INDEX_LIMIT + 1));
    srv.set_content("loc_4/patches.dat.gz", vt_test::gzip_bytes(list));
    events = Events{};
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(events.count(WSUPD_EV_PatchDownload), 0);
    EXPECT_EQ(requests_of(vt_test::UpdateServer::patch_path(patch)), 0u);
    EXPECT_EQ(requests_of("loc_4/avx/sub/b.txt.gzip"), 1u);
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read("sub/b.txt"), b2);
}

TEST_F(UpdateE2E, StatisticsAreSentOnceAfterTheDownload)
{
    srv.publish(kV1, 3);
    set(WSLIB_OPT_ProductID, 7);
    set(WSLIB_OPT_UpdateFlag, 1);
    ASSERT_EQ(download(), 0);
    std::vector<std::string> paths = srv.requested();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back().rfind("uv1?oc=", 0), 0u) << paths.back();
    // Counter 1: the bytes of the two files downloaded, as listed.
    size_t listed = vt_test::gzip_bytes(kV1[0].content).size() + vt_test::gzip_bytes(kV1[1].content).size();
    EXPECT_NE(paths.back().find("&op=7&r=loc|1=" + std::to_string(listed) + "|2="), std::string::npos)
        << paths.back();
    EXPECT_EQ(paths.back().back(), ';');
    EXPECT_FALSE(exists(cache + "/t.dat"));
    ASSERT_EQ(install(), 0); // the location still waits for installation
    EXPECT_EQ(read("a.txt"), "alpha");
}

TEST_F(UpdateE2E, MirrorKeepsTheServersCompressedLayout)
{
    srv.publish(kV1, 3);
    set(WSUPD_OPT_Mirror, 1);
    ASSERT_EQ(download(), 0);
    // In mirror mode '*' files are fetched even where absent.
    EXPECT_EQ(events.downloads, (std::vector<std::string>{"a.txt", "sub/b.txt", "optional.txt"}));
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read("avx/a.txt.gzip"), *srv.content("loc_3/avx/a.txt.gzip"));
    EXPECT_EQ(vt_test::gunzip_bytes(read("avx/sub/b.txt.gzip")), kV1[1].content);
    EXPECT_EQ(read("versions.dat"), *srv.content("loc_3/versions.dat"));

    events = Events{};
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(events.count(WSUPD_EV_NoUpdate), 1);
}

TEST_F(UpdateE2E, RepositoryLayoutFallsBackToClassicPaths)
{
    srv.publish(kV1, 3);
    std::string id = *srv.content("loc/versions.id");
    id.insert(id.rfind("</versions>"), "<type val=\"2\"/>");
    srv.override_path("loc/versions.id", [id](const HttpRequest &request) {
        HttpResponse r = vt_test::serve_content(request, id);
        r.headers.emplace_back("Server", "test");
        return r;
    });
    ASSERT_EQ(download(), 0);
    std::string md5 = vt_test::update_md5("alpha");
    std::string repo = "v2/repository/" + md5.substr(0, 1) + "/" + md5.substr(1, 1) + "/" + md5.substr(2, 1) + "/" +
                       md5.substr(3, 1) + "/a.txt." + md5 + ".gzip";
    EXPECT_EQ(requests_of(repo), 1u);
    EXPECT_EQ(requests_of("loc_3/avx/a.txt.gzip"), 1u);
    EXPECT_EQ(requests_of("loc_3/avx/sub/b.txt.gzip"), 1u);
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read("a.txt"), "alpha");
}

TEST_F(UpdateE2E, CheckOnlyReportsWithoutDownloading)
{
    srv.publish(kV1, 3);
    set(WSUPD_OPT_CheckOnly, 1);
    ASSERT_EQ(download(), 0);
    EXPECT_EQ(events.downloads, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    EXPECT_EQ(requests_of("loc_3/avx/a.txt.gzip"), 0u);
    EXPECT_FALSE(exists(cache + "/VTUpdateV1.xml"));
    EXPECT_FALSE(exists(dir + "/versions.dat." + key + ".upd"));
}

TEST_F(UpdateE2E, WithoutIdStepAndSignatureTheFirstRequestIsVersionsDat)
{
    srv.publish(kV1, 0);
    set(WSUPD_OPT_VersionsId, 0);
    set(WSUPD_OPT_VerifySignature, 0);
    set(WSUPD_OPT_InstallAtOnce, 1);
    ASSERT_EQ(download(), 0);
    ASSERT_FALSE(srv.requested().empty());
    EXPECT_EQ(srv.requested().front(), "loc/versions.dat");
    EXPECT_EQ(read("a.txt"), "alpha"); // installed at once
}

} // namespace
