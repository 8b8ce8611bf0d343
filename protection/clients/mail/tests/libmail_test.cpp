// The mail client's own record handling: addresses taken from header
// texts, recipients, and walking modifications, without a daemon.
#include <vtux/libmail.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Exercises the client functions that need no daemon: extracting an address from header text,
// joining recipients, and walking a field list built by hand. One extraction form hands back an
// allocated string, the other writes into a buffer of the caller's. The last test calls the
// analysis with no client opened and expects an error code.
TEST(LibmailAddress, ExtractTrimmedAddress)
{
    struct Case {
        const char *text;
        core_error_code rc;
        const char *address; // null: none
    } const cases[] = {
        {"Jane Doe <jane@example.org>", VT_OK, "jane@example.org"},
        {"  jane@example.org \t", VT_OK, "jane@example.org"},
        {"< jane@example.org >", VT_OK, "jane@example.org"},
        {"x", VT_OK, "x"},
        {"", VT_OK, ""},
        {"Jane <jane@example.org", VT_EFAULT, nullptr},
        {"jane@example.org>", VT_EFAULT, nullptr},
        {"a > b", VT_EFAULT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The odd start value shows that a failing call resets the pointer to null. The free below
        // depends on that, because 1 is not a pointer it could take.
        char *address = reinterpret_cast<char *>(1);
        EXPECT_EQ(c.rc, libmail_extract_addr(c.text, &address));
        if (c.address == nullptr) {
            EXPECT_EQ(nullptr, address);
        } else {
            ASSERT_NE(nullptr, address);
            EXPECT_STREQ(c.address, address);
        }
        // The caller owns the address; after a failure this is free(nullptr), which does nothing.
        free(address);
    }
    char *address = nullptr;
    EXPECT_EQ(VT_EINVAL, libmail_extract_addr(nullptr, &address));
    EXPECT_EQ(VT_EINVAL, libmail_extract_addr("x", nullptr));
}

TEST(LibmailAddress, SecondFormKeepsBlanksAndAlwaysTerminates)
{
    struct Case {
        const char *text;
        uint32_t size;
        core_error_code rc;
        const char *expected;
    } const cases[] = {
        {"Jane < jane@example.org >", 64, VT_OK, " jane@example.org "},
        {"Jane <jane@example.org>", 5, VT_OK, "jane"},
        {"jane@example.org", 17, VT_OK, "jane@example.org"},
        {"jane@example.org", 16, VT_OK, "jane@example.or"},
        {"jane@example.org", 1, VT_OK, ""},
        {"<open", 64, VT_EFAULT, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
        char buffer[80];
        // The fill makes a stray write visible at buffer[c.size]. The buffer must stay larger than
        // the largest size, 64, for that index to exist.
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(c.rc, libmail_extract_addr2(c.text, buffer, c.size));
        EXPECT_STREQ(c.expected, buffer);
        EXPECT_EQ('#', buffer[c.size]) << "written past the size";
    }
    // With size 0 there is no room even for a terminator, so the call must refuse and leave the
    // buffer alone.
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(VT_EINVAL, libmail_extract_addr2("x", buffer, 0));
    EXPECT_EQ('#', buffer[0]);
}

TEST(LibmailRequest, RecipientsJoinWithSemicolons)
{
    libmail_request r{};
    // Adding to an empty request must not produce a leading semicolon.
    EXPECT_EQ(VT_OK, libmail_add_recipient(&r, "a@example.org"));
    EXPECT_EQ(VT_OK, libmail_add_recipient(&r, "b@example.org"));
    EXPECT_STREQ("a@example.org;b@example.org", r.recipients);
    // Setting replaces the whole joined list, where adding extends it.
    EXPECT_EQ(VT_OK, libmail_set_recipients(&r, "c@example.org"));
    EXPECT_STREQ("c@example.org", r.recipients);
    EXPECT_EQ(VT_EINVAL, libmail_set_recipients(nullptr, "x"));
    libmail_destroy_request(&r);
    EXPECT_EQ(nullptr, r.recipients);
}

TEST(LibmailRequest, FieldsAreWalkedOnlyWithTheModifiedBit)
{
    libmail_request r{};
    // Nodes and texts come from calloc and strdup because libmail_destroy_request releases the
    // whole list at the end.
    auto *second = static_cast<libmail_field *>(calloc(1, sizeof(libmail_field)));
    second->kind = LIBMAIL_SUBJECT_SET;
    second->name = strdup("Subject");
    second->value = strdup("[spam]");
    auto *first = static_cast<libmail_field *>(calloc(1, sizeof(libmail_field)));
    first->kind = LIBMAIL_HEADER_ADD;
    first->name = strdup("X-A");
    first->value = strdup("1");
    first->next = second;
    r.fields = first;
    r.result = LIBMAIL_FORWARD;
    // The list is already attached here, so VT_ENOENT comes from the missing modified bit alone.
    EXPECT_EQ(VT_ENOENT, libmail_first_field(&r, nullptr, nullptr, nullptr));
    r.result |= LIBMAIL_MODIFIED;
    uint32_t kind = 0;
    const char *name = nullptr, *value = nullptr;
    ASSERT_EQ(VT_OK, libmail_first_field(&r, &kind, &name, &value));
    EXPECT_EQ(uint32_t{LIBMAIL_HEADER_ADD}, kind);
    EXPECT_STREQ("X-A", name);
    // A null out pointer skips that item but still moves the walk on; the position is kept with
    // the request, as no cursor is passed.
    ASSERT_EQ(VT_OK, libmail_next_field(&r, &kind, nullptr, &value));
    EXPECT_STREQ("[spam]", value);
    EXPECT_EQ(VT_ENOENT, libmail_next_field(&r, &kind, &name, &value));
    libmail_destroy_request(&r);
    EXPECT_EQ(nullptr, r.fields);
}

TEST(LibmailRequest, AnalysisWithoutAnOpenClientFailsCleanly)
{
    libmail_request r{};
    r.mail_path = "/nonexistent";
    EXPECT_EQ(VT_EINVAL, libmail_analyse(nullptr));
    // Depends on nothing in this program opening the client first. The null request above is told
    // apart by VT_EINVAL.
    EXPECT_EQ(VT_EUNKNOWN, libmail_analyse(&r));
    EXPECT_EQ(VT_EUNKNOWN, libmail_analyse_st(&r));
    EXPECT_EQ(nullptr, r.fields);
}

} // namespace
