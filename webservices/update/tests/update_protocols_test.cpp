// Both update protocols against a broken or hostile update server: whatever
// the server does, nothing installed changes and nothing is left in the
// cache that a later pass would trust.
#include "webservices/update/tests/update_protocol.h"

#include <vt_test/temp_install.h>
#include <vtux/wslib.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using upd_test::Protocol;
using vt_test::HttpRequest;
using vt_test::HttpResponse;
using upd_test::exists;
using vt_test::TempInstall;
using vt_test::UpdateFile;

// The rows below reach into this list by position: [0] is the small file whose MD5 and gzip are
// spoiled, [1] the file of 20003 bytes used where a transfer is cut short or runs on. Nothing
// installs optional.txt beforehand.
const std::vector<UpdateFile> kFiles = {
    {'+', "a.txt", "alpha"},
    {'+', "sub/b.txt", std::string(20000, 'b') + "end"},
    {'*', "optional.txt", "only where present"},
};

// One fixture serves both protocols. The parameter picks the option numbers, result codes and
// paths, so a test body speaks in protocol-1 options and lets Protocol::option() translate them.
// Each test gets its own install folder, server and library handle.
class Updates : public ::testing::TestWithParam<const Protocol *> {
protected:
    void SetUp() override
    {
        cache = tmp.path("var/lib/http");
        // Must name the same folder as loc.dir, which is built separately below: the library
        // writes to one and the checks read the other.
        dir = cache + "/loc";
        tmp.write_file("var/lib/http/loc/.keep", "");
        set(WSLIB_OPT_CacheDir, cache.c_str());
        set(p->option(WSUPD_OPT_Server), srv.address().c_str());
        set(p->option(WSUPD_OPT_VerifySignature), 1);
        set(p->option(WSUPD_OPT_VersionsId), 1);
        set(p->option(WSUPD_OPT_KeyPath), srv.install_public_key(tmp.root()).c_str());
        set(p->option(WSUPD_OPT_InstallList), 1);
    }
    void TearDown() override { WSLibDelete(h); }

    // The library takes an int option by address, so the parameter's own address is passed and is
    // valid for this call only. A literal 0 picks this overload and not the pointer one, because
    // int is the exact match.
    int set(unsigned opt, int v) { return WSLibSetOption(h, opt, &v); }
    int set(unsigned opt, const void *v) { return WSLibSetOption(h, opt, v); }
    WSLibRet download()
    {
        // The location is added anew before each pass, so download() and install() can follow one
        // another on the same handle.
        EXPECT_EQ(loc.add(h), 0);
        return WSLibPerform(h, p->service);
    }
    WSLibRet install()
    {
        EXPECT_EQ(loc.add(h), 0);
        set(p->option(WSUPD_OPT_Install), 1);
        // The result is held back so that the install option is off again before returning;
        // otherwise the next download() on this handle would install too.
        WSLibRet r = WSLibPerform(h, p->service);
        set(p->option(WSUPD_OPT_Install), 0);
        return r;
    }
    std::string read(const std::string &rel) { return TempInstall::read_file(dir + "/" + rel); }
    // One line of the versions list in this protocol's form.
    std::string list_line(const std::string &md5, const std::string &path) const
    {
        // The size is fixed at 1. Protocol 2 lines carry two more numbers, audience 0 and
        // component 1, so "c.txt 1" becomes "c.txt 1 0 1".
        return "+ " + md5 + " " + path + " 1" + (p->version == 2 ? " 0 1" : "") + "\n";
    }

    // Members are initialised in the order they are declared, and loc reads both p and tmp, so
    // these have to stay above it.
    const Protocol *p = GetParam();
    TempInstall tmp;
    vt_test::UpdateServer srv;
    void *h = WSLibNew();
    std::string cache, dir;
    // Protocol 2 needs an id of 32 hexadecimal digits where protocol 1 takes a free name. The
    // empty second folder means that component 2 has no local place.
    upd_test::Location loc{p, p->version == 1 ? "loc" : "00112233445566778899aabbccddeeff", tmp.path("var/lib/http/loc"),
                           ""};
};

