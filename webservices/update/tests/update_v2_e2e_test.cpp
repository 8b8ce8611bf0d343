// The update service of protocol 2 against the test update server:
// locations by id, numbered index files, component folders, audiences, the
// repository, mirror mode and its install list.
#include "webservices/update/tests/update_protocol.h"
#include "webservices/update/update_v2.h"
#include "webservices/wslib/ws_lib.h"

#include <vt_test/temp_install.h>
#include <vt_test/update_server.h>
#include <vtux/wslib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using upd_test::Events;
using upd_test::exists;
using upd_test::on_event;
using vt_test::TempInstall;
using vt_test::UpdateFile;
using vt_test::UpdatePatch;
using vt_test::UpdateServer;

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kId2 = "fedcba9876543210fedcba9876543210";

// A temporary installation, an update server and a library handle set up
// for protocol 2 with signature checks; component 1 installs into "c1",
// component 2 into "c2" and component 3 into "c3" below the cache folder.
struct Env {
    Env()
    {
        cache = tmp.path("var/lib/http");
        dir = cache + "/loc";
        for (const char *c : {"c1", "c2", "c3"})
            components.push_back(cache + "/" + c);
        tmp.write_file("var/lib/http/loc/.keep", "");
        set(WSLIB_OPT_CacheDir, cache.c_str());
        set(WSUPD2_OPT_Server, srv.address().c_str());
        set(WSUPD2_OPT_Callback, reinterpret_cast<const void *>(&on_event));
        set(WSUPD2_OPT_CallbackArg, &events);
        set(WSUPD2_OPT_VerifySignature, 1);
        set(WSUPD2_OPT_VersionsId, 1);
        set(WSUPD2_OPT_KeyPath, srv.install_public_key(tmp.root()).c_str());
        set(WSUPD2_OPT_InstallList, 1);
    }
    // Runs before the members are destroyed, so events, whose address was given to the library as
    // callback argument, outlives the handle.
    ~Env() { WSLibDelete(h); }

    // Numbers are passed by address, pointers as they are. A literal 0 picks this overload, so
    // set(option, 0) passes the address of a zero and not a null pointer.
    int set(unsigned opt, int v) { return WSLibSetOption(h, opt, &v); }
    int set(unsigned opt, const void *v) { return WSLibSetOption(h, opt, v); }
    int add(const std::string &id, const char *rel_web = nullptr, unsigned audience = 0)
    {
        // Zero-initialised, so component slots beyond those filled below stay null; slot i is
        // component i + 1.
        WSUpdateV2Location loc{};
        loc.m_szId = id.c_str();
        loc.m_szRelativeWebPath = rel_web;
        loc.m_szLocal = dir.c_str();
        for (size_t i = 0; i < components.size(); ++i)
            loc.m_aszComponents[i] = components[i].c_str();
        loc.m_uFlag = 1;
        loc.m_uAudience = audience;
        return WSLibSetOption(h, WSUPD2_OPT_Location, &loc);
    }
    WSLibRet perform() { return WSLibPerform(h, WSLIB_SRV_UpdateV2); }
    WSLibRet download(const std::string &id = kId)
    {
        EXPECT_EQ(add(id), 0);
        return perform();
    }
    // Sets the option back to 0 after the run, so that the next download() on the same handle does
    // not install.
    WSLibRet install(const std::string &id = kId)
    {
        EXPECT_EQ(add(id), 0);
        set(WSUPD2_OPT_Install, 1);
        WSLibRet r = perform();
        set(WSUPD2_OPT_Install, 0);
        return r;
    }
    // n counts from 1, as in the published lists: component(2, "sub/b.txt") is "sub/b.txt" in
    // folder "c2".
    std::string component(int n, const std::string &path) const { return components[n - 1] + "/" + path; }
    size_t requests_of(const std::string &path) const
    {
        auto r = srv.requested();
        return static_cast<size_t>(std::count(r.begin(), r.end(), path));
    }
    // Gives a test the service object itself, past the C interface. The casts are unchecked: slot
    // 8 must hold the protocol 2 service.
    CWSUpdateV2 *service() { return static_cast<CWSUpdateV2 *>(static_cast<CWSLib *>(h)->m_apServices[8]); }

