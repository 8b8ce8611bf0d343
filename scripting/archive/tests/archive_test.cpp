// Archive operations on real trees: round trips with links, owners and
// modes, lookups, members as streams, and hostile or damaged archives.
#include <vtux/xar.h>

#include "scripting/archive/tests/test_util.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

using namespace xar_test;
using vt_test::TempInstall;
namespace fs = std::filesystem;

namespace {

// Closes the archive also when a failed ASSERT leaves a test early. unique_ptr does not call it
// for a null pointer.
struct ArchiveCloser {
    void operator()(vtxar_archive *a) const { vtxar_archive_close(a); }
};
using ArchivePtr = std::unique_ptr<vtxar_archive, ArchiveCloser>;

// Gives each test a fresh source tree, an empty output directory and an archive path. The tests
// usually write with make(), close the archive, and read it back with reopen().
class XarArchive : public ::testing::Test {
protected:
    // Must stay ahead of the three paths, because members are initialised in order of declaration
    // and the paths are built from it.
    vt_test::TempInstall tmp;
    std::string src = tmp.path("src");
    std::string out = tmp.path("out");
    std::string arc = tmp.path("test.xar");

    void SetUp() override
    {
        fs::create_directories(src + "/dir/sub/deeper");
        fs::create_directories(src + "/dir/empty");
        fs::create_directories(out);
        tmp.write_file("src/dir/a", sample_bytes(300000, 1)); // several chunks
        tmp.write_file("src/dir/b", "bee");
        tmp.write_file("src/dir/sub/deeper/z", "");
        // Gives a and c one inode, so the archive should hold the data once and a hard link entry
        // for the other name.
        link((src + "/dir/a").c_str(), (src + "/dir/c").c_str());
        // The target is relative to the link's own directory, so it still points to the right file
        // after extraction elsewhere.
        symlink("a", (src + "/dir/s").c_str());
        // Set explicitly so that the modes compared later do not depend on the umask.
        chmod((src + "/dir/b").c_str(), 0640);
        chmod((src + "/dir/sub").c_str(), 0750);
    }

    // Returns the archive still open for adding; callers that want to read it back call reset()
    // first to close it. The checks are EXPECT because ASSERT can only be used in functions
    // returning void.
    ArchivePtr make(int hash = VTXAR_HASH_SHA1, int compression = VTXAR_ARC_GZIP, uint32_t flags = 0)
    {
        ArchivePtr a(vtxar_archive_create(arc.c_str(), hash, compression));
        EXPECT_TRUE(a);
        if (flags != 0)
            vtxar_archive_set_flags(a.get(), VTXAR_FLAGS_ADD, flags);
        EXPECT_EQ(vtxar_archive_add(a.get(), (src + "/dir").c_str(), hash, compression), 0) << std::hex << last_error();
        return a;
    }

    // Opens whatever is at arc, read-only by default. After a failure the pointer is null and the
    // test goes on, since the check is not fatal.
    ArchivePtr reopen(int writable = 0)
    {
        ArchivePtr a(vtxar_archive_open(arc.c_str(), writable));
        EXPECT_TRUE(a) << std::hex << last_error();
        return a;
    }

    // Looks up a path that the test expects to exist. The result points into the archive's
    // directory, so it must not be used once the archive is closed.
    xaradent *entry(vtxar_archive *a, const char *path)
    {
        xaradent *e = nullptr;
        EXPECT_EQ(vtxar_arch_get_by_name(a, path, nullptr, &e), 0) << path;
        return e;
    }

    // Returns the entry with the data first and the hard link second, whichever of the two names
    // each has. The second is null when neither is a hard link, so callers check it before use.
    std::pair<xaradent *, xaradent *> file_and_link(vtxar_archive *a)
    {
        xaradent *first = entry(a, "/dir/a"), *second = entry(a, "/dir/c");
        uint64_t type = 0;
        xaradent_propget_int(first, XARPROP_TYPE, &type);
        if (type == VTXAR_ENTTYPE_HARDLINK)
            std::swap(first, second);
        // Read again because the swap may have put the other entry in second place.
        xaradent_propget_int(second, XARPROP_TYPE, &type);
        return {first, type == VTXAR_ENTTYPE_HARDLINK ? second : nullptr};
    }

