/*
 * Builds signed update trees in memory and serves them over HTTP. publish and publish_v2 turn a
 * file list into a map from path to body: they gzip each file, write a list line with its MD5 and
 * packed size, sign the list's MD5 and hand the map to replace_location, which swaps it in as one
 * unit. The handler set up by the constructor looks a request up in the overrides first, then in
 * these maps. mutex_ guards both, so a test may publish or change overrides while requests are
 * being answered. Publishing and the tests share the static path functions, so both follow a
 * layout change made there.
 */
#include <vt_test/update_server.h>

#include "core/base/ownership.h"
#include "webservices/patches/tests/patch_maker.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vt_test {

namespace {

std::string hex_upper(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0xA7 becomes "A7".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string base64(const std::string &data)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. A 128-byte signature makes 43 groups, so 173 bytes are reserved;
    // the returned count, 172, leaves the NUL out and the resize drops it.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// "A/B/C/D/" of an MD5 text.
std::string fan_out(const std::string &md5)
{
    // md5 must hold at least four characters; "900150..." gives "9/0/0/1/".
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += std::string(1, static_cast<char>(toupper(static_cast<unsigned char>(md5[i])))) + "/";
    return out;
}

std::string prefix_of(const std::string &rel_web)
{
    return rel_web.empty() ? std::string() : rel_web + "/";
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void make_dirs(const std::string &path)
{
    // The search starts at 1 to skip the root's slash and makes every prefix that ends before a
    // slash. The part after the last slash is the file name and is not created. A folder that
    // already exists just makes its mkdir fail, which does no harm.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0755);
}

} // namespace

std::string update_md5(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    return hex_upper(digest, n);
}

std::string gzip_bytes(const std::string &data)
{
    z_stream z{};
    // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own. The default
    // header holds no name or time, so equal data gives equal bytes and the listed sizes can be
    // computed again elsewhere.
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. With this much room a single deflate call with
    // Z_FINISH can write the whole result.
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

std::string gunzip_bytes(const std::string &data)
{
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[4096];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        // Z_OK means there may be more, so the loop goes on with an empty buffer. The end of the
        // stream, damaged data or input that stops short gives another code and ends it; what was
        // unpacked until then is returned.
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return out;
}

namespace {

void collect_leftovers(const std::string &dir, const std::string &rel, std::vector<std::string> &out)
{
    // dir stays the same through the recursion and only rel grows, starting as "", so each
    // reported path begins with '/'. A folder that cannot be opened adds nothing.
    DIR *d = opendir((dir + rel).c_str());
    if (d == nullptr)
        return;
    auto ends = [](const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        std::string path = rel + "/" + name;
        // Without this the recursion would enter "." and ".." again and again.
        if (name == "." || name == "..")
            continue;
        if (e->d_type == DT_DIR)
            collect_leftovers(dir, path, out);
        else if (ends(name, ".gzip") || ends(name, ".gz") ||
                 ((name.rfind("versions", 0) == 0 || name.rfind("patches", 0) == 0) && ends(name, ".upd")))
            out.push_back(path);
    }
    closedir(d);
}

} // namespace

std::string incompressible_bytes(size_t n)
{
    std::string out;
    // A linear congruential generator that relies on uint32_t wrapping round. Bits 16 to 23 are
    // taken because the low bits repeat after short periods. The start value is fixed, so the
    // bytes are the same in every run (0x00, 0xC6, ...) and a shorter result is the beginning of a
    // longer one.
    for (uint32_t x = 1; out.size() < n; x = x * 1103515245 + 12345)
        out.push_back(static_cast<char>(x >> 16));
    return out;
}

std::vector<std::string> update_leftovers(const std::string &dir)
{
    std::vector<std::string> out;
    collect_leftovers(dir, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

std::string patch_bytes(const std::string &from, const std::string &to)
{
    patch_maker::Bytes a(from.begin(), from.end()), b(to.begin(), to.end());
    patch_maker::Bytes p = patch_maker::make_patch(a, b, patch_maker::simple_triples(a, b));
    return std::string(p.begin(), p.end());
}

// The cast matters: EVP_PKEY_Q_keygen is variadic and reads the RSA key length as a size_t, so a
// plain int would be the wrong type.
UpdateSigningKey::UpdateSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)))
{
    if (key_ == nullptr)
        throw std::runtime_error("no key");
}

UpdateSigningKey::~UpdateSigningKey()
{
    EVP_PKEY_free(key_);
}

std::string UpdateSigningKey::public_pem() const
{
    vt::c_ptr<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key_);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // data points into memory owned by bio, so the text is copied out before bio is freed.
    return std::string(data, static_cast<size_t>(n));
}

std::string UpdateSigningKey::sign(const std::string &text) const
{
    // No digest is set, so text itself goes into the padded block. With this key it may be at most
    // 117 bytes long (128 less 11 of padding); an MD5 text takes 32.
    vt::c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key_, nullptr));
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    size_t len = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    // The first call, without a buffer, only asks for the largest size; the second signs and sets
    // len to the real one.
    EVP_PKEY_sign(ctx.get(), nullptr, &len, in, text.size());
    std::string sig(len, '\0');
    EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len, in, text.size());
    sig.resize(len);
    return sig;
}