    TempInstall tmp;
    UpdateServer srv;
    void *h = WSLibNew();
    Events events;
    std::string cache, dir;
    std::vector<std::string> components;
};

// Must come before kFiles, which reads it during start-up: globals of one file are set up in order
// of definition.
const std::string kBig = std::string(20000, 'b') + "end";
const std::vector<UpdateFile> kFiles = {
    {'+', "a.txt", "alpha", 0, 1},
    {'+', "sub/b.txt", kBig, 0, 2},
    {'+', "c.bin", "gamma", 0, 3},
    {'*', "optional.txt", "only where present", 0, 1},
};

// One handle goes through the life of a location: check, download, install, an upgrade and a run
// with nothing to do. Each step relies on the files the earlier ones left, so their order matters.
TEST(UpdateV2, CheckDownloadInstallThenNothingToDo)
{
    Env e;
    const std::string name = UpdateServer::v2_name(kId);
    e.srv.publish_v2(kId, kFiles, 3);
    e.set(WSUPD2_OPT_CheckOnly, 1);
    ASSERT_EQ(e.download(), 0);
    // Check-only still reports the files through the callback, though the content of a.txt is not
    // requested. "optional.txt" is missing because a '*' file that is not installed is skipped
    // outside mirror mode.
    EXPECT_EQ(e.events.downloads, (std::vector<std::string>{"a.txt", "sub/b.txt", "c.bin"}));
    EXPECT_EQ(e.requests_of(UpdateServer::repository_path(kFiles[0])), 0u);

    e.set(WSUPD2_OPT_CheckOnly, 0);
    // The check run made requests too, so only those after this mark are compared, including their
    // order. The '*' file, kFiles[3], is not expected among them.
    size_t before = e.srv.requested().size();
    ASSERT_EQ(e.download(), 0);
    std::vector<std::string> expected = {name + "/versions.id", name + "/versions_3.sig", name + "/versions_3.gzip",
                                         name + "/patches_3.gzip"};
    for (int i = 0; i < 3; ++i)
        expected.push_back(UpdateServer::repository_path(kFiles[static_cast<size_t>(i)]));
    std::vector<std::string> requested = e.srv.requested();
    EXPECT_EQ(std::vector<std::string>(requested.begin() + static_cast<long>(before), requested.end()), expected);
    // A download leaves the unpacked content beside its target as ".upd"; the target itself
    // appears with the install run.
    EXPECT_EQ(TempInstall::read_file(e.component(2, "sub/b.txt.upd")), kBig);
    EXPECT_FALSE(exists(e.component(2, "sub/b.txt")));
    EXPECT_TRUE(exists(e.cache + "/VTUpdateV2.xml"));

    ASSERT_EQ(e.install(), 0);
    EXPECT_EQ(TempInstall::read_file(e.component(1, "a.txt")), "alpha");
    EXPECT_EQ(TempInstall::read_file(e.component(2, "sub/b.txt")), kBig);
    EXPECT_EQ(TempInstall::read_file(e.component(3, "c.bin")), "gamma");
    EXPECT_FALSE(exists(e.component(1, "optional.txt")));
    // In the location folder the index files are named by the MD5 of the location name, and the
    // list is kept unpacked, without its gzip copy.
    const std::string key = vt_test::update_md5(name);
    EXPECT_EQ(TempInstall::read_file(e.dir + "/versions.dat." + key),
              vt_test::gunzip_bytes(*e.srv.content(name + "/versions_3.gzip")));
    EXPECT_TRUE(exists(e.dir + "/versions.id." + key));
    EXPECT_FALSE(exists(e.dir + "/versions." + key + ".gzip"));

    // A new state: b by a patch from the installed b, a whole.
    std::string b2 = kBig + " v2";
    UpdatePatch patch{"b.txt", kBig, b2, ""};
    std::vector<UpdateFile> v4 = {{'+', "a.txt", "alpha 2", 0, 1}, {'+', "sub/b.txt", b2, 0, 2}};
    e.srv.publish_v2(kId, v4, 4, {patch});
    // Assigning in place keeps the address given to the library valid and makes the event counts
    // cover the next run only.
    e.events = Events{};
    ASSERT_EQ(e.download(), 0);
    EXPECT_EQ(e.events.count(WSUPD_EV_PatchDownload), 1);
    // Only b has a patch, so it is fetched that way and a whole. Request counts run from the start
    // of the test: the 1 for a.txt holds because its new content has another repository path than
    // "alpha" had.
    EXPECT_EQ(e.requests_of(UpdateServer::patch_path(patch)), 1u);
    EXPECT_EQ(e.requests_of(UpdateServer::repository_path(v4[1])), 0u);
    EXPECT_EQ(e.requests_of(UpdateServer::repository_path(v4[0])), 1u);
    ASSERT_EQ(e.install(), 0);
    EXPECT_EQ(TempInstall::read_file(e.component(2, "sub/b.txt")), b2);
    EXPECT_EQ(TempInstall::read_file(e.component(1, "a.txt")), "alpha 2");

    // Installed: only "versions.id" is fetched.
    before = e.srv.requested().size();
    e.events = Events{};
    ASSERT_EQ(e.download(), 0);
    EXPECT_EQ(e.srv.requested().size(), before + 1);
    EXPECT_EQ(e.events.count(WSUPD_EV_NoUpdate), 1);
}