    // Lists one level only. A set makes the comparison independent of the order in which the file
    // system returns names.
    std::set<std::string> names_in(const std::string &dir)
    {
        std::set<std::string> names;
        for (const auto &item : fs::directory_iterator(dir))
            names.insert(item.path().filename().string());
        return names;
    }
};

struct Kinds {
    int hash;
    int compression;
};

class XarRoundTrip : public XarArchive, public ::testing::WithParamInterface<Kinds> {};

// Writes the tree, reads it back through a second handle, and compares contents, links, modes and
// names with the source.
TEST_P(XarRoundTrip, TreeWithLinksAndModes)
{
    Kinds k = GetParam();
    // The reset() closes the archive at once, so reopen() reads what was really stored rather than
    // state in memory.
    make(k.hash, k.compression, VTXAR_FLAG_STORE_PERMISSIONS).reset();
    ArchivePtr a = reopen();
    // Whichever of a and c was read first holds the data; the other links to it.
    auto [file, hardlink] = file_and_link(a.get());
    ASSERT_NE(hardlink, nullptr);
    uint64_t target = 0;
    ASSERT_EQ(xaradent_propget_int(hardlink, XARPROP_HARDLINK, &target), 0);
    // The link property holds the id of the entry that has the data, not its path.
    EXPECT_EQ(target, file->id);

    vtxar_archive_set_flags(a.get(), VTXAR_FLAGS_EXTRACT, VTXAR_FLAG_RESTORE_PERMISSIONS);
    // The name has no leading slash and is resolved from the root, the current directory of a
    // newly opened archive.
    ASSERT_EQ(vtxar_archive_extract(a.get(), "dir", out.c_str()), 0) << std::hex << last_error();
    EXPECT_EQ(TempInstall::read_file(out + "/dir/a"), TempInstall::read_file(src + "/dir/a"));
    EXPECT_EQ(TempInstall::read_file(out + "/dir/b"), "bee");
    EXPECT_TRUE(fs::exists(out + "/dir/sub/deeper/z"));
    EXPECT_TRUE(fs::is_directory(out + "/dir/empty"));
    struct stat sa, sc, sb, ssub;
    ASSERT_EQ(stat((out + "/dir/a").c_str(), &sa), 0);
    ASSERT_EQ(stat((out + "/dir/c").c_str(), &sc), 0);
    // Equal inodes show that extraction made a real hard link; two copies of the data would have
    // passed the content check above.
    EXPECT_EQ(sa.st_ino, sc.st_ino);
    EXPECT_EQ(fs::read_symlink(out + "/dir/s"), "a");
    stat((out + "/dir/b").c_str(), &sb);
    stat((out + "/dir/sub").c_str(), &ssub);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(ssub.st_mode & 07777, 0750u);
    // Comparing the whole set also catches a stray extra file, such as a leftover temporary.
    EXPECT_EQ(names_in(out + "/dir"), (std::set<std::string>{"a", "b", "c", "s", "sub", "empty"}));
}

// SHA-1 and MD5 each run with two compressions, and between them the four pairs cover none, gzip
// and bzip2.
INSTANTIATE_TEST_SUITE_P(AllKinds, XarRoundTrip,
                         ::testing::Values(Kinds{VTXAR_HASH_SHA1, VTXAR_ARC_NONE}, Kinds{VTXAR_HASH_SHA1, VTXAR_ARC_GZIP},
                                           Kinds{VTXAR_HASH_MD5, VTXAR_ARC_BZ2}, Kinds{VTXAR_HASH_MD5, VTXAR_ARC_GZIP}));

// Records each visited path. user_data must point to a vector of strings, and returning 0 lets the
// walk go on.
int count_entry(vtxar_entry_info *info)
{
    static_cast<std::vector<std::string> *>(info->user_data)->push_back(info->arcpath);
    return 0;
}

// Refuses the first entry it is given, to show that a callback can end the walk.
int stop_walk(vtxar_entry_info *)
{
    return -1;
}

TEST_F(XarArchive, WalkStatAndDigests)
{
    make().reset();
    ArchivePtr a = reopen();
    std::vector<std::string> seen;
    ASSERT_EQ(vtxar_archive_walk(a.get(), nullptr, count_entry, &seen, 1), 0);
    // The nine are dir, its children a, b, c, s, sub and empty, then sub/deeper and the file z in
    // it.
    EXPECT_EQ(seen.size(), 9u); // every entry but the root, once
    EXPECT_EQ(seen.front(), "/dir");
    seen.clear();
    // With an explicit path the start entry itself is reported, and the last argument of 0 keeps
    // the walk from descending.
    ASSERT_EQ(vtxar_archive_walk(a.get(), "/", count_entry, &seen, 0), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"/"});
    // The walk hands back the callback's -1 and sets VT_EABORT.
    EXPECT_EQ(vtxar_archive_walk(a.get(), "/dir", stop_walk, nullptr, 1), -1);
    EXPECT_EQ(last_error(), VT_EABORT);

