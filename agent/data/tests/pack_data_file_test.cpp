// The compressed data file: containers built by hand with zlib and read by
// the agent, containers built by the agent and read with zlib's own gzip
// reader, entry names, and hostile containers that must write nothing.
#include "agent/data/tests/data_fixture.h"

#include "agent/data/pack_data_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <map>

using namespace agentdata_test;

namespace {

// Checks the packed data file from both sides, with zlib as the independent judge of the format.
// For extraction, E describes an entry, Stream lays the entries out as bytes, and WriteGzip stores
// them as the container that Extract unpacks below Target. For creation, ParseWithZlib takes the
// agent's container apart again without agent code. An entry can announce lengths that contradict
// its bytes, which is how the refused containers are made. The tests then compare file contents,
// modes and the entry count, or the set of files before and after a refusal.
struct HandEntry {
    std::string name;
    std::string content;
    // Overrides of the announced numbers, for hostile entries.
    int64_t name_length = -1;
    // A negative value means that the true length is announced, which leaves 0 free as a number to
    // announce.
    int64_t size = -1;
    int64_t packed_size = -1;
    std::string packed; // empty: compress(content)
};

HandEntry E(const std::string &name, const std::string &content, int64_t name_length = -1, int64_t size = -1,
            int64_t packed_size = -1, const std::string &packed = "")
{
    return HandEntry{name, content, name_length, size, packed_size, packed};
}

// Puts the lowest byte first whatever the machine's own order: 5000, or 0x1388, becomes 88 13 00
// 00.
std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string Packed(const std::string &content)
{
    std::string out(compressBound(content.size()), '\0');
    // Goes in as the room available and comes back as the bytes used, which the resize below
    // relies on.
    uLongf n = out.size();
    compress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(content.data()),
             content.size());
    out.resize(n);
    return out;
}

// The uncompressed stream of the entries, field by field.
std::string Stream(const std::vector<HandEntry> &entries)
{
    std::string s;
    for (const HandEntry &e : entries) {
        // An empty string can stand for "not given" because even empty content compresses to a few
        // bytes.
        std::string packed = e.packed.empty() ? Packed(e.content) : e.packed;
        // An override changes the announced number and leaves the bytes alone. With a size of 2
        // for "abc", the stream says 2 while the packed bytes still unpack to 3.
        s += Le32(static_cast<uint32_t>(e.name_length >= 0 ? e.name_length : static_cast<int64_t>(e.name.size())));
        s += e.name;
        s += Le32(static_cast<uint32_t>(e.size >= 0 ? e.size : static_cast<int64_t>(e.content.size())));
        s += Le32(static_cast<uint32_t>(e.packed_size >= 0 ? e.packed_size : static_cast<int64_t>(packed.size())));
        s += packed;
    }
    return s;
}

// A failed ASSERT leaves this helper but not the calling test, which goes on with whatever file is
// there.
void WriteGzip(const std::string &path, const std::string &content)
{
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, gz);
    // gzwrite returns 0 on failure, so for empty content the check below could not tell failure
    // from success.
    if (!content.empty()) {
        ASSERT_EQ(static_cast<int>(content.size()), gzwrite(gz, content.data(), static_cast<unsigned>(content.size())));
    }
    gzclose(gz);
}

std::string ReadGzip(const std::string &path)
{
    gzFile gz = gzopen(path.c_str(), "rb");
    std::string out;
    char block[4096];
    int n;
    // The loop ends on 0 at the end of the data and on a negative value after an error, so a
    // damaged file gives a shorter string here.
    while ((n = gzread(gz, block, sizeof block)) > 0)
        out.append(block, static_cast<size_t>(n));
    gzclose(gz);
    return out;
}