// Each case publishes and performs in run, whose result is compared with expected; check then
// looks at the files, events and requests left behind.
TEST(UpdateV2, EdgeCases)
{
    const std::string name = UpdateServer::v2_name(kId);
    struct Case {
        const char *label;
        std::function<WSLibRet(Env &)> run;
        WSLibRet expected;
        std::function<void(Env &)> check;
    } cases[] = {
        {"a 32-digit id makes a 60-character name",
         [](Env &e) {
             e.srv.publish_v2(kId, kFiles, 0);
             return e.download();
         },
         0,
         [&](Env &e) {
             // 13 characters for "v2/locations/", 15 for three groups of four digits with their
             // slashes, and the 32 of the id make 60.
             EXPECT_EQ(name, "v2/locations/0123/4567/89ab/" + kId);
             EXPECT_EQ(name.size(), 60u);
             EXPECT_EQ(e.srv.requested().front(), name + "/versions.id");
         }},
        {"id 7 numbers the index files",
         [](Env &e) {
             e.srv.publish_v2(kId, kFiles, 7);
             return e.download();
         },
         0,
         [&](Env &e) {
             for (const char *f : {"/versions_7.sig", "/versions_7.gzip", "/patches_7.gzip"})
                 EXPECT_EQ(e.requests_of(name + f), 1u) << f;
         }},
        {"id 0 does not",
         [](Env &e) {
             e.srv.publish_v2(kId, kFiles, 0);
             return e.download();
         },
         0,
         [&](Env &e) {
             for (const char *f : {"/versions.sig", "/versions.gzip", "/patches.gzip"})
                 EXPECT_EQ(e.requests_of(name + f), 1u) << f;
         }},
        {"a relative web path prefixes every request",
         [](Env &e) {
             // The prefix given to add() must match the published one; it goes before index and
             // repository paths alike.
             e.srv.publish_v2(kId, kFiles, 2, {}, "mirror/one");
             EXPECT_EQ(e.add(kId, "mirror/one"), 0);
             return e.perform();
         },
         0,
         [&](Env &e) {
             EXPECT_EQ(e.requests_of("mirror/one/" + name + "/versions_2.gzip"), 1u);
             EXPECT_EQ(e.requests_of(UpdateServer::repository_path(kFiles[0], "mirror/one")), 1u);
         }},
        {"component 33 makes the list invalid",
         [](Env &e) {
             // a.txt is valid by itself, but one bad component number refuses the whole list, so
             // a.txt is not fetched either.
             e.srv.publish_v2(kId, {{'+', "a.txt", "alpha", 0, 1}, {'+', "z.txt", "zeta", 0, 33}}, 1);
             return e.download();
         },
         WSLIB_EUPD2_INDEX,
         [](Env &e) {
             EXPECT_EQ(e.requests_of(UpdateServer::repository_path(kFiles[0])), 0u);
             EXPECT_FALSE(exists(e.cache + "/VTUpdateV2.xml"));
         }},
        {"a component without a folder makes the list invalid",
         [](Env &e) {
             // 4 is within range, but Env gives folders for components 1 to 3 only.
             e.srv.publish_v2(kId, {{'+', "d.txt", "delta", 0, 4}}, 1);
             return e.download();
         },
         WSLIB_EUPD2_INDEX, [](Env &) {}},
        {"audience filter 2 skips the other audiences",
         [](Env &e) {
             // The filter is an exact match: 2 leaves out audience 1 and also audience 0.
             e.srv.publish_v2(kId, {{'+', "one", "1", 1, 1}, {'+', "two", "2", 2, 1}, {'+', "all", "0", 0, 1}}, 1);
             EXPECT_EQ(e.add(kId, nullptr, 2), 0);
             return e.perform();
         },
         0, [](Env &e) { EXPECT_EQ(e.events.downloads, std::vector<std::string>{"two"}); }},
        {"audience filter 0 skips none",
         [](Env &e) {
             e.srv.publish_v2(kId, {{'+', "one", "1", 1, 1}, {'+', "two", "2", 2, 1}, {'+', "all", "0", 0, 1}}, 1);
             return e.download();
         },
         0, [](Env &e) { EXPECT_EQ(e.events.downloads, (std::vector<std::string>{"one", "two", "all"})); }},
        {"an install list whose first location is not the first one added",
         [](Env &e) {
             e.srv.publish_v2(kId, {{'+', "a.txt", "alpha", 0, 1}}, 1);
             e.srv.publish_v2(kId2, {{'+', "b.txt", "beta", 0, 1}}, 1);
             EXPECT_EQ(e.add(kId), 0);
             EXPECT_EQ(e.add(kId2), 0);
             EXPECT_EQ(e.perform(), 0);
             // The same two locations in reverse order: the first run began with kId, this request
             // begins with kId2, so the saved list is refused and the install finds no files. What
             // the first run downloaded stays as ".upd".
             EXPECT_EQ(e.add(kId2), 0);
             EXPECT_EQ(e.add(kId), 0);
             // Called directly because perform() returns WSLIB_EUPD2_NOFILES, which does not tell
             // why the list was refused.
             EXPECT_EQ(e.service()->LoadInstallList(), WSLIB_EUPD2_LOCATION);
             e.set(WSUPD2_OPT_Install, 1);
             return e.perform();
         },
         WSLIB_EUPD2_NOFILES,
         [](Env &e) {
             EXPECT_FALSE(exists(e.component(1, "a.txt")));
             EXPECT_FALSE(exists(e.component(1, "b.txt")));
             EXPECT_EQ(TempInstall::read_file(e.component(1, "a.txt.upd")), "alpha");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh Env for each case, so no requests, events or files carry over. EXPECT rather
        // than ASSERT lets the remaining cases run after a failure.
        Env e;
        EXPECT_EQ(c.run(e), c.expected);
        c.check(e);
    }
}

TEST(UpdateV2, LocationRequestsAndOptions)
{
    Env e;
    // Each refused attempt has one thing wrong: first an id of 31 digits, then no component folder
    // at all. The last attempt is accepted with slot 31, component 32, as the only folder, so
    // empty slots before it are allowed.
    std::string short_id = kId.substr(1);
    WSUpdateV2Location loc{};
    loc.m_szLocal = e.dir.c_str();
    loc.m_aszComponents[5] = e.dir.c_str();
    loc.m_szId = short_id.c_str();
    EXPECT_EQ(e.set(WSUPD2_OPT_Location, &loc), WSLIB_ENORESOURCES);
    loc.m_szId = kId.c_str();
    loc.m_aszComponents[5] = nullptr;
    EXPECT_EQ(e.set(WSUPD2_OPT_Location, &loc), WSLIB_ENORESOURCES);
    loc.m_aszComponents[31] = e.dir.c_str();
    EXPECT_EQ(e.set(WSUPD2_OPT_Location, &loc), 0);
    for (unsigned option : {809u, 817u, 899u})
        EXPECT_EQ(e.set(option, 1), WSLIB_EVALUE) << option;
    EXPECT_EQ(e.set(WSUPD2_OPT_Install, 1), 0);
    EXPECT_EQ(e.perform(), WSLIB_EUPD2_NOFILES); // nothing downloaded yet
}

TEST(UpdateV2, MirrorKeepsTheRepositoryAndFetchesSharedContentOnce)
{
    Env e;
    e.set(WSUPD2_OPT_Mirror, 1);
    const std::string name = UpdateServer::v2_name(kId);
    const std::string shared = "shared content";
    std::vector<UpdateFile> v2 = {{'+', "x/data.bin", shared, 0, 1},
                                  {'+', "y/data.bin", shared, 0, 2},
                                  {'+', "a.txt", "alpha", 0, 1},
                                  {'*', "opt.txt", "optional", 0, 3}};
    e.srv.publish_v2(kId, v2, 2);
    ASSERT_EQ(e.download(), 0);
    // Mirror mode fetches '*' files too, and one repository file serves both
    // listings of the shared content.
    EXPECT_EQ(e.events.downloads, (std::vector<std::string>{"x/data.bin", "a.txt", "opt.txt"}));
    ASSERT_EQ(e.install(), 0);
    const std::string repo = e.dir + "/" + UpdateServer::repository_path(v2[0]);
    EXPECT_EQ(vt_test::gunzip_bytes(TempInstall::read_file(repo)), shared);
    EXPECT_EQ(TempInstall::read_file(e.dir + "/" + name + "/versions_2.gzip"),
              *e.srv.content(name + "/versions_2.gzip"));
    EXPECT_TRUE(exists(e.dir + "/" + name + "/versions.id"));
    EXPECT_FALSE(exists(e.component(1, "x/data.bin")));

    // One listing of the shared file goes away, the other stays: the file is
    // kept, and nothing is left to do.
    std::vector<UpdateFile> v3 = {{'-', "x/data.bin", shared, 0, 1},
                                  {'+', "y/data.bin", shared, 0, 2},
                                  {'+', "a.txt", "alpha", 0, 1},
                                  {'*', "opt.txt", "optional", 0, 3}};
    e.srv.publish_v2(kId, v3, 3);
    e.events = Events{};
    ASSERT_EQ(e.download(), 0);
    EXPECT_EQ(e.events.count(WSUPD_EV_NoUpdate), 1);
    EXPECT_EQ(vt_test::gunzip_bytes(TempInstall::read_file(repo)), shared);
    EXPECT_TRUE(exists(e.dir + "/" + name + "/versions_3.gzip"));

    // Published state reached: only "versions.id" is fetched.
    size_t before = e.srv.requested().size();
    ASSERT_EQ(e.download(), 0);
    EXPECT_EQ(e.srv.requested().size(), before + 1);
}

} // namespace
