// The agent's documents. Writers follow the fixed forms exactly and insert no
// line breaks; every text goes through XmlEscapeQuotes, which leaves ordinary
// texts as they are. Readers compare element paths and attribute names
// without regard to case and take texts untrimmed.
#include <agentfw/portability.h>
#include <agentmsg/agent_documents.h>
#include <agentmsg/wide_string.h>

#include <cwchar>
#include <memory>

namespace {

// Works on a copy because XmlEscapeQuotes edits its argument in place. Passing false leaves
// apostrophes alone, which is enough here because the writers put attribute values between double
// quotes.
std::wstring Escaped(const std::wstring &text)
{
    std::wstring copy = text;
    XmlEscapeQuotes(copy, false);
    return copy;
}

std::wstring Number(int32_t value)
{
    // The longest 32-bit value, -2147483648, takes 11 characters plus the terminator, so 16 are
    // enough.
    wchar_t text[16];
    IntToTextW(value, text, 10);
    return text;
}

bool IsOk(const wchar_t *value)
{
    // A missing value and every word other than "ok", in whatever case, count as failure.
    return value != nullptr && wcscasecmp(value, L"ok") == 0;
}

// Calls `take` with the value of every attribute named `name` (case ignored),
// in document order.
template <typename Take>
void EachAttribute(const wchar_t *const *attributes, const wchar_t *name, Take take)
{
    // End-element events come with null attributes, so null has to mean "no attributes".
    if (attributes == nullptr)
        return;
    // The array holds name and value pairs in turn and ends at a null entry. A name whose value is
    // null also ends the walk, so `take` is never given null.
    for (const wchar_t *const *a = attributes; a[0] != nullptr && a[1] != nullptr; a += 2)
        if (wcscasecmp(a[0], name) == 0)
            take(a[1]);
}

// Leaves `out` untouched when the attribute is absent, so the caller's earlier or default value
// stays. If the name is repeated, each value overwrites the one before and the last stays.
void TakeText(const wchar_t *const *attributes, const wchar_t *name, std::wstring &out)
{
    EachAttribute(attributes, name, [&out](const wchar_t *v) { out = v; });
}

// Follows the same rule as TakeText: an absent attribute keeps the old number, and the last of
// several wins.
void TakeNumber(const wchar_t *const *attributes, const wchar_t *name, int32_t &out)
{
    EachAttribute(attributes, name, [&out](const wchar_t *v) { out = TextToIntW(v); });
}

// A command line inside CDATA: "]]>" is split across two sections.
std::wstring CDataSafe(const std::wstring &text)
{
    // The first section ends after the two brackets and the second begins with the angle bracket,
    // so neither holds the closing mark. A reader that joins both sections gets the original text
    // back.
    return ReplacedCopy(text, L"]]>", L"]]]]><![CDATA[>");
}

} // namespace

// ---------------------------------------------------------------------------
// Authentication request

const wchar_t CAgentAuthRequest::m_szObjectUid[] = L"DF126180-E8DE-479B-B6B8-12683FABC58F";

// The parameters hide the members of the same name, so each std::move takes from the by-value
// argument and a caller's temporary strings are not copied again.
CAgentAuthRequest::CAgentAuthRequest(std::wstring name, std::wstring description, std::wstring original_id,
                                     std::wstring hwid, std::wstring ip_address, std::wstring user_name,
                                     std::wstring file_version, std::wstring logic_version)
    : name(std::move(name)), description(std::move(description)), original_id(std::move(original_id)),
      hwid(std::move(hwid)), ip_address(std::move(ip_address)), user_name(std::move(user_name)),
      file_version(std::move(file_version)), logic_version(std::move(logic_version))
{
}

// Gives a blank request whose fields OnElement can then fill; no pointer to it is kept here.
msgsys::CObject *CAgentAuthRequest::CreateObject()
{
    return new CAgentAuthRequest;
}

// The element names and their nesting must stay in step with the path table in OnElement, or a
// written request would not read back. The returned pointer refers to the buffer that
// SetEncodedText fills in this object.
const char *CAgentAuthRequest::XmlEncode()
{
    std::wstring text = L"<AgentAuthRequest><Identification><Name>" + Escaped(name) + L"</Name><Description>" +
                        Escaped(description) + L"</Description><OriginalID>" + Escaped(original_id) +
                        L"</OriginalID><HWID>" + Escaped(hwid) + L"</HWID><IPAddress>" + Escaped(ip_address) +
                        L"</IPAddress><UserName>" + Escaped(user_name) +
                        L"</UserName></Identification><Version><FileVersion>" + Escaped(file_version) +
                        L"</FileVersion><LogicVersion>" + Escaped(logic_version) +
                        L"</LogicVersion></Version></AgentAuthRequest>";
    return SetEncodedText(text);
}

