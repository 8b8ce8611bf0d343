/*
 * Exercises the signature code end to end with key pairs generated at run time. The tests write a
 * public key as PEM into a temporary directory, open it through libsig_open, and feed it blocks
 * made by sign with the matching private key or an unrelated one. The two keys are shared by the
 * whole suite, while the directory belongs to one test. The cases cover recovered text, rejected
 * signatures and the limits on the key file.
 */
#include "webservices/signature/libsig.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A fresh key pair for each use: no key material is kept in the tree.
Key make_key(unsigned bits)
{
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free);
}

// The memory BIO owns the bytes behind data, so they are copied into the string before the BIO is
// freed on return.
std::string public_pem(EVP_PKEY *key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// Signature block as the publisher makes it: PKCS #1 v1.5 type 1 over the text.
std::vector<unsigned char> sign(EVP_PKEY *key, const std::string &text)
{
    // No digest type is set on the context, so the text itself is padded and signed, without a
    // hash identifier in front. That is what lets the test read back exactly the same text.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    size_t len = 0;
    // The first call has no output buffer and just reports the size needed; the second one signs.
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len,
                            reinterpret_cast<const unsigned char *>(text.data()), text.size()), 1);
    std::vector<unsigned char> sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len,
                            reinterpret_cast<const unsigned char *>(text.data()), text.size()), 1);
    sig.resize(len);
    return sig;
}

// Key generation is slow, so both pairs are made once in SetUpTestSuite. They are released from
// their smart pointers there and must be freed by hand in TearDownTestSuite.
class Signature : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        key = make_key(1024).release();
        other = make_key(1024).release();
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(key);
        EVP_PKEY_free(other);
    }
    static EVP_PKEY *key;
    static EVP_PKEY *other;
    vt_test::TempInstall dir;
};
EVP_PKEY *Signature::key = nullptr;
EVP_PKEY *Signature::other = nullptr;

} // namespace

TEST_F(Signature, RecoversTheSignedDigestText)
{
    dir.write_file("key.pem", public_pem(key));
    const std::string path = dir.path("key.pem");
    libsig_handle h = libsig_open(path.c_str());
    ASSERT_NE(h, nullptr);
    const std::string digest = "0123456789ABCDEF0123456789ABCDEF";
    auto sig = sign(key, digest);
    // 1024 bits / 8 = 128 bytes.
    ASSERT_EQ(sig.size(), 128u);
    char *text = nullptr;
    ASSERT_EQ(libsig_get_checksum(h, &text, sig.data(), sig.size()), 0);
    EXPECT_STREQ(text, digest.c_str());
    libsig_free_checksum(h, &text);
    EXPECT_EQ(text, nullptr);

    // This text is 16 + 12 + 32 + 4 = 64 bytes long. The padding takes at least 11 of the 128
    // bytes, so up to 117 would fit.
    const std::string id = "<id value=\"7\" /><md5 value=\"" + digest + "\" />";
    sig = sign(key, id);
    ASSERT_EQ(libsig_get_checksum(h, &text, sig.data(), sig.size()), 0);
    EXPECT_EQ(std::string(text), id);
    libsig_free_checksum(h, &text);
    libsig_close(h);
}

TEST_F(Signature, ForeignOrMisSizedSignaturesFail)
{
    dir.write_file("key.pem", public_pem(key));
    const std::string path = dir.path("key.pem");
    libsig_handle h = libsig_open(path.c_str());
    ASSERT_NE(h, nullptr);
    const std::string digest = "0123456789ABCDEF0123456789ABCDEF";
    // The foreign block has the right size, so it passes the length check and reaches the RSA
    // step. A wrong key nearly always breaks the padding, but by chance it may look valid, so
    // either outcome is accepted as long as the digest does not come back.
    auto foreign = sign(other, digest);
    char *text = nullptr;
    int rc = libsig_get_checksum(h, &text, foreign.data(), foreign.size());
    if (rc == 0) {
        EXPECT_NE(std::string(text), digest);
        libsig_free_checksum(h, &text);
    } else {
        EXPECT_EQ(strncmp(h->message, "SSL error: ", 11), 0) << h->message;
    }
    auto sig = sign(key, digest);
    // One byte short gives 127; the two zeros pushed later give 129, one too long.
    sig.pop_back();
    EXPECT_EQ(libsig_get_checksum(h, &text, sig.data(), sig.size()), -1);
    EXPECT_STREQ(h->message, "Invalid signature: file size differs from key size");
    EXPECT_EQ(h->code, kLibsigSignatureSize);
    sig.push_back(0);
    sig.push_back(0);
    EXPECT_EQ(libsig_get_checksum(h, &text, sig.data(), sig.size()), -1);
    EXPECT_EQ(libsig_get_checksum(nullptr, &text, sig.data(), sig.size()), -1);
    libsig_close(h);
}

TEST_F(Signature, KeyFileLimits)
{
    // Newlines after the END line change the file size without changing the key, so the first two
    // cases differ in the size limit alone.
    const std::string pem = public_pem(key);
    struct Case {
        const char *name;
        std::string content;
        bool opens;
    } cases[] = {
        {"4096 bytes", pem + std::string(4096 - pem.size(), '\n'), true},
        {"4097 bytes", pem + std::string(4097 - pem.size(), '\n'), false},
        {"empty", "", false},
        {"no key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir.write_file("k.pem", c.content);
        libsig_handle h = libsig_open(dir.path("k.pem").c_str());
        EXPECT_EQ(h != nullptr, c.opens);
        // A null handle from the failing cases is accepted here.
        libsig_close(h);
    }
    EXPECT_EQ(libsig_open(dir.path("missing.pem").c_str()), nullptr);
    EXPECT_EQ(libsig_open(nullptr), nullptr);
}
