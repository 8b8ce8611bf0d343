// plainlog's files and rotation, driven through its interface record with
// the logger daemon's own configuration and message code.
#include "daemons/vtlogd/logd.h"

#include "core/base/byte_order.h"
#include "core/log/log_internal.h"

#include <vt_test/private_mount.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// Drives the plugin's interface record directly, with no daemon running, and checks what ends up
// on disk. A message built by the daemon's own code goes through handle_message together with a
// configuration cloned from the plugin's defaults, and the tests then read back the log, its
// rotated copies and the .ctl file beside it. The record and the count of undelivered lines are
// shared by the whole process, so the fixture runs init and uninit around each test and empties
// the count at the end. A run opened with logger_plugin_batch(1) has to be closed with
// logger_plugin_batch(0) before its files are compared.
extern "C" logger_plugin_interface_t logger_plugin_interface;
extern "C" uint32_t logger_plugin_interface_version;
extern "C" void logger_plugin_batch(int open);
extern "C" uint64_t logger_plugin_undelivered(char *reason, size_t size);

namespace {

// Indexes into config->options, which must follow the plugin's own option order. OPT_COUNT is an
// option too, the number of rotated files to keep, and not the number of entries here: it is 6,
// which makes the seven options SetUp checks for.
enum { OPT_PATH, OPT_TEMPLATE, OPT_ROTATE, OPT_INTERVAL, OPT_SIZE, OPT_ENTRIES, OPT_COUNT };

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds the control file as the plugin is expected to store it: creation time at 0, lines in the
// current log at 8, number of rotated files at 16, then one time stamp for each of those from 24
// on. All values are 64-bit little-endian, so two stamps make 24 + 16 = 40 bytes.
std::vector<unsigned char> ctl_bytes(int64_t created, uint64_t entries, const std::vector<int64_t> &stamps)
{
    std::vector<unsigned char> b(24 + 8 * stamps.size());
    vt::put_le64(b.data(), static_cast<uint64_t>(created));
    vt::put_le64(b.data() + 8, entries);
    vt::put_le64(b.data() + 16, stamps.size());
    for (size_t i = 0; i < stamps.size(); i++)
        vt::put_le64(b.data() + 24 + 8 * i, static_cast<uint64_t>(stamps[i]));
    return b;
}

// Counts newlines, so a last line that was cut off before its newline is not counted.
size_t line_count(const std::string &path)
{
    std::ifstream in(path);
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Plainlog : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    std::string log = inst.path("plain.log");
    std::string ctl = log + ".ctl";
    logger_config_t *config = nullptr;

    void SetUp() override
    {
        // The name does not begin with "plain.log.", so rotated() leaves it out.
        inst.write_file("plain.keep", "");
        ASSERT_EQ(logger_plugin_interface_version, LOGGER_PLUGIN_INTERFACE_VERSION);
        // Filled in before init, so the plugin has the daemon's function for variables from the
        // start.
        logger_plugin_interface.populate_vars = plugin_populate_vars;
        ASSERT_EQ(logger_plugin_interface.init(), 0);
        config = logger_cfgmgr.cfg_clone(logger_plugin_interface.msg_config);
        ASSERT_NE(config, nullptr);
        // Guards the indexes above: an option added or removed in the plugin fails here instead of
        // letting tests set the wrong field.
        ASSERT_EQ(config->option_count, 7u);
        // Allocated with strdup because set_path releases the text with free().
        config->options[OPT_PATH].text = strdup(log.c_str());
        config->kind_mask = 0xFFFFFFFF;
        config->source_mask = 0xFFFFFFFF;
    }
    void TearDown() override
    {
        logger_cfgmgr.cfg_free(config);
        logger_plugin_interface.uninit();
        char reason[256];
        logger_plugin_undelivered(reason, sizeof reason); // the next test starts from nothing
    }
    void set_path(const std::string &path)
    {
        free(config->options[OPT_PATH].text);
        config->options[OPT_PATH].text = strdup(path.c_str());
    }
    // Turns rotation on and sets one limit. Limits set earlier stay in force, so a second call
    // with another option adds a rule rather than replacing the first.
    void rotate_on(int option, int64_t value)
    {
        config->options[OPT_ROTATE].number = 1;
        config->options[option].number = value;
    }
    // Takes the path a client's message takes: request, then daemon message, then the plugin with
    // one configuration. The result is the plugin's return code, which is 0 even for a line the
    // file could not take; those show up only in logger_plugin_undelivered.
    int send(const char *text, uint32_t type = LOG_MSG_INFO)
    {
        liblog_request *r = liblog_request_new();
        liblog_request_set_param(r, LOG_P_SOURCE, reinterpret_cast<const void *>(uintptr_t{LOG_SRC_VTSCAND}), nullptr);
        liblog_request_set_param(r, LOG_P_TYPE, reinterpret_cast<const void *>(uintptr_t{type}), nullptr);
        liblog_request_set_param(r, LOG_P_MESSAGE, text, nullptr);
        logger_msg_t *m = nullptr;
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns int.
        EXPECT_EQ(logd_msg_from_request(&m, r), VT_OK);
        liblog_request_destroy(r);
        logger_config_t *configs[] = {config};
        int rc = logger_plugin_interface.handle_message(m, configs, 1);
        logd_msg_free(m);
        return rc;
    }
    // Names of the rotated copies of plain.log, without the control file. They are sorted as text,
    // which is also their order in time for the stamps used here: "1000004" comes before a
    // present-day stamp such as "17...".
    std::vector<std::string> rotated() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(inst.root().c_str());
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("plain.log.", 0) == 0 && n != "plain.log.ctl")
                out.push_back(n);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Plainlog, NewFileCreatesTheControlFileWithoutRotating)
{
    // The shortest interval, so a new log that was wrongly taken for an old one would be rotated
    // at once.
    rotate_on(OPT_INTERVAL, 1);
    int64_t before = time(nullptr);
    ASSERT_EQ(send("first"), 0);
    std::vector<unsigned char> b = read_bytes(ctl);
    ASSERT_EQ(b.size(), 24u);
    int64_t created = static_cast<int64_t>(vt::get_le64(b.data()));
    EXPECT_GE(created, before);
    EXPECT_EQ(b, ctl_bytes(created, 1, {}));
    EXPECT_TRUE(rotated().empty());
    struct stat st;
    ASSERT_EQ(stat(ctl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Plainlog, InvalidControlFileIsReplaced)
{
    // Shorter than the 24-byte header, so no field can be taken from it; the plugin has to start a
    // new one with this line as entry 1.
    write_bytes(ctl, std::vector<unsigned char>(20, 0xAB));
    ASSERT_EQ(send("x"), 0);
    std::vector<unsigned char> b = read_bytes(ctl);
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(vt::get_le64(b.data() + 8), 1u);
}

TEST_F(Plainlog, EmptyControlFileWithAnIntervalRotatesAtOnce)
{
    rotate_on(OPT_INTERVAL, 3600);
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the plugin looks at it.
    std::ofstream(log) << "old\n";
    // With no creation time to read, the age of the existing log is unknown, and it is treated as
    // due although the interval is an hour.
    write_bytes(ctl, {});
    ASSERT_EQ(send("x"), 0);
    EXPECT_EQ(rotated().size(), 1u);
}

TEST_F(Plainlog, CreationTimeInTheFutureCountsAsOld)
{
    rotate_on(OPT_INTERVAL, 3600);
    std::ofstream(log) << "old\n";
    // Taken literally, this time gives a negative age, and the log would not be due for more than
    // a day. The old line has to move to the rotated file and the new one start a fresh log.
    write_bytes(ctl, ctl_bytes(time(nullptr) + 100000, 1, {}));
    ASSERT_EQ(send("x"), 0);
    ASSERT_EQ(rotated().size(), 1u);
    EXPECT_EQ(line_count(inst.path(rotated()[0])), 1u);
    EXPECT_EQ(line_count(log), 1u);
}

TEST_F(Plainlog, SizeAndEntriesTogetherRotateOnce)
{
    rotate_on(OPT_ENTRIES, 1);
    // One byte and one entry are both reached by "a", so both rules are due when "b" arrives. That
    // must make one rotated file and one stamp, not one for each rule.
    config->options[OPT_SIZE].number = 1;
    ASSERT_EQ(send("a"), 0);
    ASSERT_EQ(send("b"), 0);
    EXPECT_EQ(rotated().size(), 1u);
    EXPECT_EQ(vt::get_le64(read_bytes(ctl).data() + 16), 1u);
}

TEST_F(Plainlog, LoweringTheCountPrunesTheOldestFiles)
{
    int64_t base = 1000000;
    std::vector<int64_t> stamps;
    for (int i = 0; i < 5; i++) {
        stamps.push_back(base + i);
        std::ofstream(log + "." + std::to_string(base + i)) << i << "\n";
    }
    std::ofstream(log) << "current\n";
    // The header says 3 entries while the log holds one line, so the rotation below shows that the
    // entry rule goes by the control file's count.
    write_bytes(ctl, ctl_bytes(time(nullptr), 3, stamps));
    rotate_on(OPT_ENTRIES, 3);
    config->options[OPT_COUNT].number = 2;
    ASSERT_EQ(send("x"), 0);
    std::vector<unsigned char> b = read_bytes(ctl);
    // Five old files and the one just rotated make six; a count of 2 leaves two stamps, 24 + 16
    // bytes. They are stored oldest first: 1000004 at offset 24 and the new one at 32.
    ASSERT_EQ(b.size(), 24u + 16u);
    EXPECT_EQ(vt::get_le64(b.data() + 16), 2u);
    int64_t newest = static_cast<int64_t>(vt::get_le64(b.data() + 32));
    EXPECT_EQ(static_cast<int64_t>(vt::get_le64(b.data() + 24)), base + 4);
    EXPECT_GE(newest, time(nullptr) - 5);
    // The files on disk must agree with the stamps: 1000000 to 1000003 are deleted, not just
    // dropped from the list.
    EXPECT_EQ(rotated(), (std::vector<std::string>{"plain.log." + std::to_string(base + 4),
                                                   "plain.log." + std::to_string(newest)}));
}

TEST_F(Plainlog, TwoRotationsInOneSecondKeepBothFiles)
{
    rotate_on(OPT_ENTRIES, 1);
    for (const char *t : {"a", "b", "c", "d"})
        ASSERT_EQ(send(t), 0);
    std::vector<std::string> files = rotated();
    // With a limit of one entry, "b", "c" and "d" each push out the line before them. If two
    // rotations in the same second used one name, the later file would replace the earlier, and
    // both this count and the total of 4 lines would fall short.
    ASSERT_EQ(files.size(), 3u);
    size_t lines = line_count(log);
    for (const std::string &f : files)
        lines += line_count(inst.path(f));
    EXPECT_EQ(lines, 4u);
}

// A run of messages goes out at its end; a rule that falls due within the
// run splits its lines exactly as it splits lines written one by one, and
// the count matches the lines of the current file.
TEST_F(Plainlog, RunsRotateAtTheSameLinesAsSingleLines)
{
    const struct {
        int option;
        int64_t value;
    } rules[] = {{OPT_ENTRIES, 3}, {OPT_SIZE, 60}};
    // Each rule is run twice, line by line and then as one run, with a log of its own each time:
    // run5a.log and run5b.log for the entry rule, whose option index is 5. With 3 entries, the 8
    // lines split into 3, 3 and 2.
    for (const auto &rule : rules) {
        SCOPED_TRACE(rule.option);
        std::map<bool, std::vector<std::vector<std::string>>> files; // texts per file, oldest first
        for (bool in_run : {false, true}) {
            std::string name = "run" + std::to_string(rule.option) + (in_run ? "b" : "a") + ".log";
            free(config->options[OPT_PATH].text);
            config->options[OPT_PATH].text = strdup(inst.path(name).c_str());
            rotate_on(rule.option, rule.value);
            if (in_run)
                logger_plugin_batch(1);
            for (int i = 0; i < 8; i++)
                ASSERT_EQ(send(("line " + std::to_string(i)).c_str()), 0);
            // Lines of an open run may still be held back, so it is closed before the directory is
            // read.
            if (in_run)
                logger_plugin_batch(0);
            std::vector<std::string> names;
            DIR *d = opendir(inst.root().c_str());
            while (dirent *e = readdir(d))
                if (std::string(e->d_name).rfind(name + ".", 0) == 0 && std::string(e->d_name) != name + ".ctl")
                    names.push_back(e->d_name);
            closedir(d);
            std::sort(names.begin(), names.end());
            // The current log has no stamp and holds the newest lines, so it goes last. Only the
            // text after "INFO: " is compared below, as the times in front can differ between the
            // two passes.
            names.push_back(name);
            for (const std::string &n : names) {
                std::vector<std::string> texts;
                std::ifstream in(inst.path(n));
                for (std::string line; std::getline(in, line);)
                    texts.push_back(line.substr(line.find("INFO: ") + 6));
                files[in_run].push_back(texts);
            }
            // The entry count covers the current file alone: 2 in the entry rule's example, not 8.
            EXPECT_EQ(vt::get_le64(read_bytes(inst.path(name + ".ctl")).data() + 8), files[in_run].back().size());
        }
        EXPECT_GE(files[false].size(), 3u);
        EXPECT_EQ(files[true], files[false]);
    }
}

// A run lasts as long as the queue keeps filling: its lines must not all
// wait for its end.
TEST_F(Plainlog, ALongRunWritesAsItGoes)
{
    const std::string text(200, 'x');
    const int lines = 1000; // about 240 KiB of lines
    logger_plugin_batch(1);
    for (int i = 0; i < lines; i++)
        ASSERT_EQ(send(text.c_str()), 0);
    struct stat st {};
    // Looked at while the run is still open, since closing it would write the lines in either
    // case. The result is kept and checked only after the run has been closed.
    bool written = stat(log.c_str(), &st) == 0 && st.st_size > 0;
    logger_plugin_batch(0);
    EXPECT_TRUE(written);
    EXPECT_EQ(line_count(log), static_cast<size_t>(lines));
    EXPECT_EQ(vt::get_le64(read_bytes(ctl).data() + 8), static_cast<uint64_t>(lines));
}

// An update summary of the update daemon (a kind without a name).
logger_msg_t *update_summary(uint32_t kind)
{
    liblog_request *r = liblog_request_new();
    liblog_request_set_param(r, LOG_P_SOURCE, reinterpret_cast<const void *>(uintptr_t{LOG_SRC_VTUPRAD}), nullptr);
    liblog_request_set_param(r, LOG_P_TYPE, reinterpret_cast<const void *>(uintptr_t{kind}), nullptr);
    liblog_request_set_param(r, LOG_P_MESSAGE, "summary", nullptr);
    logger_msg_t *m = nullptr;
    EXPECT_EQ(logd_msg_from_request(&m, r), VT_OK);
    liblog_request_destroy(r);
    return m;
}

// A loaded template whose text did not compile: no text for any kind.
logger_template_t *uncompiled()
{
    logger_template_t *t = logd_template_compile("x");
    if (t != nullptr)
        pctx_destroy(&t->compiled);
    return t;
}

TEST_F(Plainlog, NothingToWrite)
{
    config->options[OPT_TEMPLATE].object = uncompiled();
    // Having no text is an error and counts as a lost line, unlike the empty text further down.
    EXPECT_EQ(send("x"), static_cast<int>(VT_EINVAL));
    EXPECT_FALSE(exists(log));
    char reason[256] = {};
    EXPECT_EQ(logger_plugin_undelivered(reason, sizeof reason), 1u); // a line that had to be written
    EXPECT_STREQ(reason, "no template gives them a text");
    // Released by hand because the option is overwritten next and the pointer would be lost.
    logd_template_free(static_cast<logger_template_t *>(config->options[OPT_TEMPLATE].object));
    // A template that expands to nothing writes and counts nothing.
    config->options[OPT_TEMPLATE].object = logd_template_compile("${ifset:Nothing}x${endifset}");
    // The variable is not set, so the text is empty: the call succeeds, no file is created and
    // nothing is counted.
    ASSERT_EQ(send("y"), 0);
    EXPECT_FALSE(exists(log));
    EXPECT_EQ(logger_plugin_undelivered(reason, sizeof reason), 0u);
}

// The update daemon's summaries (kinds without a name) have a built-in text.
TEST_F(Plainlog, UpdateSummariesInTheBuiltInText)
{
    for (uint32_t kind : {LOG_MSG_UPDATE_1, LOG_MSG_UPDATE_2}) {
        logger_msg_t *m = update_summary(kind);
        ASSERT_NE(m, nullptr);
        logger_config_t *configs[] = {config};
        EXPECT_EQ(logger_plugin_interface.handle_message(m, configs, 1), 0);
        logd_msg_free(m);
    }
    std::ifstream in(log);
    std::string line;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_TRUE(line.ends_with(" VTUPRAD UNKNOWN: summary")) << line;
    }
    EXPECT_FALSE(std::getline(in, line)) << line;
}

// A configuration without a text for the kind writes nothing and is
// reported; the configurations after it still get their lines.
TEST_F(Plainlog, AConfigurationWithoutTextLeavesTheNextItsLine)
{
    const std::string second = inst.path("second.log");
    logger_config_t *with_text = logger_cfgmgr.cfg_clone(logger_plugin_interface.msg_config);
    ASSERT_NE(with_text, nullptr);
    with_text->options[OPT_PATH].text = strdup(second.c_str());
    with_text->options[OPT_TEMPLATE].object = logd_template_compile("summary of ${Daemon}");
    config->options[OPT_TEMPLATE].object = uncompiled();
    logger_msg_t *m = update_summary(LOG_MSG_UPDATE_2);
    ASSERT_NE(m, nullptr);
    // The one without a text comes first on purpose: the second file gets its line only if the
    // plugin goes on after the error, which it still returns at the end.
    logger_config_t *configs[] = {config, with_text};
    EXPECT_EQ(logger_plugin_interface.handle_message(m, configs, 2), static_cast<int>(VT_EINVAL));
    logd_msg_free(m);
    logger_cfgmgr.cfg_free(with_text);
    EXPECT_FALSE(exists(log));
    std::ifstream in(second);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(line.ends_with(" VTUPRAD UNKNOWN: summary of VTUPRAD")) << line;
    EXPECT_FALSE(std::getline(in, line)) << line;
}

// A line that cannot be written is counted for the daemon as well, with
// the file and the reason; the daemon's call takes the count and starts
// again from 0.
TEST_F(Plainlog, ALogThatCannotBeOpenedCountsItsLinesForTheDaemon)
{
    const std::string missing = inst.path("missing/plain.log");
    set_path(missing);
    // Three lines, three failed attempts: each is counted, though the calls themselves succeed.
    for (const char *t : {"a", "b", "c"})
        ASSERT_EQ(send(t), 0);
    char reason[256] = {};
    EXPECT_EQ(logger_plugin_undelivered(reason, sizeof reason), 3u);
    EXPECT_EQ(std::string(reason), "the file '" + missing + "' could not take them: No such file or directory");
    EXPECT_EQ(logger_plugin_undelivered(reason, sizeof reason), 0u);
}

// On a full disk the lines the file did not take are what the daemon is
// told of; the file still says so itself once it takes lines again.
TEST_F(Plainlog, AFullDiskCountsItsLostLinesForTheDaemon)
{
    // Creates the folder that the small file system is then mounted on.
    inst.write_file("full/.keep", "");
    vt_test::PrivateTmpfs disk(inst.path("full"), 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    const std::string path = inst.path("full/plain.log");
    set_path(path);
    // Written before the disk is filled, so the log already has its first page. The lines that
    // follow can use only the rest of that page, so some fit and the others are lost.
    ASSERT_EQ(send("before"), 0);
    ASSERT_TRUE(vt_test::fill_file_system(inst.path("full/filler")));
    constexpr size_t kLines = 100;
    for (size_t i = 0; i < kLines; i++)
        ASSERT_EQ(send(("line " + std::to_string(i) + " " + std::string(60, 'x')).c_str()), 0);
    // Less one for "before".
    const size_t written = line_count(path) - 1;
    ASSERT_LT(written, kLines);
    char reason[256] = {};
    // This takes the daemon's count back to 0, but the file's own notice below still gives the
    // same number: the two counts are kept apart.
    uint64_t lost = logger_plugin_undelivered(reason, sizeof reason);
    EXPECT_EQ(lost, kLines - written);
    EXPECT_EQ(std::string(reason), "the file '" + path + "' could not take them: No space left on device");

    // Makes room again; the notice is written together with the next line that arrives.
    ASSERT_EQ(unlink(inst.path("full/filler").c_str()), 0);
    ASSERT_EQ(send("after"), 0);
    EXPECT_EQ(logger_plugin_undelivered(reason, sizeof reason), 0u);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // "before", the lines that fitted, the notice and "after". If 38 of the 100 fitted, there are
    // 41 lines, and the notice at index 39 reports 62 lost.
    ASSERT_EQ(lines.size(), written + 3);
    EXPECT_NE(lines[written + 1].find("VTLOGD ERROR: Vantrel Logger Daemon lost " + std::to_string(lost) + " line(s)"),
              std::string::npos)
        << lines[written + 1];
    EXPECT_TRUE(lines.back().ends_with("INFO: after")) << lines.back();
}

} // namespace
