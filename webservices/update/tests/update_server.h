// A test update server: builds a location as a publisher does (files and
// their ".gzip" copies, patches, "versions.dat", "versions.sig",
// "versions.id", "patches.dat.gz", signed with a key pair made for the test)
// and serves it from the loopback HTTP server. Single requests can be
// answered otherwise (404, stall, corruption) to play a broken server.
#pragma once

#include <vt_test/http_server.h>

#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace upd_test {

std::string md5_hex(const std::string &data); // upper case
std::string gzip(const std::string &data);
std::string gunzip(const std::string &data);
// A binary patch from one content to the other (the test-side patch maker).
std::string make_patch_bytes(const std::string &from, const std::string &to);

class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;
    std::string public_pem() const;
    std::string sign(const std::string &text) const; // PKCS #1 v1.5 type 1 block

private:
    EVP_PKEY *key_ = nullptr;
};

struct PublishedFile {
    char sign = '+';
    std::string path;    // as listed ("a/b.txt", "system/x")
    std::string content;
};

struct Patch {
    std::string name;    // base name of the patched file
    std::string from;    // old content
    std::string to;      // new content
    std::string actual;  // when set: what the patch really produces
};

class UpdateServer {
public:
    explicit UpdateServer(std::string remote);

    // Publishes a new state of the location.
    void publish(const std::vector<PublishedFile> &files, int id, const std::vector<Patch> &patches = {});
    // Overrides the answer to one path (without leading '/').
    void override_path(const std::string &path, std::function<vt_test::HttpResponse(const vt_test::HttpRequest &)> fn);
    void clear_overrides();
    // The body as published, or nullopt.
    std::optional<std::string> content(const std::string &path) const;
    void set_content(const std::string &path, const std::string &body);

    const SigningKey &key() const { return key_; }
    vt_test::HttpServer &http() { return server_; }
    std::string address() const { return server_.address(); }
    // Paths requested so far, without leading '/'.
    std::vector<std::string> requested() const;
    std::string remote_file_path(const PublishedFile &f, int id) const;

private:
    std::string remote_;
    SigningKey key_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::function<vt_test::HttpResponse(const vt_test::HttpRequest &)>> overrides_;
    vt_test::HttpServer server_;
};

} // namespace upd_test