TEST_P(Updates, HostileOrBrokenServerChangesNothing)
{
    vt_test::UpdateSigningKey other;
    auto not_found = [](const HttpRequest &) { return HttpResponse::text(404, ""); };
    auto silent = [](const HttpRequest &) {
        HttpResponse r;
        r.drop = true;
        return r;
    };
    // A body without a length that never ends.
    auto endless = [](const HttpRequest &) { return HttpResponse::never_ending(std::string(4096, 'e')); };
    // spoil runs after a good set was published as id 3, so a row breaks one thing in an otherwise
    // valid update. The expected code comes from p where the protocols differ.
    struct Case {
        const char *label;
        std::function<void()> spoil;
        WSLibRet expected;
    } cases[] = {
        {"versions.sig made with another key",
         [&] { srv.set_content(loc.versions_sig(3), other.sign(vt_test::update_md5(loc.list_text(srv, 3)))); },
         p->signature},
        {"versions list changed after signing",
         [&] { loc.set_list_text(srv, 3, loc.list_text(srv, 3) + list_line(std::string(32, 'a'), "c.txt")); },
         p->signature},
        {"versions.sig missing", [&] { srv.override_path(loc.versions_sig(3), not_found); }, p->signature},
        // Protocol 1 takes an empty answer for a missing file; protocol 2
        // takes only 404 so.
        {"versions.sig answered with nothing", [&] { srv.override_path(loc.versions_sig(3), silent); },
         p->version == 1 ? p->signature : WSLIB_EEMPTY},
        {"versions.id signed with another key",
         [&] {
             std::string id = *srv.content(loc.versions_id());
             // 12 is the length of the text id value="3". The number is raised to 9 while the
             // signature in the file stays as it was.
             srv.set_content(loc.versions_id(), id.replace(id.find("id value=\"3\""), 12, "id value=\"9\""));
         },
         p->signature},
        {"a listed path that climbs out", [&] { loc.publish(srv, {{'+', "../../escaped.txt", "x"}}, 3); },
         p->index},
        {"an absolute listed path", [&] { loc.publish(srv, {{'+', tmp.path("absolute.txt"), "x"}}, 3); }, p->index},
        {"a listed MD5 that is not hexadecimal, signed",
         [&] {
             // 31 good digits and one "g" keep the right length of 32, so only the check of the
             // digits themselves can refuse the line.
             std::string list = list_line(std::string(31, 'a') + "g", "a.txt");
             loc.set_list_text(srv, 3, list);
             // Signed with the server's own key, so the signature passes and the refusal has to
             // come from reading the list. The signature covers the MD5 of the uncompressed text.
             srv.set_content(loc.versions_sig(3), srv.key().sign(vt_test::update_md5(list)));
         },
         p->index},
        // As long as the listed file: only its MD5 tells it.
        {"a file whose content differs from its MD5",
         [&] { srv.set_content(loc.file(kFiles[0], 3), vt_test::gzip_bytes("alphA")); }, p->md5},
        {"a file that is not gzip", [&] { srv.set_content(loc.file(kFiles[0], 3), "plain bytes"); }, p->md5},
        {"a file missing", [&] { srv.override_path(loc.file(kFiles[1], 3), not_found); }, WSLIB_E404},
        {"a truncated file",
         [&] {
             srv.override_path(loc.file(kFiles[1], 3), [](const HttpRequest &) {
                 HttpResponse r;
                 r.body = vt_test::gzip_bytes(std::string(5000, 'q'));
                 // Half the body and then a closed connection: the pass has to report the broken
                 // transfer, not an MD5 mismatch.
                 r.send_only = r.body.size() / 2;
                 r.close_after_partial = true;
                 return r;
             });
         },
         WSLIB_ECOMM},
        {"a patch that is corrupted",
         [&] {
             // The patch starts from "old a", the content the loop below installs, so it fits the
             // local file and is worth fetching.
             vt_test::UpdatePatch patch{"a.txt", "old a", "alpha", ""};
             loc.publish(srv, kFiles, 3, {patch});
             std::string path = vt_test::UpdateServer::patch_path(patch);
             // A failed ASSERT leaves only this lambda; the row would still go on to its download.
             ASSERT_TRUE(srv.content(path));
             srv.set_content(path, vt_test::gzip_bytes("garbage patch"));
         },
         p->md5},
        {"versions.id that never ends", [&] { srv.override_path(loc.versions_id(), endless); }, WSLIB_ETOOLARGE},
        {"a versions list that never ends", [&] { srv.override_path(loc.versions_list(3), endless); },
         WSLIB_ETOOLARGE},
        {"a patch list that unpacks past the bound of an index",
         [&] { srv.set_content(loc.patch_list(3), vt_test::gzip_bytes(std::string(WSUPD_INDEX_LIMIT + 1, '\n'))); },
         WSLIB_ETOOLARGE},
        {"a listed file that never ends", [&] { srv.override_path(loc.file(kFiles[1], 3), endless); },
         WSLIB_ETOOLARGE},
        {"a listed file announced longer than its listed size",
         [&] {
             // Four bytes more than were published. The handler captures the body by value because
             // it answers requests after spoil has returned.
             std::string body = *srv.content(loc.file(kFiles[1], 3)) + "more";
             srv.override_path(loc.file(kFiles[1], 3),
                               [body](const HttpRequest &) { return HttpResponse::text(200, body); });
         },
         WSLIB_ETOOLARGE},
        {"an index older than the one installed",
         [&] {
             // Id 9 is published only to get a validly signed versions.id, which is stored as the
             // installed one. Publishing id 3 again then makes the server offer 3 against 9.
             loc.publish(srv, kFiles, 9);
             tmp.write_file("var/lib/http/loc/versions.id." + loc.key(), *srv.content(loc.versions_id()));
             loc.publish(srv, kFiles, 3);
         },
         p->older},
    };
    const std::string key = loc.key();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The installed state: "old a" from an earlier update.
        tmp.write_file("var/lib/http/loc/a.txt", "old a");
        unlink((cache + "/" + p->install_list).c_str());
        // Verified downloads of an earlier row would be installed without a
        // new download.
        unlink((dir + "/a.txt.upd").c_str());
        unlink((dir + "/sub/b.txt.upd").c_str());
        // The last row leaves id 9 here; a row added after it would be refused as older and never
        // reach its own fault.
        unlink((dir + "/versions.id." + key).c_str());
        srv.clear_overrides();
        // A fresh set replaces what the previous row edited, so this has to come before spoil and
        // after the overrides are cleared.
        loc.publish(srv, kFiles, 3);
        c.spoil();
        EXPECT_EQ(download(), c.expected);
        EXPECT_EQ(read("a.txt"), "old a");
        EXPECT_FALSE(exists(dir + "/sub/b.txt"));
        // The index must not stay behind under its final name, its .upd name or the compressed
        // name, since the failed pass never completed.
        EXPECT_FALSE(exists(dir + "/versions.dat." + key));
        EXPECT_FALSE(exists(dir + "/versions.dat." + key + ".upd"));
        EXPECT_FALSE(exists(dir + "/versions." + key + ".gzip"));
        EXPECT_FALSE(exists(dir + "/a.txt.gzip"));
        EXPECT_FALSE(exists(cache + "/" + p->install_list));
        EXPECT_FALSE(exists(tmp.path("escaped.txt")));
        EXPECT_FALSE(exists(tmp.path("absolute.txt")));
        EXPECT_EQ(vt_test::update_leftovers(dir), std::vector<std::string>{});
        // A second pass with installing switched on proves that the failed one left no work
        // behind: it finds no files, and "old a" survives this as well.
        EXPECT_EQ(install(), p->no_files);
        EXPECT_EQ(read("a.txt"), "old a");
    }
}

// The suffix function names the runs Protocols/Updates.HostileOrBrokenServerChangesNothing/V1 and
// /V2.
INSTANTIATE_TEST_SUITE_P(Protocols, Updates, ::testing::Values(&upd_test::kProtocol1, &upd_test::kProtocol2),
                         upd_test::protocol_name);

} // namespace