// Reads a field when its element ends, since only then is the collected text passed in. Text is
// appended, not assigned: two Name elements holding "a" and "b" leave "ab", and a field that
// already has a value is extended.
void CAgentAuthRequest::OnElement(bool start, const wchar_t *, const wchar_t *const *, const wchar_t *text,
                                  int count)
{
    if (start || text == nullptr)
        return;
    // Pairs each full path with the member that takes its text, so a new field needs one row here
    // and its element in XmlEncode.
    static const struct {
        const wchar_t *path;
        std::wstring CAgentAuthRequest::*member;
    } fields[] = {
        {L"/AgentAuthRequest/Identification/Name", &CAgentAuthRequest::name},
        {L"/AgentAuthRequest/Identification/Description", &CAgentAuthRequest::description},
        {L"/AgentAuthRequest/Identification/OriginalID", &CAgentAuthRequest::original_id},
        {L"/AgentAuthRequest/Identification/HWID", &CAgentAuthRequest::hwid},
        {L"/AgentAuthRequest/Identification/IPAddress", &CAgentAuthRequest::ip_address},
        {L"/AgentAuthRequest/Identification/UserName", &CAgentAuthRequest::user_name},
        {L"/AgentAuthRequest/Version/FileVersion", &CAgentAuthRequest::file_version},
        {L"/AgentAuthRequest/Version/LogicVersion", &CAgentAuthRequest::logic_version},
    };
    // There is no break after a match; the paths differ from each other even without regard to
    // case, so at most one row applies.
    for (const auto &field : fields)
        if (PathIs(field.path))
            (this->*field.member).append(text, static_cast<size_t>(count));
}

// ---------------------------------------------------------------------------
// Policy request

const wchar_t CAgentPolicyRequest::m_szObjectUid[] = L"E75992FB-00EF-42DA-B7A7-74E0192A221D";

// Nests files in policies and policies in products, as OnElement expects them. With no products
// the root element is still written, carrying only the HWID.
const char *CAgentPolicyRequest::XmlEncode()
{
    std::wstring text = L"<AgentPolicyRequest HWID=\"" + Escaped(hwid) + L"\">";
    for (const auto &product : products) {
        text += L"<Product guid=\"" + Escaped(product.product_guid) + L"\">";
        for (const auto &policy : product.policies) {
            text += L"<Policy guid_instmap=\"" + Escaped(policy.guid_instmap) + L"\" modified=\"" +
                    Number(policy.modified) + L"\">";
            for (const auto &file : policy.files)
                text += L"<File name=\"" + Escaped(file.name) + L"\" size=\"" + Number(file.size) + L"\" />";
            text += L"</Policy>";
        }
        text += L"</Product>";
    }
    text += L"</AgentPolicyRequest>";
    return SetEncodedText(text);
}

// Builds the tree from the inside out. A start event puts the attributes into a scratch member
// (product_, policy_ or file_), nested elements add to it, and the end event moves on by storing
// it in its parent. A File ends before its Policy and a Policy before its Product, so each record
// is complete when it is stored.
void CAgentPolicyRequest::OnElement(bool start, const wchar_t *, const wchar_t *const *attributes, const wchar_t *,
                                    int)
{
    if (PathIs(L"/AgentPolicyRequest")) {
        if (start)
            TakeText(attributes, L"HWID", hwid);
    } else if (PathIs(L"/AgentPolicyRequest/Product")) {
        if (start) {
            TakeText(attributes, L"guid", product_.product_guid);
        } else {
            products.push_back(product_);
            // Without this reset the next product would also hold the policies gathered for this
            // one, and would inherit its guid if it had none of its own.
            product_ = PRODUCT_POLICIES{};
        }
    } else if (PathIs(L"/AgentPolicyRequest/Product/Policy")) {
        if (start) {
            TakeText(attributes, L"guid_instmap", policy_.guid_instmap);
            TakeNumber(attributes, L"modified", policy_.modified);
        } else {
            product_.policies.push_back(policy_);
            // Clears the file list as well as the attributes, so the next policy starts empty.
            policy_ = POLICY_INFO{};
        }
    } else if (PathIs(L"/AgentPolicyRequest/Product/Policy/File")) {
        if (start) {
            TakeText(attributes, L"name", file_.name);
            TakeNumber(attributes, L"size", file_.size);
        } else {
            policy_.files.push_back(file_);
            // Keeps a later File element that lacks a size from taking over this one's.
            file_ = POLICY_FILE_INFO{};
        }
    }
}

