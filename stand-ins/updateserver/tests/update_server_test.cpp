// The test update server lays out what it publishes where each protocol
// asks for it, signed with its key.
#include <vt_test/temp_install.h>
#include <vt_test/update_server.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

namespace {

using vt_test::UpdateServer;

// The text a signature decrypts to with the public key.
std::string recover(const std::string &pem, const std::string &signature)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // No digest is set on ctx, so what comes back is the padded text itself;
    // UpdateSigningKey::sign sets none either, and the two must stay alike.
    EVP_PKEY_verify_recover_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    // n goes in as the room available and comes back as the length recovered. A 1024-bit key
    // leaves at most 117 bytes after PKCS #1 padding, so 512 is ample.
    std::string out(512, '\0');
    size_t n = out.size();
    const auto *in = reinterpret_cast<const unsigned char *>(signature.data());
    // A signature made with another key or changed afterwards recovers to "", which cannot equal
    // the 32-digit MD5 the tests compare it with.
    if (EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n, in, signature.size()) != 1)
        return "";
    out.resize(n);
    return out;
}

TEST(UpdateServerStandIn, LayoutsOfBothProtocols)
{
    vt_test::TempInstall tmp;
    UpdateServer srv;
    std::string pem_path = srv.install_public_key(tmp.root());
    EXPECT_EQ(pem_path, tmp.path("etc/certs/update.pem"));
    std::string pem = vt_test::TempInstall::read_file(pem_path);

    auto product = UpdateServer::product_update("5.1.2", "mail.inf", "http://example.invalid/notes");
    EXPECT_EQ(product.path, "product_update");
    EXPECT_EQ(product.content, "5.1.2\nmail.inf\nhttp://example.invalid/notes\n");

    // Id 2 puts the files below "avx_2", while "versions.id" stays below plain "avx", where it can
    // be found before the id is known.
    srv.publish("avx", {{'+', "a.txt", "alpha"}, {'+', "system/s.bin", "sys"}, product}, 2);
    std::string dat = *srv.content("avx_2/versions.dat");
    // The slice is the sign and a space (2), the MD5 (32) and one more space, so the first 35
    // characters of the first line.
    EXPECT_EQ(dat.substr(0, 2 + 32 + 1), "+ " + vt_test::update_md5("alpha") + " ");
    EXPECT_EQ(recover(pem, *srv.content("avx_2/versions.sig")), vt_test::update_md5(dat));
    EXPECT_TRUE(srv.content("avx/versions.id"));
    EXPECT_EQ(vt_test::gunzip_bytes(*srv.content("avx_2/avx/a.txt.gzip")), "alpha");
    EXPECT_EQ(vt_test::gunzip_bytes(*srv.content("avx_2/system/s.bin.gzip")), "sys");
    EXPECT_TRUE(srv.content("avx_2/avx/product_update.gzip"));

    const std::string id = "00112233445566778899aabbccddeeff";
    vt_test::UpdatePatch patch{"b.txt", "old", "new", ""};
    srv.publish_v2(id, {{'+', "x/b.txt", "new", 3, 7}}, 5, {patch}, "web");
    const std::string base = "web/v2/locations/0011/2233/4455/" + id + "/";
    std::string list = vt_test::gunzip_bytes(*srv.content(base + "versions_5.gzip"));
    // The size is that of the download, the file's gzip form.
    EXPECT_EQ(list, "+ " + vt_test::update_md5("new") + " x/b.txt " + std::to_string(vt_test::gzip_bytes("new").size()) +
                        " 3 7\n");
    // The signature covers the MD5 of the list before compression, so the list has to be unpacked
    // before the two can be compared.
    EXPECT_EQ(recover(pem, *srv.content(base + "versions_5.sig")), vt_test::update_md5(list));
    EXPECT_TRUE(srv.content(base + "versions.id"));
    std::string md5 = vt_test::update_md5("new");
    std::string repository = "web/v2/repository/" + md5.substr(0, 1) + "/" + md5.substr(1, 1) + "/" +
                             md5.substr(2, 1) + "/" + md5.substr(3, 1) + "/b.txt." + md5 + ".gzip";
    EXPECT_EQ(UpdateServer::repository_path({'+', "x/b.txt", "new"}, "web"), repository);
    EXPECT_EQ(vt_test::gunzip_bytes(*srv.content(repository)), "new");
    // The fan-out folders come from the MD5 of the new content, not of the old one; only the first
    // level is checked here.
    EXPECT_EQ(UpdateServer::patch_path(patch, "web").rfind("web/v1/patches/" + md5.substr(0, 1) + "/", 0), 0u);
    EXPECT_TRUE(srv.content(UpdateServer::patch_path(patch, "web")));
    // A patch line joins old MD5, new MD5 and name with dashes, then a space and the size, hence
    // the dash before the name and the space after it.
    EXPECT_NE(vt_test::gunzip_bytes(*srv.content(base + "patches_5.gzip")).find("-b.txt "), std::string::npos);

    // A location published again replaces its own files, not the others'.
    srv.publish("avx", {{'+', "a.txt", "alpha 2"}}, 3);
    EXPECT_FALSE(srv.content("avx_2/versions.dat"));
    EXPECT_TRUE(srv.content("avx_3/versions.dat"));
    // The repository file belongs to the location keyed by base, so publishing "avx" leaves it
    // alone.
    EXPECT_TRUE(srv.content(repository));
}

// A path's own override wins over the one for every path; requests are
// recorded whoever answers them.
TEST(UpdateServerStandIn, OverridesOfOnePathAndOfAll)
{
    UpdateServer srv;
    srv.publish("avx", {{'+', "a.txt", "alpha"}}, 0);
    srv.override_all([](const vt_test::HttpRequest &) { return vt_test::HttpResponse::text(202, "busy"); });
    srv.override_path("avx/versions.dat", [](const vt_test::HttpRequest &) {
        return vt_test::HttpResponse::text(404, "gone");
    });
    // Targets carry the leading '/' of a real request; the server strips it before it looks a path
    // up.
    vt_test::HttpRequest id, dat;
    id.target = "/avx/versions.id";
    dat.target = "/avx/versions.dat";
    EXPECT_EQ(srv.http().answer(id).status, 202);
    EXPECT_EQ(srv.http().answer(dat).status, 404);
    srv.clear_overrides();
    EXPECT_EQ(srv.http().answer(id).status, 200);
    // The last entry is the request made after clear_overrides, which drops the overrides but not
    // the record.
    EXPECT_EQ(srv.requested(), (std::vector<std::string>{"avx/versions.id", "avx/versions.dat", "avx/versions.id"}));
}

TEST(UpdateServerStandIn, LeftoversOfATransfer)
{
    vt_test::TempInstall tmp;
    // Four of these must not be counted: "a.txt" and "versions.dat.K" lack the endings looked for,
    // and "a.txt.upd" and "sub/c.bin.upd" end in ".upd" without an index name in front.
    for (const char *f : {"a.txt", "a.txt.upd", "a.txt.gzip", "sub/b.gz", "versions.dat.K.upd", "versions.dat.K",
                          "patches.dat.K.upd", "sub/c.bin.upd"})
        tmp.write_file(std::string("loc/") + f, "x");
    EXPECT_EQ(vt_test::update_leftovers(tmp.path("loc")),
              (std::vector<std::string>{"/a.txt.gzip", "/patches.dat.K.upd", "/sub/b.gz", "/versions.dat.K.upd"}));
}

} // namespace