UpdateServer::UpdateServer(std::string default_remote) : default_remote_(std::move(default_remote))
{
    // The handler uses this object's members. server_ is declared last and so is destroyed first,
    // while they still exist.
    server_.handle([this](const HttpRequest &request) {
        std::string path = request.path();
        while (!path.empty() && path[0] == '/')
            path.erase(0, 1);
        std::function<HttpResponse(const HttpRequest &)> fn;
        std::optional<std::string> body;
        {
            // The override and the body are copied under the lock and used after it is released.
            // An override may therefore stall without blocking others, or call content and
            // set_content, which take the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            auto o = overrides_.find(path);
            fn = o != overrides_.end() ? o->second : override_all_;
            for (const auto &[location, files] : locations_) {
                auto f = files.find(path);
                if (f != files.end())
                    body = f->second;
            }
        }
        if (fn)
            return fn(request);
        if (!body)
            return HttpResponse::text(404, "not here");
        return serve_content(request, *body);
    });
}

std::string UpdateServer::install_public_key(const std::string &root) const
{
    std::string path = root + "/etc/certs/update.pem";
    make_dirs(path);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the path is returned.
    std::ofstream(path, std::ios::binary) << key_.public_pem();
    return path;
}

std::string UpdateServer::v2_name(const std::string &id)
{
    // The id is cut into its first three groups of four and then repeated whole: "001122334455..."
    // lies below "0011/2233/4455/". Fewer than eight characters make substr throw. The relative
    // web path is left to the caller.
    return "v2/locations/" + id.substr(0, 4) + "/" + id.substr(4, 4) + "/" + id.substr(8, 4) + "/" + id;
}

std::string UpdateServer::v1_file_path(const std::string &remote, const UpdateFile &f, int id)
{
    // With remote "avx" and id 2, "system/s.bin" becomes "avx_2/system/s.bin.gzip" and "a.txt"
    // becomes "avx_2/avx/a.txt.gzip".
    bool system = f.path.compare(0, 7, "system/") == 0;
    std::string rest = system ? f.path.substr(7) : f.path;
    std::string dir = id ? remote + "_" + std::to_string(id) : remote;
    return dir + "/" + (system ? "system/" : "avx/") + rest + ".gzip";
}

std::string UpdateServer::repository_path(const UpdateFile &f, const std::string &rel_web)
{
    // Only the base name and the content count, so the same file listed in two folders shares one
    // repository entry.
    std::string md5 = update_md5(f.content);
    return prefix_of(rel_web) + "v2/repository/" + fan_out(md5) + base_name(f.path) + "." + md5 + ".gzip";
}

std::string UpdateServer::patch_path(const UpdatePatch &p, const std::string &rel_web)
{
    // The path uses the promised content p.to even when p.actual is set, so a patch with a wrong
    // result still lies where a client looks for it.
    std::string to = update_md5(p.to);
    return prefix_of(rel_web) + "v1/patches/" + fan_out(to) + update_md5(p.from) + "-" + to + "-" + p.name + ".gzip";
}

UpdateFile UpdateServer::product_update(const std::string &version, const std::string &info_file,
                                        const std::string &url)
{
    return UpdateFile{'+', "product_update", version + "\n" + info_file + "\n" + url + "\n"};
}

std::string UpdateServer::versions_id(int id, const std::string &list_md5) const
{
    char signed_text[128];
    // The signature covers this text, not the XML below, and the two differ: here a space stands
    // before each "/>". With a one-digit id it is 64 characters long, which fits both the buffer
    // and the 117 bytes sign can take.
    snprintf(signed_text, sizeof signed_text, "<id value=\"%d\" /><md5 value=\"%s\" />", id, list_md5.c_str());
    return "<?xml version=\"1.0\"?>\n<versions><all><id value=\"" + std::to_string(id) + "\"/><md5 value=\"" +
           list_md5 + "\"/></all><sig>" + base64(key_.sign(signed_text)) + "</sig></versions>\n";
}

std::string UpdateServer::add_patches(const std::vector<UpdatePatch> &patches, const std::string &rel_web,
                                      Files &out) const
{
    std::string list;
    for (const auto &p : patches) {
        // When actual is set, the patch is built to produce that, while the list line and the path
        // still promise p.to.
        std::string bytes = patch_bytes(p.from, p.actual.empty() ? p.to : p.actual);
        std::string listed = update_md5(p.from) + "-" + update_md5(p.to) + "-" + p.name;
        std::string served = gzip_bytes(bytes);
        // The MD5 is that of the unpacked patch, but the size is that of its gzip form, as for
        // listed files.
        list += "* " + update_md5(bytes) + " " + listed + " " + std::to_string(served.size()) + "\n";
        out[patch_path(p, rel_web)] = std::move(served);
    }
    return list;
}

