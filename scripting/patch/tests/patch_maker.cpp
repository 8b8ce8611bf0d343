/*
 * Makes signed patch packages and compares directory trees for tests. A package description is
 * turned into Lua text and file contents keyed by member path, written to a stage folder, and
 * packed into an archive from there. Signing is a separate step that must follow, because it
 * hashes the finished package file. The tree snapshot is independent of both and maps each
 * relative path to a printable record.
 */
#include "scripting/patch/tests/patch_maker.h"

#include <vt_test/temp_install.h>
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
    // The memory belongs to the BIO, so it is copied into the string before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string sha256_hex(const std::string &path)
{
    std::string bytes = vt_test::TempInstall::read_file(path);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    char hex[65];
    for (unsigned i = 0; i < 32; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

std::string sign_file(EVP_PKEY *key, const std::string &path)
{
    // The signed message is the 64-character hex text, not the 32 raw digest bytes. No digest is
    // set on the context, so the padding goes straight around the text; it fits a 1024-bit key,
    // whose limit is 128 - 11 = 117 bytes.
    std::string text = sha256_hex(path);
    unsigned char *hex = reinterpret_cast<unsigned char *>(text.data());
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t size = 0;
    // With a null buffer this call only reports the largest signature size; the second call signs
    // and sets the actual size.
    EVP_PKEY_sign(ctx, nullptr, &size, hex, text.size());
    std::string signature(size, '\0');
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &size, hex, text.size());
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
        // lstat records a link itself instead of following it, so the walk cannot leave the tree
        // or loop through links.
        if (lstat(full.c_str(), &st) != 0)
            continue;
        std::ostringstream entry;
        // st_mode includes the file type bits, so a regular file with mode 0644 starts with
        // "100644".
        entry << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            // readlink adds no terminator, hence the explicit length; a failure gives an empty
            // target.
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
        // Only quotes and backslashes are escaped, so a"b becomes "a\"b"; line breaks pass through
        // unchanged.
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

bool write_package(const PackageDesc &desc, const std::string &path, const std::string &stage)
{
    std::string info = "metadata.id = " + std::to_string(desc.id) + "\nmetadata.priority = " +
                       std::to_string(desc.priority) + "\nmetadata.date = " + lua_quote(desc.date) +
                       "\nmetadata.summary = " + lua_quote(desc.summary) + "\nmetadata.descriptions = { text = " +
                       lua_quote(desc.text) + (desc.html.empty() ? "" : ", html = \"desc.html\"") +
                       " }\nmetadata.platforms = { [" + lua_quote(desc.platform) + "] = { [" +
                       lua_quote(desc.arch) + "] = true } }\n";
    // Starting from the extra members means that generated ones replace extras of the same path,
    // such as patch.info.
    std::map<std::string, std::string> members = desc.extra;
    members["patch.info"] = info;
    if (!desc.html.empty())
        members["desc.html"] = desc.html;
    std::string base = "platforms/" + desc.platform + "/" + desc.arch;
    std::string list = "metadata.files = {\n";
    for (const PackageFile &f : desc.files) {
        list += "  { path = " + lua_quote(f.path);
        if (!f.owner.empty())
            list += ", owner = " + lua_quote(f.owner);
        if (f.mode >= 0)
            list += ", mode = " + std::to_string(f.mode);
        list += " },\n";
        members[base + "/files/" + f.path] = f.content;
    }
    list += "}\n";
    if (!desc.prerequisites.empty())
        list += "metadata.prerequisites = " + desc.prerequisites + "\n";
    members[base + "/filelist"] = list;
    for (const auto &h : desc.hooks)
        members[base + "/scripts/" + h.first] = "function " + h.first + "()\n" + h.second + "\nend\n";

    std::vector<std::string> tops;
    mkdir(stage.c_str(), 0755);
    for (const auto &m : members) {
        std::string file = stage + "/" + m.first;
        // Creates each parent folder in turn, starting after the stage prefix; mkdir simply fails
        // for those that already exist.
        for (size_t slash = file.find('/', stage.size() + 1); slash != std::string::npos;
             slash = file.find('/', slash + 1))
            mkdir(file.substr(0, slash).c_str(), 0755);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << m.second;
        chmod(file.c_str(), 0644);
        // Without a slash, find returns npos and the whole name is kept. Members below platforms/
        // share one entry, so that folder is added to the archive once.
        std::string top = m.first.substr(0, m.first.find('/'));
        if (std::find(tops.begin(), tops.end(), top) == tops.end())
            tops.push_back(top);
    }
    vtxar_archive *a = vtxar_archive_create(path.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP);
    bool ok = a != nullptr;
    for (const auto &t : tops)
        ok = ok && vtxar_archive_add(a, (stage + "/" + t).c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP) == 0;
    // Testing ok last makes the close run even after a failed add, while a null archive is never
    // closed.
    ok = a != nullptr && vtxar_archive_close(a) == 0 && ok;
    chmod(path.c_str(), 0644);
    // The stage is removed whether or not packing succeeded.
    vt_test::remove_tree(stage);
    return ok;
}

} // namespace patch_test