// ---------------------------------------------------------------------------
// Policy response

const wchar_t CAgentPolicyResponse::m_szObjectUid[] = L"E3FA9842-C0A4-4578-B1CE-FD5F8457744F";

msgsys::CObject *CAgentPolicyResponse::CreateObject()
{
    return new CAgentPolicyResponse;
}

namespace {

// Serves both the product and the agent sections, so their Policy elements have one form, and
// OnElement can read both in a single branch.
void EncodeResponsePolicies(std::wstring &text, const std::vector<POLICY_RESPONSE_INFO> &policies)
{
    for (const auto &p : policies) {
        text += L"<Policy guid_instmap=\"" + Escaped(p.guid_instmap) + L"\" guid_instance=\"" +
                Escaped(p.guid_instance) + L"\" guid_template=\"" + Escaped(p.guid_template) + L"\" modified=\"" +
                Number(p.modified) + L"\" enabled=\"" + (p.enabled ? L"true" : L"false") + L"\" run_start=\"" +
                Escaped(p.run_start) + L"\" run_stop=\"" + Escaped(p.run_stop) + L"\" run_interval=\"" +
                Number(p.run_interval) + L"\" username=\"" + Escaped(p.username) + L"\">";
        // Files are listed by name alone here, whereas the policy request also gives a size for
        // each.
        for (const auto &file : p.files)
            text += L"<File name=\"" + Escaped(file) + L"\" />";
        text += L"</Policy>";
    }
}

} // namespace

const char *CAgentPolicyResponse::XmlEncode()
{
    // The first literal is made a std::wstring because + cannot join two plain wide literals.
    std::wstring text = std::wstring(L"<AgentPolicyResponse result=\"") + (result ? L"ok" : L"fail") + L"\" HWID=\"" +
                        Escaped(hwid) + L"\">";
    for (const auto &product : products) {
        text += L"<Product guid=\"" + Escaped(product.product_guid) + L"\">";
        EncodeResponsePolicies(text, product.policies);
        text += L"</Product>";
    }
    // The flag, not the list, decides: a set flag with no policies writes an empty Agent element,
    // and policies without the flag are left out.
    if (agent_section) {
        text += L"<Agent>";
        EncodeResponsePolicies(text, agent_policies);
        text += L"</Agent>";
    }
    text += L"</AgentPolicyResponse>";
    return SetEncodedText(text);
}

// Uses the scratch scheme of the policy request, except that product_ and policy_ are enough: a
// file is just a name and goes straight into policy_. Policies under a Product and under Agent
// share policy_, which works because they are not nested in each other.
void CAgentPolicyResponse::OnElement(bool start, const wchar_t *, const wchar_t *const *attributes,
                                     const wchar_t *, int)
{
    if (PathIs(L"/AgentPolicyResponse")) {
        if (start) {
            // Runs only if the attribute is present, so a document without a result leaves the
            // member as it was.
            EachAttribute(attributes, L"result", [this](const wchar_t *v) { result = IsOk(v); });
            TakeText(attributes, L"HWID", hwid);
        }
    } else if (PathIs(L"/AgentPolicyResponse/Product")) {
        if (start) {
            TakeText(attributes, L"guid", product_.product_guid);
        } else {
            products.push_back(product_);
            product_ = PRODUCT_RESPONSE_POLICIES{};
        }
    } else if (PathIs(L"/AgentPolicyResponse/Product/Policy") || PathIs(L"/AgentPolicyResponse/Agent/Policy")) {
        if (start) {
            TakeText(attributes, L"guid_instmap", policy_.guid_instmap);
            TakeText(attributes, L"guid_instance", policy_.guid_instance);
            TakeText(attributes, L"guid_template", policy_.guid_template);
            TakeText(attributes, L"run_start", policy_.run_start);
            TakeText(attributes, L"run_stop", policy_.run_stop);
            TakeText(attributes, L"username", policy_.username);
            TakeNumber(attributes, L"modified", policy_.modified);
            TakeNumber(attributes, L"run_interval", policy_.run_interval);
            // Only "true", in any case, enables the policy; "1" or "yes" gives false. An absent
            // attribute keeps the value policy_ had after its last reset.
            EachAttribute(attributes, L"enabled",
                          [this](const wchar_t *v) { policy_.enabled = wcscasecmp(v, L"true") == 0; });
        } else {
            // The path still includes the element that is ending, so it tells which parent the
            // finished policy belongs to.
            if (PathIs(L"/AgentPolicyResponse/Agent/Policy"))
                agent_policies.push_back(policy_);
            else
                product_.policies.push_back(policy_);
            // Must follow the store above; otherwise the next policy would repeat this one's files
            // and any attributes it does not set itself.
            policy_ = POLICY_RESPONSE_INFO{};
        }
    } else if (PathIs(L"/AgentPolicyResponse/Product/Policy/File") ||
               PathIs(L"/AgentPolicyResponse/Agent/Policy/File")) {
        if (start)
            EachAttribute(attributes, L"name", [this](const wchar_t *v) { policy_.files.emplace_back(v); });
    } else if (PathIs(L"/AgentPolicyResponse/Agent")) {
        // Set by the element itself, not by its policies, so an empty Agent section is remembered
        // and XmlEncode writes it again. The start and the end event both set it, with the same
        // effect.
        agent_section = true;
    }
}