void UpdateServer::publish(const std::string &remote, const std::vector<UpdateFile> &files, int id,
                           const std::vector<UpdatePatch> &patches)
{
    Files out;
    std::string dat;
    for (const auto &f : files) {
        std::string served = gzip_bytes(f.content);
        dat += std::string(1, f.sign) + " " + update_md5(f.content) + " " + f.path + " " +
               std::to_string(served.size()) + "\n";
        // A '-' entry is listed but has no body, so a request for its file gets 404.
        if (f.sign != '-')
            out[v1_file_path(remote, f, id)] = std::move(served);
    }
    std::string dir = id ? remote + "_" + std::to_string(id) : remote;
    std::string dat_md5 = update_md5(dat);
    out[dir + "/versions.dat"] = dat;
    out[dir + "/versions.sig"] = key_.sign(dat_md5);
    // Always below remote itself, not dir, because this file is what tells a client the id.
    out[remote + "/versions.id"] = versions_id(id, dat_md5);
    // add_patches also puts the patch files into out. It runs before out[...] on the left is
    // evaluated, and map insertions leave other entries in place. Without patches the result is
    // the gzip form of an empty list.
    out[dir + "/patches.dat.gz"] = gzip_bytes(add_patches(patches, "", out));
    replace_location(remote, std::move(out));
}

void UpdateServer::publish_v2(const std::string &location_id, const std::vector<UpdateFile> &files, int id,
                              const std::vector<UpdatePatch> &patches, const std::string &rel_web)
{
    Files out;
    std::string list;
    for (const auto &f : files) {
        std::string served = gzip_bytes(f.content);
        list += std::string(1, f.sign) + " " + update_md5(f.content) + " " + f.path + " " +
                std::to_string(served.size()) + " " + std::to_string(f.audience) + " " +
                std::to_string(f.component) + "\n";
        if (f.sign != '-')
            out[repository_path(f, rel_web)] = std::move(served);
    }
    std::string base = prefix_of(rel_web) + v2_name(location_id) + "/";
    // Stays empty for id 0, giving "versions.sig"; id 5 gives "versions_5.sig". "versions.id"
    // never carries the suffix.
    std::string n;
    if (id != 0)
        n.append(1, '_').append(std::to_string(id));
    std::string list_md5 = update_md5(list);
    out[base + "versions.id"] = versions_id(id, list_md5);
    out[base + "versions" + n + ".sig"] = key_.sign(list_md5);
    out[base + "versions" + n + ".gzip"] = gzip_bytes(list);
    out[base + "patches" + n + ".gzip"] = gzip_bytes(add_patches(patches, rel_web, out));
    // The key includes the relative web path, so one location id published under two web paths
    // counts as two locations.
    replace_location(base, std::move(out));
}

void UpdateServer::replace_location(const std::string &location, Files files)
{
    std::lock_guard lock(mutex_);
    // The old map goes as a whole, including bodies changed by set_content; overrides are kept
    // apart and stay in force.
    locations_[location] = std::move(files);
}

void UpdateServer::override_path(const std::string &path, std::function<HttpResponse(const HttpRequest &)> fn)
{
    std::lock_guard lock(mutex_);
    // The key must have no leading '/', since the handler strips it from requests. An empty fn
    // stored here lets the path through to its published body even while override_all_ is set.
    overrides_[path] = std::move(fn);
}

void UpdateServer::override_all(std::function<HttpResponse(const HttpRequest &)> fn)
{
    std::lock_guard lock(mutex_);
    override_all_ = std::move(fn);
}

void UpdateServer::clear_overrides()
{
    std::lock_guard lock(mutex_);
    overrides_.clear();
    override_all_ = nullptr;
}

std::optional<std::string> UpdateServer::content(const std::string &path) const
{
    std::lock_guard lock(mutex_);
    for (const auto &[location, files] : locations_) {
        auto f = files.find(path);
        if (f != files.end())
            return f->second;
    }
    return std::nullopt;
}

void UpdateServer::set_content(const std::string &path, const std::string &body)
{
    std::lock_guard lock(mutex_);
    for (auto &[location, files] : locations_) {
        auto f = files.find(path);
        if (f != files.end()) {
            // Only the body changes: lists, MD5s and signatures still describe the old one, which
            // is how a corrupted download can be played.
            f->second = body;
            return;
        }
    }
    // A path nobody published goes into a location of its own named "", so publishing another
    // location does not remove it.
    locations_[""][path] = body;
}

std::vector<std::string> UpdateServer::requested() const
{
    std::vector<std::string> out;
    // The record is kept by the HTTP server, so mutex_ is not needed; slashes are stripped as in
    // the handler, so the results compare directly with published paths.
    for (const auto &r : server_.requests()) {
        std::string p = r.path();
        while (!p.empty() && p[0] == '/')
            p.erase(0, 1);
        out.push_back(p);
    }
    return out;
}

} // namespace vt_test
