/*
 * Builds a signed update location in memory and answers HTTP requests for it. publish() lists the
 * files by MD5, gzips their contents, signs the index and swaps in a new map from path to body.
 * The handler set in the constructor looks up overrides first, then that map, and answers 404 when
 * neither knows the path. Keys have no leading '/', and mutex_ guards both maps, as tests may
 * change them while the server answers.
 */
#include "webservices/update/tests/update_server.h"

#include "webservices/http/base64.h"
#include "webservices/patches/tests/patch_maker.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <vtux/md5.h>

namespace upd_test {

std::string md5_hex(const std::string &data)
{
    char text[33] = {};
    MD5Buffer(data.data(), data.size(), text);
    return text;
}

std::string gzip(const std::string &data)
{
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound covers the whole stream, so one deflate() call with Z_FINISH is enough; the string
    // is cut to total_out afterwards.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gunzip(const std::string &data)
{
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[4096];
    int rc;
    // Any result but Z_OK ends the loop: Z_STREAM_END, or an error for damaged or cut-off input,
    // when the bytes decoded until then are returned.
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return out;
}

// The key size is a variable argument read as size_t, hence the cast.
SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)))
{
    if (key_ == nullptr)
        throw std::runtime_error("no key");
}

SigningKey::~SigningKey()
{
    EVP_PKEY_free(key_);
}

std::string SigningKey::public_pem() const
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_);
    char *data = nullptr;
    // data points into memory the BIO owns, so it must be copied before bio is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// No digest is set, so text itself is padded and signed, not a hash of it. The padding takes at
// least 11 bytes, which leaves 117 of the 128 in a 1024-bit key.
std::string SigningKey::sign(const std::string &text) const
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    size_t len = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    EVP_PKEY_sign(ctx.get(), nullptr, &len, in, text.size());
    std::string sig(len, '\0');
    EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len, in, text.size());
    sig.resize(len);
    return sig;
}

UpdateServer::UpdateServer(std::string remote) : remote_(std::move(remote))
{
    server_.handle([this](const vt_test::HttpRequest &request) {
        std::string path = request.path();
        while (!path.empty() && path[0] == '/')
            path.erase(0, 1);
        std::function<vt_test::HttpResponse(const vt_test::HttpRequest &)> fn;
        std::optional<std::string> body;
        {
            // The answer is copied under the lock and used after its release, so an override may
            // itself call content() or set_content(), which lock the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            auto o = overrides_.find(path);
            if (o != overrides_.end())
                fn = o->second;
            auto f = files_.find(path);
            if (f != files_.end())
                body = f->second;
        }
        if (fn)
            return fn(request);
        if (!body)
            return vt_test::HttpResponse::text(404, "not here");
        return vt_test::serve_content(request, *body);
    });
}

// For remote "loc", id 5 and path "a/b.txt" this gives "loc_5/avx/a/b.txt.gzip"; "system/x" gives
// "loc_5/system/x.gzip". With id 0 the folder is plain "loc".
std::string UpdateServer::remote_file_path(const PublishedFile &f, int id) const
{
    bool system = f.path.compare(0, 7, "system/") == 0;
    std::string rest = system ? f.path.substr(7) : f.path;
    std::string dir = id ? remote_ + "_" + std::to_string(id) : remote_;
    return dir + "/" + (system ? "system/" : "avx/") + rest + ".gzip";
}

// Replaces all that was published or set before; overrides stay. The new map is built without the
// lock and moved in whole, so no request finds a half-built state.
void UpdateServer::publish(const std::vector<PublishedFile> &files, int id, const std::vector<Patch> &patches)
{
    std::map<std::string, std::string> out;
    std::string dat;
    for (const auto &f : files) {
        dat += std::string(1, f.sign) + " " + md5_hex(f.content) + " " + f.path + " " +
               std::to_string(f.content.size()) + "\n";
        if (f.sign != '-')
            out[remote_file_path(f, id)] = gzip(f.content);
    }
    std::string dir = id ? remote_ + "_" + std::to_string(id) : remote_;
    std::string dat_md5 = md5_hex(dat);
    out[dir + "/versions.dat"] = dat;
    out[dir + "/versions.sig"] = key_.sign(dat_md5);
    char signed_text[128];
    // 63 characters plus the digits of id, which fits both the buffer and the 117 bytes sign() can
    // take. The signature covers this exact text, with a space before "/>" that the XML below does
    // not have.
    snprintf(signed_text, sizeof signed_text, "<id value=\"%d\" /><md5 value=\"%s\" />", id, dat_md5.c_str());
    std::string sig = key_.sign(signed_text);
    std::string b64(4 * ((sig.size() + 2) / 3) + 1, '\0');
    CBase64 enc;
    b64.resize(enc.Encode(reinterpret_cast<const unsigned char *>(sig.data()), sig.size(), b64.data()));
    out[remote_ + "/versions.id"] = "<?xml version=\"1.0\"?>\n<versions><all><id value=\"" + std::to_string(id) +
                                    "\"/><md5 value=\"" + dat_md5 + "\"/></all><sig>" + b64 + "</sig></versions>\n";
    std::string pdat;
    for (const auto &p : patches) {
        // When actual is set, the patch yields that content while its listed name still promises
        // the MD5 of to.
        std::string bytes = make_patch_bytes(p.from, p.actual.empty() ? p.to : p.actual);
        std::string listed = md5_hex(p.from) + "-" + md5_hex(p.to) + "-" + p.name;
        pdat += "* " + md5_hex(bytes) + " " + listed + " " + std::to_string(bytes.size()) + "\n";
        std::string to = md5_hex(p.to);
        // Patches lie outside remote_, in four folders named by the first digits of the new
        // content's MD5: "9F3A..." goes below v1/patches/9/F/3/A.
        out[std::string("v1/patches/") + to[0] + "/" + to[1] + "/" + to[2] + "/" + to[3] + "/" + listed + ".gzip"] =
            gzip(bytes);
    }
    out[dir + "/patches.dat.gz"] = gzip(pdat);
    std::lock_guard lock(mutex_);
    files_ = std::move(out);
}

void UpdateServer::override_path(const std::string &path,
                                 std::function<vt_test::HttpResponse(const vt_test::HttpRequest &)> fn)
{
    std::lock_guard lock(mutex_);
    overrides_[path] = std::move(fn);
}

void UpdateServer::clear_overrides()
{
    std::lock_guard lock(mutex_);
    overrides_.clear();
}

std::optional<std::string> UpdateServer::content(const std::string &path) const
{
    std::lock_guard lock(mutex_);
    auto f = files_.find(path);
    return f == files_.end() ? std::nullopt : std::optional<std::string>(f->second);
}

// Changes one body only: the index and its signatures are not made again. The next publish() drops
// the change.
void UpdateServer::set_content(const std::string &path, const std::string &body)
{
    std::lock_guard lock(mutex_);
    files_[path] = body;
}

std::vector<std::string> UpdateServer::requested() const
{
    std::vector<std::string> out;
    for (const auto &r : server_.requests()) {
        std::string p = r.path();
        while (!p.empty() && p[0] == '/')
            p.erase(0, 1);
        out.push_back(p);
    }
    return out;
}

// Patch bytes from the test-side patch maker.
std::string make_patch_bytes(const std::string &from, const std::string &to)
{
    patch_maker::Bytes a(from.begin(), from.end()), b(to.begin(), to.end());
    patch_maker::Bytes p = patch_maker::make_patch(a, b, patch_maker::simple_triples(a, b));
    return std::string(p.begin(), p.end());
}

} // namespace upd_test