// ---------------------------------------------------------------------------
// Product request

const wchar_t CAgentProductRequest::m_szObjectUid[] = L"037C00C1-EB8A-4c2c-9C27-D06EB5CD558E";

// The ostype and the sizes are written as decimal text, which TakeNumber turns back into numbers
// on reading.
const char *CAgentProductRequest::XmlEncode()
{
    std::wstring text = L"<AgentProductRequest guid=\"" + Escaped(guid) + L"\" version=\"" + Escaped(version) +
                        L"\" ostype=\"" + Number(ostype) + L"\">";
    for (const auto &file : files)
        text += L"<File name=\"" + Escaped(file.name) + L"\" size=\"" + Number(file.size) + L"\" />";
    text += L"</AgentProductRequest>";
    return SetEncodedText(text);
}

// The root attributes go straight into the object, while each File is built in file_ and stored
// when it ends, in document order.
void CAgentProductRequest::OnElement(bool start, const wchar_t *, const wchar_t *const *attributes,
                                     const wchar_t *, int)
{
    if (PathIs(L"/AgentProductRequest")) {
        if (start) {
            TakeText(attributes, L"guid", guid);
            TakeText(attributes, L"version", version);
            TakeNumber(attributes, L"ostype", ostype);
        }
    } else if (PathIs(L"/AgentProductRequest/File")) {
        if (start) {
            TakeText(attributes, L"name", file_.name);
            TakeNumber(attributes, L"size", file_.size);
        } else {
            files.push_back(file_);
            // Returns name and size to their defaults, so a File without one of them does not
            // repeat the previous entry's.
            file_ = POLICY_FILE_INFO{};
        }
    }
}