// Entries of a container read with zlib alone: name -> content.
std::map<std::string, std::string> ParseWithZlib(const std::string &path)
{
    std::string s = ReadGzip(path);
    std::map<std::string, std::string> out;
    size_t at = 0;
    // Reads the low-byte-first number that Le32 describes, from its highest byte down, and moves
    // the shared position past it. The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended over the rest.
    auto word = [&] {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
        at += 4;
        return v;
    };
    while (at < s.size()) {
        uint32_t n = word();
        std::string name = s.substr(at, n);
        at += n;
        uint32_t size = word();
        uint32_t packed = word();
        // The buffer is exactly as large as announced. Content that is longer makes uncompress
        // fail, and content that is shorter leaves zero bytes at the end, which the caller's
        // comparison shows.
        std::string content(size, '\0');
        uLongf length = size;
        EXPECT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef *>(content.data()), &length,
                                   reinterpret_cast<const Bytef *>(s.data() + at), packed));
        at += packed;
        out[name] = content;
    }
    return out;
}

class PackData : public DataTest {
protected:
    std::string Container() const { return Root() + "/agentdata.pck"; }
    std::string Target() const { return Root() + "/target"; }
    bool Extract(int &count, bool overwrite = true)
    {
        return ExtractPackDataFile(count, W(Container()).c_str(), W(Target()).c_str(), overwrite);
    }
    // Every file below the installation, relative to it.
    std::set<std::string> AllFiles() const
    {
        std::list<std::wstring> all;
        CFileUt::ListDirectory(all, W(Root()).c_str(), true, false, true, true);
        std::set<std::string> out;
        // The + 1 also drops the slash after the root, so a file in the target folder is listed as
        // "target/a.txt".
        for (const auto &p : all)
            out.insert(N(p).substr(Root().size() + 1));
        return out;
    }
};

TEST_F(PackData, AHandBuiltContainerIsUnpacked)
{
    // The three names cover a plain file, an empty file in a folder that does not exist yet, and a
    // backslash, which is taken as a folder separator.
    WriteGzip(Container(), Stream({E("a.txt", "hello"), E("sub/b", ""), E("c\\d", "backslash")}));
    int count = 0;
    ASSERT_TRUE(Extract(count));
    EXPECT_EQ(3, count);
    EXPECT_EQ("hello", ReadText(Target() + "/a.txt"));
    EXPECT_EQ("", ReadText(Target() + "/sub/b"));
    EXPECT_EQ("backslash", ReadText(Target() + "/c/d"));
    struct stat st;
    ASSERT_EQ(0, stat((Target() + "/a.txt").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    // An empty container holds nothing and is no failure.
    WriteGzip(Container(), "");
    EXPECT_TRUE(Extract(count));
    // The variable still held 3 from the first container, so this also shows that the count is set
    // anew.
    EXPECT_EQ(0, count);
}

TEST_F(PackData, ContainersReadWithZlibAlone)
{
    std::string x = File("a/x.txt", "content of x");
    std::string y = File("b/y.txt", std::string(100000, 'y'));
    // Files that are named singly are stored under their last name part, without their folders.
    ASSERT_TRUE(CreatePackDataFile(W(Container()).c_str(), {W(x), W(y)}, nullptr));
    EXPECT_EQ((std::map<std::string, std::string>{{"x.txt", "content of x"}, {"y.txt", std::string(100000, 'y')}}),
              ParseWithZlib(Container()));
    struct stat st;
    ASSERT_EQ(0, stat(Container().c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);

    File("data/in/a", "A");
    File("data/in/sub/b", "B");
    std::string outside = File("elsewhere/c", "C");
    // For a folder, the names are relative to that folder: "sub/b" keeps its subfolder, but
    // "data/in" is gone. The single file beside it is again stored by its bare name.
    ASSERT_TRUE(CreatePackDataFile(W(Container()).c_str(), {W(Root() + "/data/in/"), W(outside)}, nullptr));
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "A"}, {"sub/b", "B"}, {"c", "C"}}), ParseWithZlib(Container()));

    EXPECT_FALSE(CreatePackDataFile(W(Container()).c_str(), {}, nullptr));
    // One empty path fails the whole call, even though the other file exists.
    EXPECT_FALSE(CreatePackDataFile(W(Container()).c_str(), {W(x), L""}, nullptr));
    EXPECT_FALSE(CreatePackDataFile(W(Container()).c_str(), {L"relative/folder"}, W(Root()).c_str()));
}

