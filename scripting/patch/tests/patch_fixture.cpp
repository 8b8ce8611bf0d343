#include "scripting/patch/tests/patch_fixture.h"

#include <vtux/errors.h>
#include <vtux/xar.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace patch_test {

std::shared_ptr<EVP_PKEY> make_key()
{
    return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(1024), EVP_PKEY_free);
}

std::string public_pem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string sign_file(EVP_PKEY *key, const std::string &path)
{
    std::string bytes = vt_test::TempInstall::read_file(path);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    char hex[65];
    for (unsigned i = 0; i < 32; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t size = 0;
    EVP_PKEY_sign(ctx, nullptr, &size, reinterpret_cast<unsigned char *>(hex), 64);
    std::string signature(size, '\0');
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &size,
                  reinterpret_cast<unsigned char *>(hex), 64);
    EVP_PKEY_CTX_free(ctx);
    signature.resize(size);
    return signature;
}

namespace {

void walk(const std::string &root, const std::string &relative, std::map<std::string, std::string> *out)
{
    DIR *dir = opendir((root + "/" + relative).c_str());
    if (dir == nullptr)
        return;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + rel;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0)
            continue;
        std::ostringstream entry;
        entry << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            entry << "-> " << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            entry << vt_test::TempInstall::read_file(full);
        }
        (*out)[rel] = entry.str();
        if (S_ISDIR(st.st_mode))
            walk(root, rel, out);
    }
    closedir(dir);
}

std::string lua_quote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> out;
    walk(root, "", &out);
    return out;
}

std::shared_ptr<EVP_PKEY> PatchTest::update_key()
{
    static std::shared_ptr<EVP_PKEY> key = make_key();
    return key;
}

std::shared_ptr<EVP_PKEY> PatchTest::other_key()
{
    static std::shared_ptr<EVP_PKEY> key = make_key();
    return key;
}

void PatchTest::SetUp()
{
    install_ = std::make_unique<vt_test::TempInstall>();
    chmod(install_->root().c_str(), 0755);
    // The product user is the test's own user: files it writes are trusted.
    put("var/lib/libvtux.so", "");
    put("etc/certs/update.pem", public_pem(update_key().get()));
    mkdir(install_->path("var/tmp").c_str(), 0755);
    libvtpatch_set_output([](const char *) {}, [](const char *) {});
}

void PatchTest::TearDown()
{
    libvtpatch_set_output(nullptr, nullptr);
    install_.reset();
}

std::string PatchTest::put(const std::string &relative, const std::string &content, mode_t mode)
{
    install_->write_file(relative, content);
    std::string path = install_->path(relative);
    chmod(path.c_str(), mode);
    return path;
}

std::string PatchTest::read(const std::string &relative) const
{
    return vt_test::TempInstall::read_file(install_->path(relative));
}

std::map<std::string, std::string> PatchTest::tree() const
{
    std::map<std::string, std::string> t = snapshot(install_->root());
    t.erase("var/tmp/.vtpatchlock");
    return t;
}

void PatchTest::sign(const std::string &path, EVP_PKEY *key)
{
    std::ofstream(path + ".sig", std::ios::binary | std::ios::trunc) << sign_file(key ? key : update_key().get(), path);
    chmod((path + ".sig").c_str(), 0644);
}

std::string PatchTest::build(const std::string &name, const PackageSpec &spec, bool sign_it,
                             const std::string &folder)
{
    std::string stage = "stage-" + name;
    std::string info = "metadata.id = " + std::to_string(spec.id) + "\nmetadata.priority = " +
                       std::to_string(spec.priority) + "\nmetadata.date = " + lua_quote(spec.date) +
                       "\nmetadata.summary = " + lua_quote(spec.summary) + "\nmetadata.descriptions = { text = " +
                       lua_quote(spec.text) + (spec.html.empty() ? "" : ", html = \"desc.html\"") +
                       " }\nmetadata.platforms = { [" + lua_quote(spec.platform) + "] = { [" +
                       lua_quote(spec.arch) + "] = true } }\n";
    std::map<std::string, std::string> members = spec.extra;
    members["patch.info"] = info;
    if (!spec.html.empty())
        members["desc.html"] = spec.html;
    std::string base = "platforms/" + spec.platform + "/" + spec.arch;
    std::string list = "metadata.files = {\n";
    for (const FileSpec &f : spec.files) {
        list += "  { path = " + lua_quote(f.path);
        if (!f.owner.empty())
            list += ", owner = " + lua_quote(f.owner);
        if (f.mode >= 0)
            list += ", mode = " + std::to_string(f.mode);
        list += " },\n";
        members[base + "/files/" + f.path] = f.content;
    }
    list += "}\n";
    if (!spec.prerequisites.empty())
        list += "metadata.prerequisites = " + spec.prerequisites + "\n";
    members[base + "/filelist"] = list;
    for (const auto &h : spec.hooks)
        members[base + "/scripts/" + h.first] = "function " + h.first + "()\n" + h.second + "\nend\n";

    std::vector<std::string> tops;
    for (const auto &m : members) {
        put(stage + "/" + m.first, m.second);
        std::string top = m.first.substr(0, m.first.find('/'));
        if (std::find(tops.begin(), tops.end(), top) == tops.end())
            tops.push_back(top);
    }
    mkdir(install_->path(folder).c_str(), 0755);
    std::string path = install_->path(folder + "/" + name);
    vtxar_archive *a = vtxar_archive_create(path.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP);
    EXPECT_NE(a, nullptr);
    for (const auto &t : tops)
        EXPECT_EQ(vtxar_archive_add(a, install_->path(stage + "/" + t).c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP), 0);
    EXPECT_EQ(vtxar_archive_close(a), 0);
    chmod(path.c_str(), 0644);
    vt_test::remove_tree(install_->path(stage));
    if (sign_it)
        sign(path);
    return path;
}

uint32_t last_error()
{
    return *__debug_get_error();
}

std::string last_text()
{
    return __debug_get_errstr(*__debug_get_error());
}

} // namespace patch_test