// Finds the first entry whose name equals the path without regard to case or to the kind of slash,
// so "Bin\Tool.exe" matches "bin/tool.EXE". On a match it gives the size if asked, and with
// `clear` it also blanks the entry so that later calls pass over it. When nothing matches, *size
// is not written.
bool CAgentProductRequest::FindFile(const wchar_t *path, int32_t *size, bool clear)
{
    if (path == nullptr)
        return false;
    std::wstring wanted = path;
    // Slashes are unified in copies only; the caller's path and the stored names keep theirs.
    ReplaceChar(wanted.data(), L'\\', L'/');
    for (auto &file : files) {
        // An empty name marks an entry that was already taken with `clear`. Skipping it also means
        // that an empty path finds nothing.
        if (file.name.empty())
            continue;
        std::wstring name = file.name;
        ReplaceChar(name.data(), L'\\', L'/');
        if (wcscasecmp(name.c_str(), wanted.c_str()) != 0)
            continue;
        if (size != nullptr)
            *size = file.size;
        // The entry stays in the list without its name, so positions and the count do not change,
        // but a later XmlEncode would write it with an empty name.
        if (clear)
            file.name.clear();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Product response

const wchar_t CAgentProductResponse::m_szObjectUid[] = L"33594537-6183-4aae-A137-B92FDCCEF79B";

msgsys::CObject *CAgentProductResponse::CreateObject()
{
    return new CAgentProductResponse;
}

// The root attributes hold all single values, and the two file lists follow as AddFile and RemFile
// elements, each list in its own order.
const char *CAgentProductResponse::XmlEncode()
{
    std::wstring text = std::wstring(L"<AgentProductResponse result=\"") + (result ? L"ok" : L"fail") +
                        L"\" guid=\"" + Escaped(guid) + L"\" version=\"" + Escaped(version) +
                        L"\" install_command_line=\"" + Escaped(install_command_line) +
                        L"\" uninstall_command_line=\"" + Escaped(uninstall_command_line) + L"\">";
    for (const auto &file : add_files)
        text += L"<AddFile name=\"" + Escaped(file) + L"\" />";
    for (const auto &file : remove_files)
        text += L"<RemFile name=\"" + Escaped(file) + L"\" />";
    text += L"</AgentProductResponse>";
    return SetEncodedText(text);
}

void CAgentProductResponse::OnElement(bool start, const wchar_t *, const wchar_t *const *attributes,
                                      const wchar_t *, int)
{
    // Everything in this document is carried by attributes, which come with the start event, so
    // end events have nothing to add.
    if (!start)
        return;
    if (PathIs(L"/AgentProductResponse")) {
        // One pass over all attributes keeps the document order between different names. Separate
        // EachAttribute calls for install_command_line and command_line would always favour the
        // name looked up last.
        for (const wchar_t *const *a = attributes; a != nullptr && a[0] != nullptr && a[1] != nullptr; a += 2) {
            if (wcscasecmp(a[0], L"result") == 0)
                result = IsOk(a[1]);
            else if (wcscasecmp(a[0], L"guid") == 0)
                guid = a[1];
            else if (wcscasecmp(a[0], L"version") == 0)
                version = a[1];
            else if (wcscasecmp(a[0], L"install_command_line") == 0 || wcscasecmp(a[0], L"command_line") == 0)
                install_command_line = a[1]; // the later of the two wins
            else if (wcscasecmp(a[0], L"uninstall_command_line") == 0)
                uninstall_command_line = a[1];
        }
    } else if (PathIs(L"/AgentProductResponse/AddFile")) {
        // Each name is added at the end of the list; repeated names are kept.
        EachAttribute(attributes, L"name", [this](const wchar_t *v) { add_files.emplace_back(v); });
    } else if (PathIs(L"/AgentProductResponse/RemFile")) {
        EachAttribute(attributes, L"name", [this](const wchar_t *v) { remove_files.emplace_back(v); });
    }
}

// ---------------------------------------------------------------------------
// Product configuration file

void CAgentProductCfgFile::OnElement(bool start, const wchar_t *, const wchar_t *const *, const wchar_t *text)
{
    // Values are element texts, complete only at the end event. They are assigned, so a repeated
    // element replaces the earlier text. Both command_line and install_command_line set the same
    // member, and whichever ends last wins; Save writes only the longer name.
    if (start || text == nullptr)
        return;
    if (PathIs(L"/product/guid"))
        guid = text;
    else if (PathIs(L"/product/version"))
        version = text;
    else if (PathIs(L"/product/command_line") || PathIs(L"/product/install_command_line"))
        install_command_line = text;
    else if (PathIs(L"/product/uninstall_command_line"))
        uninstall_command_line = text;
}

// Writes the forms that OnElement reads and reports success only if Commit does.
bool CAgentProductCfgFile::Save(const wchar_t *path)
{
    CAtomicFile file;
    FILE *out = file.Open(path, 0640);
    if (out == nullptr)
        return false;
    // The && chain stops at the first failed write. Command lines go into CDATA without Escaped,
    // because entities are not resolved there: an escaped ampersand would be read back as the five
    // characters of its entity.
    bool ok = PutWideToFile(out, L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n") == 0 &&
              PutWideToFile(out, L"<product>\n") == 0 &&
              PutWideToFile(out, (L"\t<guid>" + Escaped(guid) + L"</guid>\n").c_str()) == 0 &&
              PutWideToFile(out, (L"\t<version>" + Escaped(version) + L"</version>\n").c_str()) == 0 &&
              PutWideToFile(out, (L"\t<install_command_line><![CDATA[" + CDataSafe(install_command_line) +
                                  L"]]></install_command_line>\n")
                                     .c_str()) == 0 &&
              PutWideToFile(out, (L"\t<uninstall_command_line><![CDATA[" + CDataSafe(uninstall_command_line) +
                                  L"]]></uninstall_command_line>\n")
                                     .c_str()) == 0 &&
              PutWideToFile(out, L"</product>\n") == 0;
    if (!ok)
        return false; // the writer removes its temporary file
    return file.Commit();
}