    vtxar_entry_info info;
    // Moving into dir makes the two paths differ: arcpath counts from the root, relpath from the
    // current directory.
    ASSERT_EQ(vtxar_archive_chdir(a.get(), "dir"), 0);
    ASSERT_EQ(vtxar_archive_stat(a.get(), "b", &info), 0);
    EXPECT_STREQ(info.arcpath, "/dir/b");
    EXPECT_STREQ(info.relpath, "b");
    EXPECT_EQ(info.hash_type, VTXAR_HASH_SHA1);
    ASSERT_EQ(info.uncomp_hash_length, 20u);
    // Forty digits and the terminator. The size of 3 lets each snprintf write two digits and a
    // null that the next call overwrites.
    char hex[41];
    for (int i = 0; i < 20; ++i)
        snprintf(hex + 2 * i, 3, "%02x", info.uncomp_hash[i]);
    // The member is stored with gzip, yet this digest must match the file itself, so it covers the
    // content before compression. The tool prints the digest first, hence the first 40 characters.
    EXPECT_EQ(run_output({"sha1sum", src + "/dir/b"}).substr(0, 40), hex);
    // The caller releases these two strings after each successful stat.
    free(info.arcpath);
    free(info.relpath);
}

// Checks that a path is resolved completely before the current directory moves; a failure at a
// later part must not leave it halfway.
TEST_F(XarArchive, ChdirResolvesAllOrNothing)
{
    ArchivePtr a = make();
    xaradent *root = a->current;
    // dir exists and missing does not, so stopping at the first good part would show up as a
    // current entry other than the root.
    EXPECT_EQ(vtxar_archive_chdir(a.get(), "dir/missing/x"), -1);
    EXPECT_EQ(last_error(), VT_ENOENT);
    EXPECT_EQ(a->current, root);
    ASSERT_EQ(vtxar_archive_chdir(a.get(), "dir/sub/.."), 0);
    EXPECT_EQ(a->current, entry(a.get(), "/dir"));
    ASSERT_EQ(vtxar_archive_chdir(a.get(), ".."), 0);
    EXPECT_EQ(a->current, root);
    // b is a file, so it cannot become the current directory although the lookup finds it.
    EXPECT_EQ(vtxar_archive_chdir(a.get(), "/dir/b"), -1);
    EXPECT_EQ(vtxar_archive_chdir(a.get(), ""), -1);
    EXPECT_EQ(last_error(), VT_EINVAL);
    EXPECT_EQ(a->current, root);
    // Doubled slashes and "." parts are skipped, so this is the same as dir/sub.
    ASSERT_EQ(vtxar_archive_chdir(a.get(), ".//dir/./sub//"), 0);
    EXPECT_EQ(a->current, entry(a.get(), "/dir/sub"));
    ASSERT_EQ(vtxar_archive_chdir(a.get(), "///"), 0);
    EXPECT_EQ(a->current, root);
    // An overlong path has its own error, distinct from VT_ENOENT for a name that is simply
    // absent.
    std::string long_name(5000, 'x');
    xaradent *e = nullptr;
    EXPECT_EQ(vtxar_arch_get_by_name(a.get(), long_name.c_str(), nullptr, &e), -1);
    EXPECT_EQ(last_error(), VT_EFAULT);
    // "/dir/sub/deeper" needs 16 bytes with its terminator, so four are too few and the call must
    // fail rather than cut the path short.
    char small[4];
    EXPECT_EQ(vtxar_arch_get_path(a.get(), entry(a.get(), "/dir/sub/deeper"), nullptr, small, sizeof small), -1);
    EXPECT_EQ(last_error(), VT_ENOSPC);
}