TEST_F(PackData, ExistingFilesAreKeptWithoutOverwrite)
{
    WriteGzip(Container(), Stream({E("a", "new a"), E("b", "new b")}));
    File("target/a", "old a");
    int count = 0;
    ASSERT_TRUE(Extract(count, false));
    // Counts the entries gone through, not the files written: "a" was kept and is still counted.
    EXPECT_EQ(2, count);
    EXPECT_EQ("old a", ReadText(Target() + "/a"));
    EXPECT_EQ("new b", ReadText(Target() + "/b"));
    ASSERT_TRUE(Extract(count, true));
    EXPECT_EQ("new a", ReadText(Target() + "/a"));
}

TEST_F(PackData, AbsoluteNamesOnlyFromAContainerOfRoot)
{
    // chown to another user needs root, and the first extraction needs a container that root owns.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own the container as root and as another user";
    std::string absolute = Root() + "/abs/out";
    WriteGzip(Container(), Stream({E(absolute, "absolute")}));
    chmod(Container().c_str(), 0644);
    int count = 0;
    ASSERT_TRUE(Extract(count));
    EXPECT_EQ("absolute", ReadText(absolute));
    // Removed so that the size check at the end shows whether a refused extraction wrote the file
    // again.
    unlink(absolute.c_str());

    // Write permission for the group is enough for the absolute name to be refused, although root
    // still owns the container.
    chmod(Container().c_str(), 0664);
    EXPECT_FALSE(Extract(count));
    // The mode goes back to the accepted one, so the refusal that follows is due to the owner
    // alone.
    chmod(Container().c_str(), 0644);
    ASSERT_EQ(0, chown(Container().c_str(), 65534, 65534));
    EXPECT_FALSE(Extract(count));
    EXPECT_EQ(-1, SizeOf(absolute));
}

TEST_F(PackData, HostileContainersWriteNothing)
{
    // Packed once from 70 MiB of real content, so the size case announces numbers that agree with
    // its bytes and can fail on the size alone.
    std::string big_packed = Packed(std::string(70u << 20, 'z'));
    // Each stream breaks one rule. Cutting the stream after 7 bytes, for example, leaves the
    // 4-byte name length, the name "e" and two of the four size bytes. That is a complete gzip
    // file with an incomplete entry, whereas the last case damages the gzip data itself.
    struct Case {
        const char *what;
        std::string stream;
        bool cut; // the gzip stream itself is cut short
    } cases[] = {
        {"name length 0", Stream({E("", "x", 0)}), false},
        {"name length 4096", Stream({E(std::string(4096, 'n'), "x")}), false},
        {"climbing name", Stream({E("../escape", "x")}), false},
        {"climbing inside", Stream({E("a/../../escape", "x")}), false},
        {"dot part", Stream({E("a/./b", "x")}), false},
        {"empty part", Stream({E("a//b", "x")}), false},
        {"control character", Stream({E("a\x01b", "x")}), false},
        {"absolute from a file anyone wrote", Stream({E("/tmp/escape", "x")}), false},
        {"size over the cap", Stream({E("big", std::string(70u << 20, 'z'), -1, -1, -1, big_packed)}), false},
        {"packed size over its bound", Stream({E("p", "x", -1, 1, 1000)}), false},
        {"size far over what the bytes give", Stream({E("r", "x", -1, 60u << 20)}), false},
        {"bytes that are not zlib", Stream({E("z", "abc", -1, -1, -1, "not zlib data")}), false},
        {"size differs from the bytes", Stream({E("s", "abc", -1, 2)}), false},
        {"stream ends inside an entry", Stream({E("e", "abc")}).substr(0, 7), false},
        {"gzip cut short", Stream({E("g", std::string(5000, 'g'))}), true},
    };
    for (const Case &c : cases) {
        std::string gz_path = Container();
        WriteGzip(gz_path, c.stream);
        // Anyone may write this container, so the absolute name is refused even when the tests run
        // as root.
        chmod(gz_path.c_str(), 0666);
        if (c.cut) {
            Bytes b = ReadBytes(gz_path);
            b.resize(b.size() / 2);
            WriteBytes(gz_path, b);
        }
        // Taken after the container is written and before extraction, so files left by the set-up
        // do not count as a difference.
        std::set<std::string> before = AllFiles();
        int count = 0;
        EXPECT_FALSE(Extract(count)) << c.what;
        EXPECT_EQ(0, count) << c.what;
        std::set<std::string> after = AllFiles();
        after.erase("agentdata.pck");
        before.erase("agentdata.pck");
        EXPECT_EQ(before, after) << c.what;
        // This path lies outside the root that AllFiles lists and needs its own check. The
        // climbing names need none: from the target, "../escape" would land directly in the root.
        EXPECT_EQ(-1, SizeOf("/tmp/escape")) << c.what;
    }
}

