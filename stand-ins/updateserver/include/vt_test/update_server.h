// The test update server: publishes update locations the way a publisher
// does and serves them from the loopback HTTP server, for both update
// protocols. Everything it publishes is signed with a key pair made when the
// server is made; install_public_key writes the public half where an
// installation looks for it ("etc/certs/update.pem").
//
// Protocol 1 (publish): a location "<remote>" gets "<remote>/versions.id"
// and, below "<remote>" (id 0) or "<remote>_<id>", "versions.dat",
// "versions.sig", "patches.dat.gz" and each file as "avx/<path>.gzip"
// ("system/<rest>.gzip" for a path "system/<rest>").
//
// Protocol 2 (publish_v2): a location id of 32 characters gets, below
// "[<relative web path>/]v2/locations/aaaa/bbbb/cccc/<id>/", "versions.id",
// "versions.sig" or "versions_<N>.sig", "versions.gzip" or
// "versions_<N>.gzip", "patches.gzip" or "patches_<N>.gzip"; its files lie
// in the repository "[<rwp>/]v2/repository/A/B/C/D/<base>.<MD5>.gzip".
//
// Patches of both protocols lie below "[<rwp>/]v1/patches/T/O/M/D/" as
// "<from MD5>-<to MD5>-<base>.gzip". A list line gives the MD5 of a file's
// content and the size of what is downloaded for it (its gzip form), which
// the update service counts its received bytes against. Publishing a
// location again replaces what it published before; other locations stay.
// Single paths, or all of them, can be answered otherwise (404, 202,
// stalls, corrupted or endless bodies) to play a broken or hostile server,
// and every request is recorded.
#pragma once

#include <vt_test/http_server.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace vt_test {

// Upper-case hexadecimal MD5 of data.
std::string update_md5(const std::string &data);
// gzip and gunzip of whole byte strings.
std::string gzip_bytes(const std::string &data);
std::string gunzip_bytes(const std::string &data);
// A binary patch turning from into to.
std::string patch_bytes(const std::string &from, const std::string &to);
// n bytes that gzip cannot shrink: a file whose download is listed about as
// large as its content.
std::string incompressible_bytes(size_t n);
// What an update client leaves in a location's folder while a transfer
// runs, relative to the folder and sorted: downloads (".gzip", ".gz") and
// index twins ("versions..." and "patches..." ending ".upd"). Files checked
// and waiting for installation (a listed file's ".upd") are not counted.
std::vector<std::string> update_leftovers(const std::string &dir);

// The update signing key: a 1024-bit RSA pair made for the test.
class UpdateSigningKey {
public:
    UpdateSigningKey();
    ~UpdateSigningKey();
    UpdateSigningKey(const UpdateSigningKey &) = delete;
    UpdateSigningKey &operator=(const UpdateSigningKey &) = delete;

    std::string public_pem() const;
    // The PKCS #1 v1.5 type 1 block of text, as the index signatures are.
    std::string sign(const std::string &text) const;

private:
    EVP_PKEY *key_ = nullptr;
};

// One listed file. audience and component count for protocol 2 only.
struct UpdateFile {
    char sign = '+';
    std::string path;    // as listed ("a/b.txt"; protocol 1 also "system/x")
    std::string content;
    int audience = 0;    // toWhomItApplies, 0 to 4
    int component = 1;   // 1 to 32
};

// A binary patch from one content of a file to another.
struct UpdatePatch {
    std::string name;   // base name of the patched file
    std::string from;   // old content
    std::string to;     // new content
    std::string actual; // when set: what the patch really produces
};

class UpdateServer {
public:
    // default_remote: the protocol-1 location of the short publish form.
    explicit UpdateServer(std::string default_remote = "");

    // Writes the public key to "etc/certs/update.pem" below the installation
    // directory root (folders made as needed) and returns its path.
    std::string install_public_key(const std::string &root) const;

    // Publishes a state of a protocol-1 location.
    void publish(const std::string &remote, const std::vector<UpdateFile> &files, int id,
                 const std::vector<UpdatePatch> &patches = {});
    void publish(const std::vector<UpdateFile> &files, int id, const std::vector<UpdatePatch> &patches = {})
    {
        publish(default_remote_, files, id, patches);
    }
    // Publishes a state of a protocol-2 location (location_id: 32 characters).
    void publish_v2(const std::string &location_id, const std::vector<UpdateFile> &files, int id,
                    const std::vector<UpdatePatch> &patches = {}, const std::string &rel_web = "");
    // The "product_update" file announcing a new product version.
    static UpdateFile product_update(const std::string &version, const std::string &info_file,
                                     const std::string &url);

    // Where things lie on the server (no leading '/').
    static std::string v2_name(const std::string &location_id); // "v2/locations/.../<id>"
    static std::string v1_file_path(const std::string &remote, const UpdateFile &file, int id);
    static std::string repository_path(const UpdateFile &file, const std::string &rel_web = "");
    static std::string patch_path(const UpdatePatch &patch, const std::string &rel_web = "");

    // Answers one path (without leading '/') otherwise until cleared.
    void override_path(const std::string &path, std::function<HttpResponse(const HttpRequest &)> fn);
    // Answers every path without an override of its own otherwise (a server
    // that says "202 Accepted" to everything) until cleared.
    void override_all(std::function<HttpResponse(const HttpRequest &)> fn);
    void clear_overrides();
    // The body published at a path, or nullopt; set_content replaces it.
    std::optional<std::string> content(const std::string &path) const;
    void set_content(const std::string &path, const std::string &body);

    const UpdateSigningKey &key() const { return key_; }
    HttpServer &http() { return server_; }
    std::string address() const { return server_.address(); }
    // Paths requested so far, without leading '/', in order.
    std::vector<std::string> requested() const;

private:
    using Files = std::map<std::string, std::string>;
    void replace_location(const std::string &location, Files files);
    // versions.id text signed for id and the list's MD5.
    std::string versions_id(int id, const std::string &list_md5) const;
    // Patch list lines and the patch files themselves.
    std::string add_patches(const std::vector<UpdatePatch> &patches, const std::string &rel_web, Files &out) const;

    std::string default_remote_;
    UpdateSigningKey key_;
    mutable std::mutex mutex_;
    std::map<std::string, Files> locations_; // by location: path -> body
    std::map<std::string, std::function<HttpResponse(const HttpRequest &)>> overrides_;
    std::function<HttpResponse(const HttpRequest &)> override_all_;
    HttpServer server_;
};

} // namespace vt_test