TEST_F(XarArchive, AddRules)
{
    ArchivePtr a = make();
    // The name dir is already taken in the current directory, and adding does not replace or
    // merge.
    EXPECT_EQ(vtxar_archive_add(a.get(), (src + "/dir").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP), -1);
    EXPECT_EQ(last_error(), VT_EEXIST);
    // A member needs a digest, so a hash kind of none is refused.
    EXPECT_EQ(vtxar_archive_add(a.get(), (src + "/dir/b").c_str(), VTXAR_HASH_NONE, VTXAR_ARC_GZIP), -1);
    EXPECT_EQ(last_error(), VT_EINVAL);
    uint64_t entries = a->directory.count;
    // A failing add leaves nothing behind.
    chmod((src + "/dir/sub/deeper").c_str(), 0);
    // Mode 0 does not keep root out of a directory, so this part runs only for other users.
    if (geteuid() != 0) {
        ASSERT_EQ(vtxar_archive_chdir(a.get(), "/dir"), 0);
        EXPECT_EQ(vtxar_archive_add(a.get(), (src + "/dir/sub").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP), -1);
        EXPECT_EQ(a->directory.count, entries);
    }
    // Without its permissions the directory could not be listed or emptied by an ordinary user, so
    // they are put back before the test ends.
    chmod((src + "/dir/sub/deeper").c_str(), 0755);
}

TEST_F(XarArchive, ArchiveInsideTheTreeIsSkipped)
{
    // Changed before the archive is created, so the archive file itself lies in the directory that
    // is about to be added.
    arc = src + "/dir/self.xar";
    // The hook is a lambda without captures, so the list it fills needs static storage. Clearing
    // it keeps a repeated run from seeing old messages.
    static std::vector<std::string> messages;
    messages.clear();
    ArchivePtr a(vtxar_archive_create(arc.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP));
    a->message_hook = [](const char *text) { messages.push_back(text); };
    ASSERT_EQ(vtxar_archive_add(a.get(), (src + "/dir").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP), 0);
    xaradent *e = nullptr;
    EXPECT_EQ(vtxar_arch_get_by_name(a.get(), "/dir/self.xar", nullptr, &e), -1);
    // The add as a whole still succeeds; the skipped file is reported exactly once.
    EXPECT_EQ(messages, std::vector<std::string>{"Skipping 'self.xar' - file is the archive"});
}

TEST_F(XarArchive, ExcludesSplitAtColonsAndSkipNames)
{
    ArchivePtr a(vtxar_archive_create(arc.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP));
    // Leading, doubled and trailing colons yield empty pieces, which are dropped, leaving two
    // names out of the six pieces.
    ASSERT_EQ(vtxar_archive_exclude(a.get(), "::b::sub:"), 0);
    ASSERT_EQ(a->exclude_count, 2u);
    EXPECT_STREQ(a->excludes[0], "b");
    EXPECT_STREQ(a->excludes[1], "sub");
    ASSERT_EQ(vtxar_archive_add(a.get(), (src + "/dir").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP), 0);
    xaradent *e = nullptr;
    EXPECT_EQ(vtxar_arch_get_by_name(a.get(), "/dir/b", nullptr, &e), -1);
    // The exclusion works on directories as well as on files.
    EXPECT_EQ(vtxar_arch_get_by_name(a.get(), "/dir/sub", nullptr, &e), -1);
    EXPECT_EQ(vtxar_arch_get_by_name(a.get(), "/dir/a", nullptr, &e), 0);
    vtxar_archive_clear_excludes(a.get());
    EXPECT_EQ(a->exclude_count, 0u);
}