TEST_F(PackData, NoLinkBelowTheTargetIsFollowed)
{
    std::string elsewhere = Root() + "/elsewhere";
    CFileUt::MakeDirectoryTree(W(elsewhere + "/").c_str(), false);
    CFileUt::MakeDirectoryTree(W(Target() + "/").c_str(), false);
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (Target() + "/sub").c_str()));
    // The link points to a file that does not exist; writing through it would create that file in
    // the other folder.
    ASSERT_EQ(0, symlink((elsewhere + "/file").c_str(), (Target() + "/file").c_str()));
    WriteGzip(Container(), Stream({E("sub/x", "through a folder link")}));
    int count = 0;
    EXPECT_FALSE(Extract(count));
    // A link in the last place is replaced, not written through.
    WriteGzip(Container(), Stream({E("file", "replaces the link")}));
    EXPECT_TRUE(Extract(count));
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and could report a regular file
    // behind it.
    ASSERT_EQ(0, lstat((Target() + "/file").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::list<std::wstring> left;
    // Checked after both extractions, so it covers the folder link as well as the file link.
    CFileUt::ListDirectory(left, W(elsewhere).c_str(), true, true, false, true);
    EXPECT_TRUE(left.empty());
}

TEST_F(PackData, ReadingGoesOnceFromFrontToBack)
{
    WriteGzip(Container(), Stream({E("a", "A"), E("b", "B")}));
    CPackDataFile pack;
    ASSERT_TRUE(pack.Open(W(Container()).c_str(), L"rb"));
    std::wstring name;
    uint32_t size, packed;
    ASSERT_TRUE(pack.First(name, size, packed));
    EXPECT_EQ(L"a", name);
    EXPECT_EQ(1u, size);
    ASSERT_TRUE(pack.Next(name, size, packed)); // the first entry's bytes are skipped
    EXPECT_EQ(L"b", name);
    // The path ends in a slash and is taken as a folder; the entry's own name is added to it.
    ASSERT_TRUE(pack.ExtractCurrent(W(Target() + "/").c_str()));
    EXPECT_EQ("B", ReadText(Target() + "/b"));
    // The entry's bytes were used up by the call before, and a second copy cannot be had even
    // under another path.
    EXPECT_FALSE(pack.ExtractCurrent(W(Target() + "/again").c_str()));
    EXPECT_TRUE(pack.AtEnd());
    // There is no way back to the front through First; another pass needs the container opened
    // again.
    EXPECT_FALSE(pack.First(name, size, packed));
    // Letter case is ignored: "abc" matches "ABC", and D against e ends the prefix at 3.
    EXPECT_EQ(3, CommonPrefixLength(L"abcD", L"ABCe"));
    // A leading backslash counts as a root just like a slash, in line with backslashes separating
    // folders in entry names.
    EXPECT_TRUE(IsAbsolutePath(L"\\x"));
    EXPECT_FALSE(IsAbsolutePath(L""));
}

} // namespace
