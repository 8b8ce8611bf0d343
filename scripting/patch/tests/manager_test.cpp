// The patch manager end to end in a temporary installation: listing, the
// signature gate, install and uninstall through the built-in runner, the
// journal after failures and killed runners, and the patch lock.
#include "scripting/patch/tests/patch_fixture.h"
#include "scripting/patch/patch_internal.h"
#include "core/version/section_format.h"

#include <vtux/errors.h>
#include <vtux/fileutil.h>
#include <vtux/vtscript.h>

#include <vt_test/daemon_process.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>

namespace patch_test {
namespace {

// Collects the patch numbers in the order the enumeration visits them, which the listing tests
// compare. The callback captures nothing, so that it converts to a plain function pointer, and
// reaches the vector through the data argument.
std::vector<int> ids(vtpatch_list *list)
{
    std::vector<int> out;
    libvtpatch_enum(
        list,
        [](const char *, const vtpatch_metadata *md, size_t size, void *data) {
            EXPECT_EQ(size, sizeof(vtpatch_metadata));
            static_cast<std::vector<int> *>(data)->push_back(md->id);
            return 0;
        },
        &out);
    return out;
}

// Releases the list at the end of the scope, also when an ASSERT leaves the test early. Keep one
// holder per list and do not copy it, since each copy would release the same list again.
struct ListPtr {
    vtpatch_list *list;
    explicit ListPtr(vtpatch_list *l) : list(l) {}
    ~ListPtr() { libvtpatch_uninit(list); }
};

// Global because the output hooks are plain functions that cannot capture the fixture. Tests clear
// it right before the step whose stderr text they compare.
std::string g_err_text;

// Gives each test a prepared installation, a standard package with a matching tree, and install
// and uninstall calls that work on a fresh listing.
class Manager : public PatchTest {
protected:
    void SetUp() override
    {
        PatchTest::SetUp();
        g_err_text.clear();
        // Text for stdout is dropped; text for stderr is gathered, which is how the tests see the
        // reports of settle_journal.
        libvtpatch_set_output([](const char *) {}, [](const char *text) { g_err_text += text; });
        // Listing once prepares the folders, so trees compare from here on.
        libvtpatch_uninit(libvtpatch_init(nullptr));
    }

    // The package of the end-to-end tests: replaces bin/tool, adds
    // lib/added.so and etc/secret with an owner and a mode.
    PackageDesc standard(int id = 1)
    {
        PackageDesc desc;
        desc.id = id;
        // The position in this list is the file number in the journal and at the crash points:
        // bin/tool is 1, lib/added.so 2, etc/secret 3. An empty owner and mode -1 mean that the
        // package states none.
        desc.files = {{"bin/tool", "new tool", "", -1},
                      {"lib/added.so", "added", "", -1},
                      {"etc/secret", "new secret", "root", 0600}};
        return desc;
    }

    void standard_tree()
    {
        // The set-user-id bit shows whether a replaced file passes its mode on, and 0640 differs
        // from the 0600 the package states for etc/secret. lib has to exist because an install
        // fails when a destination folder is missing. Calling this again resets both files, and
        // the mkdir then fails without harm.
        put("bin/tool", "old tool", 04755);
        put("etc/secret", "old secret", 0640);
        mkdir(install_->path("lib").c_str(), 0755);
    }

    int install(int id)
    {
        // A fresh list sees packages built or installed since the last call. It is released before
        // the caller looks at last_text(), so the error has to outlive the list.
        ListPtr l(libvtpatch_init(nullptr));
        return libvtpatch_install(l.list, id);
    }

    int uninstall(int id)
    {
        ListPtr l(libvtpatch_init(nullptr));
        return libvtpatch_uninstall(l.list, id);
    }