TEST_F(XarArchive, RelativePathMakesIntermediateDirectoriesAndLinkStops)
{
    fs::path saved = fs::current_path();
    fs::current_path(tmp.root());
    // The working directory belongs to the whole process, so it is restored even when an ASSERT
    // returns early. Being declared before the archive, this object is destroyed after the archive
    // has closed.
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{saved};
    symlink("src/dir", (tmp.root() + "/via").c_str());
    ArchivePtr a(vtxar_archive_create(arc.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE));
    // A relative path is kept as given, so src and src/dir are created in the archive as
    // directories above b.
    ASSERT_EQ(vtxar_archive_add(a.get(), "src/dir/b", VTXAR_HASH_SHA1, VTXAR_ARC_NONE), 0);
    EXPECT_TRUE(xaradent_is_fsent_dir(entry(a.get(), "/src/dir")));
    entry(a.get(), "/src/dir/b");
    // The path leads through a symbolic link. The call still returns 0, but it stores the link
    // itself, goes no further, and leaves VT_EXARDIRLINK as the last error.
    EXPECT_EQ(vtxar_archive_add(a.get(), "via/b", VTXAR_HASH_SHA1, VTXAR_ARC_NONE), 0);
    EXPECT_EQ(last_error(), VT_EXARDIRLINK);
    uint64_t type = 0;
    xaradent_propget_int(entry(a.get(), "/via"), XARPROP_TYPE, &type);
    EXPECT_EQ(type, static_cast<uint64_t>(VTXAR_ENTTYPE_SYMLINK));
}

TEST_F(XarArchive, WritableArchiveTakesMoreMembers)
{
    make().reset();
    {
        // Opened for writing in its own scope, so the archive is closed before it is read below.
        ArchivePtr a = reopen(1);
        // Uses another hash and compression than the members already there, so one archive must
        // cope with a mixture.
        ASSERT_EQ(vtxar_archive_add(a.get(), (src + "/dir/b").c_str(), VTXAR_HASH_MD5, VTXAR_ARC_BZ2), 0);
    }
    ArchivePtr a = reopen();
    ASSERT_EQ(vtxar_archive_extract(a.get(), "/b", out.c_str()), 0);
    // The earlier members must still be readable after the later addition.
    ASSERT_EQ(vtxar_archive_extract(a.get(), "/dir", out.c_str()), 0);
    EXPECT_EQ(TempInstall::read_file(out + "/b"), "bee");
    EXPECT_EQ(TempInstall::read_file(out + "/dir/a"), TempInstall::read_file(src + "/dir/a"));
    // Opened without the writable argument, so adding has to fail.
    ArchivePtr readonly = reopen();
    EXPECT_EQ(vtxar_archive_add(readonly.get(), (src + "/dir/b").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE), -1);
}

TEST_F(XarArchive, OverwriteOnlyWithTheFlag)
{
    make().reset();
    ArchivePtr a = reopen();
    // Puts a file where the member would go, so the first extraction finds its destination
    // occupied.
    tmp.write_file("out/b", "old");
    EXPECT_EQ(vtxar_archive_extract(a.get(), "/dir/b", out.c_str()), -1);
    EXPECT_EQ(last_error(), VT_EEXIST);
    EXPECT_EQ(TempInstall::read_file(out + "/b"), "old");
    vtxar_archive_set_flags(a.get(), VTXAR_FLAGS_EXTRACT, VTXAR_FLAG_RESTORE_OVERWRITE);
    ASSERT_EQ(vtxar_archive_extract(a.get(), "/dir/b", out.c_str()), 0);
    EXPECT_EQ(TempInstall::read_file(out + "/b"), "bee");
    EXPECT_EQ(names_in(out), std::set<std::string>{"b"}); // no temporary left
    // A symbolic link at the destination is never written through.
    fs::remove(out + "/b");
    // The target does not exist, so opening the destination through the link would create it; that
    // is what the last check looks for. The overwrite flag is still set at this point and must not
    // change the outcome.
    symlink((tmp.root() + "/victim").c_str(), (out + "/b").c_str());
    EXPECT_EQ(vtxar_archive_extract(a.get(), "/dir/b", out.c_str()), -1);
    EXPECT_EQ(last_error(), VT_EEXIST);
    EXPECT_FALSE(fs::exists(tmp.root() + "/victim"));
}

