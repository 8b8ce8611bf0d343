// Fuzz target of the archive reader: the input is an archive file; it is
// opened, walked, its stored members read as streams and the whole tree
// extracted into a scratch folder.
#include <vtux/xar.h>

#include "core/base/byte_order.h"
#include "fuzz/memory_folder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::string scratch;
std::string archive_path;
std::string extract_dir;

int visit(vtxar_entry_info *info)
{
    auto *a = static_cast<vtxar_archive *>(info->user_data);
    if (info->type != VTXAR_ENTTYPE_FILE)
        return 0;
    VFILE *member = vtxar_archive_vfopen(a, info->arcpath, 0);
    if (member != nullptr) {
        unsigned char buffer[4096];
        while (vfread(buffer, 1, sizeof buffer, member) > 0) {
        }
        vfclose(member);
    }
    return 0;
}

// Stops members that unpack to more than a few megabytes.
int limit_output(vtxar_progress_info *info)
{
    return vfsize(info->destination) > (8u << 20) ? -1 : 0;
}

// Mutated directories would almost never match the recorded digest; the
// digest is recomputed so that the directory parser itself gets exercised.
void fix_directory_digest(std::string &bytes)
{
    if (bytes.size() < VTXAR_HEADER_SIZE)
        return;
    auto *p = reinterpret_cast<uint8_t *>(bytes.data());
    uint64_t offset = vt::get_le64(p + 24), size = vt::get_le64(p + 32);
    if (offset > bytes.size() || size > bytes.size() - offset)
        return;
    vtxar_hasher *hasher = vtxar_hasher_new(p[16] == VTXAR_HASH_MD5 ? VTXAR_HASH_MD5 : VTXAR_HASH_SHA1);
    if (hasher == nullptr)
        return;
    vtxar_hasher_hash(hasher, p + offset, size);
    const unsigned char *digest = nullptr;
    uint32_t length = 0;
    vtxar_hasher_get(hasher, &digest, &length);
    memcpy(p + 56, digest, length);
    vtxar_hasher_free(hasher);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    scratch = MemoryScratchFolder("xar-fuzz");
    archive_path = scratch + "/input.xar";
    extract_dir = scratch + "/out";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    fix_directory_digest(bytes);
    FILE *file = fopen(archive_path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    vtxar_archive *a = vtxar_archive_open(archive_path.c_str(), 0);
    if (a == nullptr)
        return 0;
    a->progress_hook = limit_output;
    vtxar_archive_walk(a, nullptr, visit, a, 1);
    std::filesystem::remove_all(extract_dir);
    std::filesystem::create_directory(extract_dir);
    vtxar_archive_set_flags(a, VTXAR_FLAGS_EXTRACT, VTXAR_FLAG_RESTORE_OVERWRITE);
    vtxar_archive_extract(a, "/", extract_dir.c_str());
    vtxar_archive_close(a);
    return 0;
}