    // An ELF file of the system with the version major.minor.revision.build.
    std::string elf_with_version(const std::string &relative, int major, int minor, int revision, unsigned build)
    {
        // Starts from a real ELF program, since objcopy has to be able to add a section to it.
        std::string path =
            put(relative, vt_test::TempInstall::read_file(std::string(VT_TEST_BIN_DIR) + "/vtupd"), 0755);
        version_info record{};
        snprintf(record.company, sizeof record.company, "Vantrel");
        record.major = major;
        record.minor = minor;
        record.revision = revision;
        record.build = build;
        // The section has a fixed size; seal fills this buffer from the record, and the bytes then
        // go through a file because objcopy takes section contents from one.
        std::string section(vt::version_section::kSectionSize, '\0');
        EXPECT_TRUE(vt::version_section::seal(record, "", reinterpret_cast<unsigned char *>(section.data())));
        std::string section_file = install_->path("section.bin");
        std::ofstream(section_file, std::ios::binary) << section;
        EXPECT_EQ(vt_test::run_program({VT_OBJCOPY, "--add-section", "vantrel.ver=" + section_file, path}).status, 0);
        // Removed so that the helper file does not turn up in later tree comparisons.
        unlink(section_file.c_str());
        return path;
    }
};

// Numbers 7, 3, 7 and 5 give 3, 5, 7: sorted, with the second package numbered 7 left out of both
// the list and the count of new patches.
TEST_F(Manager, ListsEachPatchNumberOnceInOrderAndSkipsWhatIsNoPackage)
{
    for (const auto &p : std::vector<std::pair<std::string, int>>{{"a", 7}, {"b", 3}, {"c", 7}, {"d", 5}}) {
        PackageDesc desc;
        desc.id = p.second;
        build(p.first, desc);
    }
    mkdir(install_->path("var/patches/folder").c_str(), 0755);
    // Signed on purpose, so that it is the content and not a missing signature that keeps this
    // file off the list.
    sign(put("var/patches/text", "no archive"));
    ListPtr l(libvtpatch_init(nullptr));
    ASSERT_NE(l.list, nullptr);
    EXPECT_EQ(ids(l.list), (std::vector<int>{3, 5, 7}));
    EXPECT_EQ(libvtpatch_get_new_count(l.list), 3);
}

TEST_F(Manager, MetadataRecordCopiesAsMuchAsAsked)
{
    PackageDesc desc;
    desc.id = 12;
    desc.priority = VTPATCH_PRIORITY_SECURITY;
    desc.html = "<p>html</p>";
    build("p12", desc);
    ListPtr l(libvtpatch_init(nullptr));
    // Eight bytes longer than the record and filled with a pattern, so that a write past the
    // requested size or past the record's end shows.
    unsigned char buffer[sizeof(vtpatch_metadata) + 8];
    memset(buffer, 0xAB, sizeof buffer);
    // Twelve bytes cover the first three ints, id, priority and flags; byte 12 must keep its
    // pattern.
    ASSERT_EQ(libvtpatch_metadata(l.list, 12, buffer, 12), 0);
    int head[3];
    memcpy(head, buffer, sizeof head);
    EXPECT_EQ(head[0], 12);
    EXPECT_EQ(head[1], VTPATCH_PRIORITY_SECURITY);
    EXPECT_EQ(head[2], 0);
    EXPECT_EQ(buffer[12], 0xAB);
    // Asking for more than the record holds succeeds but copies no more than the record, so the
    // first byte behind it stays 0xAB.
    ASSERT_EQ(libvtpatch_metadata(l.list, 12, buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[sizeof(vtpatch_metadata)], 0xAB);
    vtpatch_metadata md;
    memcpy(&md, buffer, sizeof md);
    EXPECT_STREQ(md.date_str, "10:20:30 04/05/2021");
    struct tm tm {};
    // The text is hour:minute:second month/day/year in local time. tm_mon counts from 0, so 3 is
    // April, and tm_year counts from 1900, so 121 is 2021. With tm_isdst at -1 mktime decides
    // about summer time itself, as it does in parse_date.
    tm.tm_hour = 10, tm.tm_min = 20, tm.tm_sec = 30, tm.tm_mon = 3, tm.tm_mday = 5, tm.tm_year = 121, tm.tm_isdst = -1;
    EXPECT_EQ(md.date, mktime(&tm));
    EXPECT_STREQ(md.summary, "summary");
    EXPECT_STREQ(md.description_as_text, "plain description");
    EXPECT_STREQ(md.description_as_html, "<p>html</p>");
    EXPECT_EQ(libvtpatch_metadata(l.list, 13, buffer, sizeof buffer), -1);
    EXPECT_EQ(last_error(), VT_ENOENT);

    PackageDesc other;
    other.id = 4;
    other.date = "not a date";
    // Built outside var/patches, so the listing does not include it and it can be read only by its
    // path.
    std::string path = build("p4", other, true, "var/elsewhere");
    ASSERT_EQ(libvtpatch_metadata_from_file(l.list, path.c_str(), &md, sizeof md), 0);
    EXPECT_EQ(md.id, 4);
    // parse_date returns 0 for a text it cannot read, and the package stays usable; an unreadable
    // date is no error. A description the package lacks arrives as a null pointer, not as an empty
    // string.
    EXPECT_EQ(md.date, 0);
    EXPECT_EQ(md.description_as_html, nullptr);
}

// Each case is wrong in just one respect, platform or architecture, so that each message comes
// from its own check.
TEST_F(Manager, PackagesForOtherPlatformsAreLeftOut)
{
    const struct {
        const char *platform, *arch, *message;
    } cases[] = {
        {"linux-gcc2x", "i586", "the patch does not the platform 'linux-gcc3x'"},
        {"linux-gcc3x", "x86_64", "the patch does not support the architecture 'i586'"},
    };
    ListPtr l(libvtpatch_init(nullptr));
    for (const auto &c : cases) {
        PackageDesc desc;
        desc.platform = c.platform;
        desc.arch = c.arch;
        std::string path = build("p", desc);
        vtpatch_metadata md;
        EXPECT_EQ(libvtpatch_metadata_from_file(l.list, path.c_str(), &md, sizeof md), -1);
        EXPECT_EQ(last_error(), VT_EPATCH);
        EXPECT_EQ(last_text(), c.message);
    }
    // The package of the last case still lies in var/patches, so an empty list shows that listing
    // skips what reading by path refuses.
    ListPtr again(libvtpatch_init(nullptr));
    EXPECT_TRUE(ids(again.list).empty());
}

// The code under metadata/en/patch.info runs as script while the metadata table already exists, so
// it can damage the table. The entry with key 1 is refused by read_metadata, which accepts string
// keys only.
TEST_F(Manager, MalformedDescriptionsAreRefused)
{
    const struct {
        const char *code;
        uint32_t error;
        const char *message;
    } cases[] = {
        {"metadata[1] = 'x'", VT_EPATCH, "failed to parse the metadata table (invalid key type)"},
        {"metadata = 5", 0x80020001u, nullptr},
        {"metadata.platforms = nil", VT_EPATCH, "the patch does not the platform 'linux-gcc3x'"},
        {"error('raised')", 0x80020001u, nullptr},
    };
    ListPtr l(libvtpatch_init(nullptr));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        PackageDesc desc;
        desc.extra["metadata/en/patch.info"] = c.code;
        std::string path = build("p", desc);
        vtpatch_metadata md;
        EXPECT_EQ(libvtpatch_metadata_from_file(l.list, path.c_str(), &md, sizeof md), -1);
        EXPECT_EQ(last_error(), c.error) << last_text();
        // A null message means that only the error code is compared.
        if (c.message != nullptr) {
            EXPECT_EQ(last_text(), c.message);
        }
    }
}

// Ways a package can fail the gate; each is applied to a signed package.
struct GateCase {
    const char *name;
    // A plain function pointer, so the entries capture nothing and get the fixture as an argument
    // to sign or build with.
    void (*spoil)(PatchTest &t, const std::string &path);
};

// Shared by the listing and the install tests, so a case added here is checked before listing,
// before install and before uninstall.
const GateCase kGateCases[] = {
    {"unsigned", [](PatchTest &, const std::string &p) { unlink((p + ".sig").c_str()); }},
    {"flipped byte",
     [](PatchTest &, const std::string &p) {
         std::string bytes = vt_test::TempInstall::read_file(p);
         // Flips a single bit in the middle of the file and leaves its length as it was.
         bytes[bytes.size() / 2] ^= 1;
         std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
     }},
    {"other key", [](PatchTest &t, const std::string &p) { t.sign(p, PatchTest::other_key().get()); }},
    {"signature of another package",
     [](PatchTest &t, const std::string &p) {
         // The borrowed signature is whole and made with the right key, but for other bytes. The
         // second package is built outside var/patches so that it does not appear in the list
         // itself.
         PackageDesc desc;
         desc.id = 99;
         std::string other = t.build("other", desc, true, "var/elsewhere");
         std::ofstream(p + ".sig", std::ios::binary | std::ios::trunc)
             << vt_test::TempInstall::read_file(other + ".sig");
     }},
    {"cut signature",
     [](PatchTest &, const std::string &p) {
         // One byte short, so a signature cut at its end has to be refused as well.
         std::string sig = vt_test::TempInstall::read_file(p + ".sig");
         std::ofstream(p + ".sig", std::ios::binary | std::ios::trunc) << sig.substr(0, sig.size() - 1);
     }},
    {"group-writable package", [](PatchTest &, const std::string &p) { chmod(p.c_str(), 0664); }},
    {"package behind a link",
     [](PatchTest &, const std::string &p) {
         // The signature stays beside the old name and the bytes do not change, so the link alone
         // is at fault. The renamed file has no signature of its own name and is not listed
         // either.
         rename(p.c_str(), (p + ".real").c_str());
         symlink((p + ".real").c_str(), p.c_str());
     }},
};

TEST_F(Manager, GateRefusesSpoiledPackagesBeforeAnyOfTheirCodeRuns)
{
    for (const GateCase &c : kGateCases) {
        SCOPED_TRACE(c.name);
        // The package's own description would leave a mark if it ran.
        PackageDesc desc;
        desc.id = 5;
        // Metadata is gathered by running this code, so a file named ran would appear even from a
        // mere listing if the gate came too late.
        desc.extra["metadata/en/patch.info"] = "io.open(vtget_install_path() .. '/ran', 'w'):close()";
        std::string path = build("p5", desc);
        c.spoil(*this, path);
        ListPtr l(libvtpatch_init(nullptr));
        EXPECT_TRUE(ids(l.list).empty());
        vtpatch_metadata md;
        EXPECT_EQ(libvtpatch_metadata_from_file(l.list, path.c_str(), &md, sizeof md), -1);
        EXPECT_EQ(last_error(), VT_EPATCH);
        // Only the part of the message naming the package is compared, since the reason differs
        // from case to case.
        EXPECT_NE(last_text().find(path), std::string::npos) << last_text();
        EXPECT_NE(access(install_->path("ran").c_str(), F_OK), 0);
        // Clears what this case left behind; the listing afterwards makes the folders again for
        // the next build.
        vt_test::remove_tree(install_->path("var/patches"));
        vt_test::remove_tree(install_->path("var/elsewhere"));
        libvtpatch_uninit(libvtpatch_init(nullptr));
    }
}

// The gate has to hold for each command, not just for the listing: run() makes a new verified copy
// every time. Both halves therefore take the list while the package is intact and spoil it
// afterwards.
TEST_F(Manager, PackageChangedAfterListingIsNeitherInstalledNorUninstalled)
{
    for (const GateCase &c : kGateCases) {
        SCOPED_TRACE(c.name);
        standard_tree();
        std::string path = build("p1", standard());
        ListPtr l(libvtpatch_init(nullptr));
        ASSERT_EQ(ids(l.list), std::vector<int>{1});
        c.spoil(*this, path);
        // Taken after spoiling, because spoiling itself changes the tree; what is compared is the
        // effect of the install alone.
        auto spoiled = tree();
        EXPECT_EQ(libvtpatch_install(l.list, 1), -1);
        EXPECT_EQ(last_error(), VT_EPATCH);
        EXPECT_EQ(tree(), spoiled);

        // Installed from the intact package, then spoiled: no uninstall.
        vt_test::remove_tree(install_->path("var/patches"));
        vt_test::remove_tree(install_->path("var/elsewhere"));
        build("p1", standard());
        ASSERT_EQ(install(1), 0) << last_text();
        ListPtr installed(libvtpatch_init(nullptr));
        c.spoil(*this, path);
        spoiled = tree();
        EXPECT_EQ(libvtpatch_uninstall(installed.list, 1), -1);
        EXPECT_EQ(tree(), spoiled);
        // Removing var/patches also removes the record that patch 1 is installed. The replaced
        // files stay and are rewritten by standard_tree in the next pass.
        vt_test::remove_tree(install_->path("var/patches"));
        vt_test::remove_tree(install_->path("var/elsewhere"));
        libvtpatch_uninit(libvtpatch_init(nullptr));
    }
}

TEST_F(Manager, InstallReplacesAndUninstallRestoresTheExactTree)
{
    standard_tree();
    // Exactly the version the prerequisite below names, so ">=" is tested at its boundary.
    std::string elf = elf_with_version("bin/engine", 2, 5, 1, 9);
    PackageDesc desc = standard(3);
    {
        // The checksum of "old tool" as the runner computes it.
        vtscript_ctx *ctx = vtscript_create();
        vt_patch::register_runner_functions(ctx->state);
        lua_getglobal(ctx->state, "sha1sum");
        lua_pushstring(ctx->state, install_->path("bin/tool").c_str());
        lua_call(ctx->state, 1, 1);
        std::string sum = lua_tostring(ctx->state, -1);
        vtscript_destroy(ctx);
        // The first checksum is wrong and the second right: one match in the list is enough.
        desc.prerequisites = "{ [\"bin/tool\"] = { checksums = { \"0000\", \"" + sum +
                             "\" } }, [\"bin/engine\"] = { versions = { \">=2.5.1.9\" } } }";
    }
    // Each hook leaves a file of its own, which shows that it ran; returning 0 reports success.
    desc.hooks = {{"preinst", "io.open(vtget_install_path() .. '/var/preinst', 'w'):close() return 0"},
                  {"postinst", "io.open(vtget_install_path() .. '/var/postinst', 'w'):close() return 0"},
                  {"prerm", "io.open(vtget_install_path() .. '/var/prerm', 'w'):close() return 0"},
                  {"postrm", "io.open(vtget_install_path() .. '/var/postrm', 'w'):close() return 0"}};
    std::string package = build("p3", desc);
    // Taken after the build, so the package and its signature are part of both snapshots.
    auto before = tree();

    ASSERT_EQ(install(3), 0) << last_text();
    EXPECT_EQ(read("bin/tool"), "new tool");
    EXPECT_EQ(read("lib/added.so"), "added");
    EXPECT_EQ(read("etc/secret"), "new secret");
    // Backups are named by patch number and last path component, here 3.tool. lib/added.so
    // replaced nothing and so has no backup.
    EXPECT_EQ(read("var/patches/installed/3.tool"), "old tool");
    EXPECT_EQ(read("var/patches/installed/3.secret"), "old secret");
    EXPECT_NE(access(install_->path("var/patches/installed/3.added.so").c_str(), F_OK), 0);
    struct stat st {};
    ASSERT_EQ(stat(install_->path("bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u); // the mode of the file it replaced
    ASSERT_EQ(stat(install_->path("etc/secret").c_str(), &st), 0);
    // A mode stated by the package wins over the 0640 of the replaced file, while a new file
    // without a stated mode gets 0644.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    ASSERT_EQ(stat(install_->path("lib/added.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // readlink does not end its result with a zero byte; the zeroed array and the size less one
    // make sure there is one.
    char target[4096] = {};
    ASSERT_GT(readlink(install_->path("var/patches/installed/p3").c_str(), target, sizeof target - 1), 0);
    // The link that marks the patch as installed is named after the package file and points to it,
    // not to the private copy the runner worked on.
    EXPECT_EQ(std::string(target), package);
    for (const char *hook : {"var/preinst", "var/postinst"})
        EXPECT_EQ(access(install_->path(hook).c_str(), F_OK), 0) << hook;
    {
        ListPtr l(libvtpatch_init(nullptr));
        vtpatch_metadata md;
        ASSERT_EQ(libvtpatch_metadata(l.list, 3, &md, sizeof md), 0);
        EXPECT_EQ(md.flags, VTPATCH_FLAG_INSTALLED);
        // An installed patch stays on the list but no longer counts as new, and a second install
        // is refused.
        EXPECT_EQ(libvtpatch_get_new_count(l.list), 0);
        EXPECT_EQ(libvtpatch_install(l.list, 3), -1);
        EXPECT_EQ(last_text(), "patch 3 is already installed");
    }

    ASSERT_EQ(uninstall(3), 0) << last_text();
    for (const char *hook : {"var/prerm", "var/postrm"})
        EXPECT_EQ(access(install_->path(hook).c_str(), F_OK), 0) << hook;
    auto after = tree();
    // The marks of the four hooks are the only difference allowed between the two trees.
    for (const char *hook : {"var/preinst", "var/postinst", "var/prerm", "var/postrm"})
        after.erase(hook);
    EXPECT_EQ(after, before);
    EXPECT_EQ(uninstall(3), -1);
    EXPECT_EQ(last_text(), "patch 3 is not installed");
}

// Covers failures before and after files have been replaced; a postinst failure is the late kind,
// where the finished replacements have to be taken back.
TEST_F(Manager, FailedInstallsChangeNothing)
{
    const struct {
        const char *name;
        void (*adjust)(PackageDesc &);
        const char *message;
    } cases[] = {
        {"postinst fails", [](PackageDesc &s) { s.hooks["postinst"] = "return 2"; },
         "the postinst script of the patch failed with 2"},
        {"postinst raises", [](PackageDesc &s) { s.hooks["postinst"] = "error('boom')"; }, nullptr},
        {"preinst fails", [](PackageDesc &s) { s.hooks["preinst"] = "return 4"; },
         "the preinst script of the patch failed with 4"},
        {"unknown owner", [](PackageDesc &s) { s.files[0].owner = "no-such-user-here"; }, nullptr},
        {"absolute path",
         [](PackageDesc &s) {
             s.files.push_back({"/etc/evil", "x", "", -1});
         },
         "the patch names an invalid file path '/etc/evil'"},
        {"climbing path",
         [](PackageDesc &s) {
             // Begins inside the installation, but lib/.. is its root and the second .. leads
             // above it, so looking at the first component would not be enough.
             s.files.push_back({"lib/../../evil", "x", "", -1});
         },
         "the patch names an invalid file path 'lib/../../evil'"},
        {"two files of one name",
         [](PackageDesc &s) {
             // Backups drop the folder from the name, so lib/tool and bin/tool would both need
             // 8.tool.
             s.files.push_back({"lib/tool", "x", "", -1});
         },
         "the patch lists two files named 'tool'"},
        {"checksum unmet", [](PackageDesc &s) { s.prerequisites = "{ [\"bin/tool\"] = { checksums = { \"00\" } } }"; },
         nullptr},
        {"missing file for a version",
         [](PackageDesc &s) { s.prerequisites = "{ [\"bin/none\"] = { versions = { \"1.0.0.0\" } } }"; }, nullptr},
        {"unknown prerequisite kind",
         [](PackageDesc &s) { s.prerequisites = "{ [\"bin/tool\"] = { sizes = { 1 } } }"; },
         "unsupported prerequisite kind 'sizes'"},
        {"prerequisite not a table", [](PackageDesc &s) { s.prerequisites = "{ [\"bin/tool\"] = 1 }"; },
         "unexpected prerequisites format"},
        {"destination folder missing",
         [](PackageDesc &s) {
             // Folders are not made on demand; the install fails, and the three good files of the
             // package must not stay behind.
             s.files.push_back({"nofolder/x", "x", "", -1});
         },
         nullptr},
    };
    // Once is enough: every case must leave the tree as it was, so the next one finds the same
    // start.
    standard_tree();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PackageDesc desc = standard(8);
        c.adjust(desc);
        build("p8", desc);
        // Taken after the build, since each case writes a different p8 package.
        auto before = tree();
        EXPECT_EQ(install(8), -1);
        EXPECT_TRUE(VT_FAILED(last_error()));
        if (c.message != nullptr) {
            EXPECT_EQ(last_text(), c.message);
        }
        EXPECT_EQ(tree(), before);
    }
}

TEST_F(Manager, UninstallNamesTheBackupItCannotRestore)
{
    standard_tree();
    // prerm runs before the backups go back, and a file cannot be renamed over a folder that is
    // not empty. The 493 in the script is mode 0755 in decimal: 7*64 + 5*8 + 5.
    PackageDesc desc = standard(6);
    // prerm puts a non-empty folder where the backup of bin/tool must go back.
    desc.hooks = {{"prerm", "local tool = vtget_install_path() .. '/bin/tool'\n"
                            "unlink(tool) mkdir(tool, 493)\n"
                            "io.open(tool .. '/x', 'w'):close() return 0"}};
    build("p6", desc);
    ASSERT_EQ(install(6), 0) << last_text();
    EXPECT_EQ(uninstall(6), -1);
    EXPECT_EQ(last_text(), "failed to restore backup of file '" + install_->path("bin/tool") + "' from '" +
                               install_->path("var/patches/installed/6.tool") + "'");
}

TEST_F(Manager, VersionPrerequisitesComparePaddedNumbers)
{
    elf_with_version("bin/engine", 1, 10, 0, 0);
    const struct {
        const char *required;
        bool met;
    } cases[] = {
        {">=1.2.3.4", true}, {"1.10.0.0", true},   {"=1.10.0.0", true}, {"1.2.3.4", false}, {"<1.2.3.4", false},
        {">1.9.9.9", true},  {"<=1.10.0.0", true}, {"<1.10.0.1", true}, {"1.10.0", false},  {"x1.10.0.0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.required);
        PackageDesc desc;
        desc.id = 2;
        desc.prerequisites = std::string("{ [\"bin/engine\"] = { versions = { \"") + c.required + "\" } } }";
        build("p2", desc);
        int rc = install(2);
        EXPECT_EQ(rc, c.met ? 0 : -1) << last_text();
        // Uninstalling after each success lets the next case install the same number again.
        if (rc == 0)
            EXPECT_EQ(uninstall(2), 0) << last_text();
        else
            EXPECT_EQ(last_text(), "no valid version found for '" + install_->path("bin/engine") + "'");
    }
}

// Listing normally settles a journal that was left behind. Here the journal belongs to the install
// still running, so a listing from its postinst must not undo it.
TEST_F(Manager, PackageScriptListingPatchesDuringItsInstallLeavesItAlone)
{
    standard_tree();
    PackageDesc desc = standard();
    // A failed listing, or one without exactly one patch, makes the hook return 5, which would
    // fail the install.
    desc.hooks["postinst"] = "local list = vtpatch_get_info() return (list and #list == 1) and 0 or 5";
    build("p1", desc);
    ASSERT_EQ(install(1), 0) << last_text();
    EXPECT_EQ(read("bin/tool"), "new tool");
    // An empty text means that nothing was reported as settled.
    EXPECT_EQ(g_err_text, "");
    std::string lock = install_->path("var/tmp/.vtpatchlock");
    // Tried from another process, to which the lock is free only if the install has really let go
    // of it.
    EXPECT_EQ(vt_test::in_child([&] { return vtfile_lock(lock.c_str(), 0) >= 0 ? 0 : 1; }), 0);
}

TEST_F(Manager, UninstallAfterAnAdministratorChangedAFileChangesNothing)
{
    standard_tree();
    build("p1", standard());
    ASSERT_EQ(install(1), 0) << last_text();
    // Same mode as before, so the changed content is the only thing the uninstall can object to.
    put("bin/tool", "edited by hand", 04755);
    auto before = tree();
    EXPECT_EQ(uninstall(1), -1);
    // Only the beginning is compared, because the paths follow.
    EXPECT_EQ(last_text().rfind("checksum mismatch between '", 0), 0u) << last_text();
    EXPECT_EQ(tree(), before);
}

// File 2 has no backup point because lib/added.so replaces nothing. Each pass must restore the
// tree, or the next one would start from a different state.
TEST_F(Manager, KilledRunnerIsSettledByTheNextUse)
{
    // Every point at which the runner of the standard package can die.
    const char *const points[] = {"planned", "backup 1", "rename 1", "rename 2", "backup 3", "rename 3", "end"};
    standard_tree();
    build("p1", standard());
    auto before = tree();
    for (const char *point : points) {
        SCOPED_TRACE(point);
        // Static, because the hook must be a plain function without captures; the child process
        // gets its value with the fork.
        static std::string chosen;
        chosen = point;
        int status = vt_test::in_child([] {
            // Set in the child only, so the listing in the parent below settles the journal
            // undisturbed. SIGKILL cannot be caught, so neither destructors nor the runner's own
            // undoing get to run.
            vt_patch::crash_hook = [](const char *at) {
                if (chosen == at)
                    raise(SIGKILL);
            };
            ListPtr l(libvtpatch_init(nullptr));
            libvtpatch_install(l.list, 1);
            return 0;
        });
        // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
        EXPECT_EQ(status, 128 + SIGKILL);
        // Even at "planned" something must have been left behind; equal trees would mean that the
        // child died before the install began.
        EXPECT_NE(tree(), before);
        g_err_text.clear();
        // Nothing more than a listing is needed: making a list settles the interrupted work.
        libvtpatch_uninit(libvtpatch_init(nullptr));
        EXPECT_EQ(g_err_text, "the interrupted installation of patch 1 was undone\n");
        EXPECT_EQ(tree(), before);
    }
    // A killed uninstall is completed.
    ASSERT_EQ(install(1), 0) << last_text();
    // An uninstall is carried forward, not back: even when killed at "planned" it ends with the
    // patch removed and the tree as it was before the install.
    static std::string chosen_uninstall = "planned";
    int status = vt_test::in_child([] {
        vt_patch::crash_hook = [](const char *at) {
            if (chosen_uninstall == at)
                raise(SIGKILL);
        };
        ListPtr l(libvtpatch_init(nullptr));
        libvtpatch_uninstall(l.list, 1);
        return 0;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    g_err_text.clear();
    libvtpatch_uninit(libvtpatch_init(nullptr));
    EXPECT_EQ(g_err_text, "the interrupted removal of patch 1 was completed\n");
    EXPECT_EQ(tree(), before);
}

// A journal's file numbers are read as strtoul reads them: blanks and a
// '+' before the digits, and whatever follows them, pass.
TEST_F(Manager, JournalNumbersAsTheyWereAlwaysRead)
{
    standard_tree();
    build("p1", standard());
    auto before = tree();
    int status = vt_test::in_child([] {
        vt_patch::crash_hook = [](const char *at) {
            // By this point the journal holds the backup and rename lines of file 1, the two that
            // are rewritten below.
            if (std::string(at) == "rename 2")
                raise(SIGKILL);
        };
        ListPtr l(libvtpatch_init(nullptr));
        libvtpatch_install(l.list, 1);
        return 0;
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    const std::string journal = install_->path("var/patches/.work/journal");
    std::string text = vt_test::TempInstall::read_file(journal);
    // "backup  +1" has a second blank and a sign before the digit, and "rename 1 done" has text
    // behind it; strtoul reads 1 from both.
    for (auto [line, written] : {std::pair<std::string, std::string>{"\nbackup 1\n", "\nbackup  +1\n"},
                                 {"\nrename 1\n", "\nrename 1 done\n"}}) {
        // The newlines on both sides make the search match a whole line, not the beginning of a
        // longer one.
        size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        text.replace(at, line.size(), written);
    }
    install_->write_file("var/patches/.work/journal", text);
    g_err_text.clear();
    libvtpatch_uninit(libvtpatch_init(nullptr));
    EXPECT_EQ(g_err_text, "the interrupted installation of patch 1 was undone\n");
    // The old bin/tool can be back only if the changed lines were still taken to mean file 1.
    EXPECT_EQ(tree(), before);
}

// The early return for an unknown number has to release the lock just as a finished install does.
TEST_F(Manager, InvalidIdFailsAndReleasesTheLock)
{
    build("p1", standard());
    EXPECT_EQ(install(42), -1);
    EXPECT_EQ(last_error(), VT_EPATCH);
    EXPECT_EQ(last_text(), "invalid patch id 42");
    std::string lock = install_->path("var/tmp/.vtpatchlock");
    EXPECT_EQ(vt_test::in_child([&] { return vtfile_lock(lock.c_str(), 0) >= 0 ? 0 : 1; }), 0);
    EXPECT_EQ(access(lock.c_str(), F_OK), 0); // released by closing, not by removing
}

TEST_F(Manager, InstallWaitsForTheLockAndGivesUp)
{
    standard_tree();
    build("p1", standard());
    auto before = tree();
    std::string lock = install_->path("var/tmp/.vtpatchlock");
    // Two pipes set the order: ready tells the parent that the child holds the lock, done keeps
    // the child holding it until the install has given up.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = vtfile_lock(lock.c_str(), 0);
        char c = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        // Leaves without running the test program's exit handlers or the fixture's clean-up, which
        // belong to the parent.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has tried for the lock, so the install cannot get there first.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // Returns only after the attempts, one second apart, are used up, so this test takes
    // noticeably longer than the others.
    EXPECT_EQ(install(1), -1);
    EXPECT_EQ(last_text(), "failed to acquire lock");
    EXPECT_EQ(tree(), before);
    (void)!::write(done[1], "x", 1);
    // Reaps the child, which ends once it has read the byte from done.
    waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

// Built as 9 and then 4, but listed by number. description holds the HTML text when the package
// has one and the plain text otherwise.
TEST_F(Manager, ScriptFunctionsListThePatches)
{
    PackageDesc with_html;
    with_html.id = 9;
    with_html.html = "<b>html</b>";
    build("p9", with_html);
    PackageDesc plain;
    plain.id = 4;
    plain.summary = "four";
    build("p4", plain);
    vtscript_ctx *ctx = vtscript_create();
    luareg_vtpatch(ctx->state);
    std::string code =
        "local out = {} "
        "for i, p in ipairs(vtpatch_get_info()) do "
        "  out[#out + 1] = string.format('%d:%d:%d:%d:%s:%s:%s', i, p.id, p.priority, p.flags, "
        "    p.summary, p.description, string.sub(p.path, -2)) "
        "end "
        "return out[1] .. ';' .. out[2] .. ';' .. vtpatch_get_new_count() .. ';' .. VTPATCH_FLAG_INSTALLED";
    ASSERT_EQ(luaL_loadstring(ctx->state, ("uses('string') " + code).c_str()), 0);
    ASSERT_EQ(lua_pcall(ctx->state, 0, 1, 0), 0) << lua_tostring(ctx->state, -1);
    // Each entry reads index, id, priority, flags, summary, description and the last two
    // characters of the path, which avoids the changing temporary folder. The final "2;1" is the
    // count of new patches and the value of VTPATCH_FLAG_INSTALLED.
    EXPECT_STREQ(lua_tostring(ctx->state, -1), "1:4:1:0:four:plain description:p4;2:9:1:0:summary:<b>html</b>:p9;2;1");
    vtscript_destroy(ctx);
}

TEST(PatchPriority, Texts)
{
    // Numbers outside 0 to 3 give UNKNOWN, negative ones included.
    const std::pair<int, const char *> cases[] = {{0, "ALL"},      {1, "NORMAL"},  {2, "SECURITY"},
                                                  {3, "CRITICAL"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto &c : cases)
        EXPECT_STREQ(libvtpatch_priority_str(c.first), c.second);
}

} // namespace
} // namespace patch_test