TEST_F(XarArchive, MembersAsStreams)
{
    {
        ArchivePtr a(vtxar_archive_create(arc.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE));
        // b is stored as it is and a is compressed, which gives the two cases that the last
        // argument of vfopen tells apart.
        ASSERT_EQ(vtxar_archive_add(a.get(), (src + "/dir/b").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE), 0);
        ASSERT_EQ(vtxar_archive_add(a.get(), (src + "/dir/a").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_BZ2), 0);
    }
    ArchivePtr a = reopen();
    // The 0 asks for the stored bytes without unpacking, which is enough for an uncompressed
    // member.
    VFILE *stored = vtxar_archive_vfopen(a.get(), "b", 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(vfsize(stored), 3u);
    vfclose(stored);
    // A compressed member is refused unless the caller agrees to unpacking by passing 1.
    EXPECT_EQ(vtxar_archive_vfopen(a.get(), "a", 0), nullptr);
    EXPECT_EQ(last_error(), VT_EABORT);
    VFILE *unpacked = vtxar_archive_vfopen(a.get(), "a", 1);
    ASSERT_NE(unpacked, nullptr);
    // The stream reports the unpacked size, so this buffer holds the complete content and one read
    // must fill it.
    std::string content(vfsize(unpacked), '\0');
    EXPECT_EQ(vfread(content.data(), 1, content.size(), unpacked), static_cast<int64_t>(content.size()));
    EXPECT_EQ(content, TempInstall::read_file(src + "/dir/a"));
    vfclose(unpacked);
    // A directory has no data to open as a stream.
    EXPECT_EQ(vtxar_archive_vfopen(a.get(), "/", 1), nullptr);
    EXPECT_EQ(last_error(), VT_EINVAL);
}

TEST_F(XarArchive, HardLinkIsNotExtractedAlone)
{
    make().reset();
    ArchivePtr a = reopen();
    auto [file, hardlink] = file_and_link(a.get());
    ASSERT_NE(hardlink, nullptr);
    // Works out which name belongs to which entry by comparing pointers; repeated lookups return
    // the same entry object.
    std::string link_path = std::string("/dir/") + (hardlink == entry(a.get(), "/dir/a") ? "a" : "c");
    std::string file_path = std::string("/dir/") + (file == entry(a.get(), "/dir/a") ? "a" : "c");
    EXPECT_EQ(vtxar_archive_extract(a.get(), link_path.c_str(), out.c_str()), -1);
    EXPECT_EQ(last_error(), VT_EFAULT);
    // The message must name the entry that holds the data, so the user knows what to extract
    // instead.
    EXPECT_EQ(std::string(__debug_get_errstr(VT_EFAULT)),
              "The object you have requested is a hardlink to '" + file_path + "'. Please extract that file instead.");
}

// Every byte of the heap and the directory matters: a change is refused at
// open (directory) or at extraction (member), and a refused member leaves
// no file behind.
TEST_F(XarArchive, EveryChangedByteIsRefused)
{
    // Kept short because the loop below opens, and often extracts, the archive once for each byte.
    tmp.write_file("src/small", "small member content");
    {
        ArchivePtr a(vtxar_archive_create(arc.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP));
        ASSERT_EQ(vtxar_archive_add(a.get(), (src + "/small").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE), 0);
    }
    std::string good = TempInstall::read_file(arc);
    // Bytes before offset 256 are not varied by this test.
    for (size_t at = 256; at < good.size(); ++at) {
        std::string bad = good;
        // Flipping one bit is certain to change the byte, whatever its value.
        bad[at] ^= 0x01;
        tmp.write_file("test.xar", bad);
        // Held as a raw pointer because null is an accepted result here, while reopen() would
        // report it as a failure. It is closed by hand at the end of the pass.
        vtxar_archive *a = vtxar_archive_open(arc.c_str(), 0);
        if (a == nullptr) {
            EXPECT_EQ(last_error(), VT_EINVAL) << at;
            continue;
        }
        EXPECT_EQ(vtxar_archive_extract(a, "/small", out.c_str()), -1) << at;
        EXPECT_EQ(last_error(), VT_EFAULT) << at;
        EXPECT_STREQ(__debug_get_errstr(VT_EFAULT), "One of the computed hashes does not match its saved counterpart");
        // This must hold on each pass, since a file left over would also make the next extraction
        // fail for another reason.
        EXPECT_TRUE(fs::is_empty(out)) << at;
        vtxar_archive_close(a);
    }
    // Dropping only the last byte must already be noticed at open.
    tmp.write_file("test.xar", good.substr(0, good.size() - 1));
    EXPECT_EQ(vtxar_archive_open(arc.c_str(), 0), nullptr);
    EXPECT_EQ(last_error(), VT_EINVAL);
}

// Builds an archive whose member names are given afterwards.
struct HostileCase {
    const char *name;
};

TEST_F(XarArchive, HostileMemberNamesAreRefused)
{
    // Covers parent and self references, an empty name, names with slashes, and the control
    // characters newline and 0x7f.
    const char *names[] = {"..", ".", "", "../escape", "/abs", "a/b", "bad\nname", "del\x7f"};
    for (const char *name : names) {
        fs::remove_all(out);
        // Extraction goes one level down, so a member that climbed out with ".." would appear in
        // out and fail the check on its names.
        fs::create_directories(out + "/inner");
        {
            ArchivePtr a(vtxar_archive_create(arc.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP));
            ASSERT_EQ(vtxar_archive_add(a.get(), (src + "/dir/b").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP), 0);
            // The name is replaced after a normal add, so the stored archive carries a name that
            // the add did not see. Closing the archive at the end of the scope writes it out.
            ASSERT_EQ(xaradent_setval_string(entry(a.get(), "/b"), XARPROP_NAME, name), 0);
        }
        ArchivePtr a = reopen();
        EXPECT_EQ(vtxar_archive_extract(a.get(), "/", (out + "/inner").c_str()), -1) << name;
        EXPECT_EQ(last_error(), VT_EINVAL) << name;
        EXPECT_EQ(names_in(out), std::set<std::string>{"inner"}) << name;
        EXPECT_TRUE(fs::is_empty(out + "/inner")) << name;
    }
}

TEST_F(XarArchive, LinkExtractedEarlierIsNeverFollowed)
{
    std::string victim = tmp.path("victim");
    fs::create_directories(victim);
    {
        // Root: a link "x" to the victim folder, then a directory "x" with a file.
        ArchivePtr a(vtxar_archive_create(arc.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP));
        // The entries are built by hand because two siblings with the same name cannot come from a
        // real directory.
        xaradent *link = xarad_adent_add_fsent(&a->directory, a->directory.root);
        xaradent_propset_string(link, XARPROP_NAME, "x");
        xaradent_propset_int(link, XARPROP_TYPE, VTXAR_ENTTYPE_SYMLINK);
        xaradent_propset_string(link, XARPROP_SYMLINK, victim.c_str());
        // The link joins the root's children before the directory does, so extraction reaches it
        // first.
        xaradent_propset_intlist(a->directory.root, XARPROP_CHILDREN, static_cast<uint32_t>(link->id));
        xaradent *dir = xarad_adent_add_fsent(&a->directory, a->directory.root);
        // Named y for now, so that the chdir below finds the directory and not the link.
        xaradent_propset_string(dir, XARPROP_NAME, "y");
        xaradent_propset_int(dir, XARPROP_TYPE, VTXAR_ENTTYPE_DIRECTORY);
        xaradent_propset_intlist(a->directory.root, XARPROP_CHILDREN, static_cast<uint32_t>(dir->id));
        ASSERT_EQ(vtxar_archive_chdir(a.get(), "/y"), 0);
        ASSERT_EQ(vtxar_archive_add(a.get(), (src + "/dir/b").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP), 0);
        // Renamed only after its file has been added; from here on both children of the root are
        // called x.
        xaradent_setval_string(dir, XARPROP_NAME, "x");
    }
    // Permission to overwrite must not make a difference: the link in place of the directory is
    // refused with the flag and without it.
    for (uint32_t flags : {0u, VTXAR_FLAG_RESTORE_OVERWRITE}) {
        fs::remove_all(out);
        fs::create_directories(out);
        ArchivePtr a = reopen();
        vtxar_archive_set_flags(a.get(), VTXAR_FLAGS_EXTRACT, flags | VTXAR_FLAG_RESTORE_PERMISSIONS);
        EXPECT_EQ(vtxar_archive_extract(a.get(), "/", out.c_str()), -1);
        EXPECT_EQ(last_error(), VT_EEXIST);
        // The link itself was extracted; the failure comes at the directory that needs the same
        // name. The empty folder shows that b was not written through the link.
        EXPECT_TRUE(fs::is_symlink(out + "/x"));
        EXPECT_TRUE(fs::is_empty(victim));
    }
}

TEST_F(XarArchive, OwnersAreStoredAndRestored)
{
    // Only root may give a file to another user, so the test cannot run otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another owner";
    ASSERT_EQ(chown((src + "/dir/b").c_str(), 65534, 65534), 0);
    make(VTXAR_HASH_SHA1, VTXAR_ARC_GZIP,
         VTXAR_FLAG_STORE_OWNERSHIP | VTXAR_FLAG_STORE_USERNAMES | VTXAR_FLAG_STORE_PERMISSIONS)
        .reset();
    ArchivePtr a = reopen();
    vtxar_entry_info info;
    ASSERT_EQ(vtxar_archive_stat(a.get(), "/dir/b", &info), 0);
    EXPECT_EQ(info.userid, 65534);
    EXPECT_EQ(info.groupid, 65534);
    EXPECT_NE(info.username, nullptr);
    free(info.arcpath);
    free(info.relpath);
    // The flags for storing and for restoring are separate sets, so the owner has to be asked for
    // again on this side.
    vtxar_archive_set_flags(a.get(), VTXAR_FLAGS_EXTRACT, VTXAR_FLAG_RESTORE_OWNERSHIP | VTXAR_FLAG_RESTORE_PERMISSIONS);
    ASSERT_EQ(vtxar_archive_extract(a.get(), "/dir", out.c_str()), 0) << std::hex << last_error();
    struct stat st;
    ASSERT_EQ(stat((out + "/dir/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Logs the operation, then returns 0 while adding, so the work goes on, and -1 at the first
// extraction call, which aborts it.
int progress_log(vtxar_progress_info *info)
{
    auto *ops = static_cast<std::vector<int> *>(info->archive->progress_data);
    ops->push_back(info->operation);
    return info->operation == VTXAR_EXTRACTING ? -1 : 0;
}

TEST_F(XarArchive, ProgressHookSeesEachChunkAndCanStopExtraction)
{
    std::vector<int> ops;
    {
        ArchivePtr a(vtxar_archive_create(arc.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP));
        a->progress_hook = progress_log;
        a->progress_data = &ops;
        ASSERT_EQ(vtxar_archive_add(a.get(), (src + "/dir/a").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP), 0);
    }
    // Two full chunks make 262144 bytes and the remaining 37856 need a third, hence three calls.
    EXPECT_EQ(ops, std::vector<int>(3, VTXAR_ADDING)); // 300000 bytes in 131072-byte chunks
    ops.clear();
    ArchivePtr a = reopen();
    a->progress_hook = progress_log;
    a->progress_data = &ops;
    EXPECT_EQ(vtxar_archive_extract(a.get(), "/a", out.c_str()), -1);
    EXPECT_EQ(last_error(), VT_EABORT);
    // One logged call shows that the work ended at the first refusal; the file takes three chunks
    // in full.
    EXPECT_EQ(ops, std::vector<int>{VTXAR_EXTRACTING});
    // A stopped extraction must not leave a partial file behind.
    EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(XarArchive, AddToPathMakesTheArchiveDirectoryWithTheOwnerGiven)
{
    ArchivePtr a(vtxar_archive_create(arc.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE));
    vtxar_archive_set_flags(a.get(), VTXAR_FLAGS_ADD, VTXAR_FLAG_STORE_PERMISSIONS);
    // Null names and ids of -1 give no owner, so only the mode 0700 is supplied for the
    // directories to be made.
    vtxar_owner_info owner = {nullptr, nullptr, -1, -1, 0700};
    ASSERT_EQ(vtxar_archive_add_to_path(a.get(), (src + "/dir/b").c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE,
                                        "/pkg/bin", &owner),
              0);
    vtxar_entry_info info;
    ASSERT_EQ(vtxar_archive_stat(a.get(), "/pkg/bin", &info), 0);
    // The directory takes its mode from the structure, while b, checked below, keeps the 0640 of
    // the file on disk.
    EXPECT_EQ(info.mode, 0700);
    EXPECT_EQ(info.userid, -1);
    free(info.arcpath);
    free(info.relpath);
    ASSERT_EQ(vtxar_archive_stat(a.get(), "/pkg/bin/b", &info), 0);
    EXPECT_EQ(info.mode, 0640);
    free(info.arcpath);
    free(info.relpath);
    // The current directory is the root again afterwards, although the member went into /pkg/bin.
    EXPECT_EQ(a->current, a->directory.root);
}

} // namespace
