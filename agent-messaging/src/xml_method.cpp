#include <agentfw/portability.h>
#include <agentfw/xml_data.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/wide_string.h>
#include <agentmsg/xml_method.h>

#include <cwchar>

namespace {

// Struct parameters nest no deeper than this: every level is copied into its
// parent and freed recursively, so a hostile document must not nest them
// without bound.
constexpr size_t kMaxParamDepth = 64;

// Names as the writer spells them match without the case folding of each
// character.
bool SameName(const wchar_t *a, const wchar_t *b)
{
    return a != nullptr && (wcscmp(a, b) == 0 || wcscasecmp(a, b) == 0);
}

} // namespace

const wchar_t *const CXMLMethod::m_szObjectUid = L"94817630-6001-4fA9-995A-5E9CA4C7B5E6";

CXMLMethod::CXMLMethod(int id) : id_(id), owning_(id == -1) {}

CXMLMethod::~CXMLMethod()
{
    if (owning_)
        for (auto &entry : parameters_)
            delete entry.second;
}

msgsys::CObject *CXMLMethod::CreateObject()
{
    return new CXMLMethod(-1);
}

void CXMLMethod::VariantUserProc(CVariant *variant, VARIANT_Operation operation)
{
    if (variant == nullptr)
        return;
    if (operation == VARIANT_OP_BOUND) {
        if (!owning_) {
            parameters_.emplace(variant->GetName(), variant);
            return;
        }
        // A received method has nothing more to tell its variants: they are
        // let go at once, so one may outlive the method (as a reply's
        // variant often outlives the reply).
        variant->handler_ = nullptr;
        auto it = parameters_.find(variant->GetName());
        if (it == parameters_.end())
            return;
        variant->Assign(*it->second);
        delete it->second;
        parameters_.erase(it);
    } else if (operation == VARIANT_OP_DESTROYED && !owning_) {
        // A bound variant that goes before the method is sent must not be
        // encoded from freed memory.
        auto it = parameters_.find(variant->GetName());
        if (it != parameters_.end() && it->second == variant)
            parameters_.erase(it);
    }
}

bool CXMLMethod::EncodeParameter(CVariant &variant)
{
    // Written straight as UTF-8 into the encode buffer: a large value is
    // neither copied nor held a second time as wide text.
    const wchar_t *name = variant.GetName();
    encoded_ += "<param name=\"";
    if (!AppendXmlEscapedUtf8(encoded_, name, wcslen(name), true))
        return false;
    encoded_ += "\" type=\"";
    const wchar_t *type = VariantTypeName(variant.GetType());
    AppendWideToUtf8(encoded_, type ? type : L"none", wcslen(type ? type : L"none"));
    if (std::list<CVariant> *members = variant.Members()) {
        encoded_ += "\">\n";
        for (CVariant &member : *members)
            if (!EncodeParameter(member))
                return false;
        encoded_ += "</param>\n";
        return true;
    }
    const std::wstring &value = variant.Text(scratch_);
    encoded_ += "\">";
    if (!AppendXmlEscapedUtf8(encoded_, value.data(), value.size(), false))
        return false;
    encoded_ += "</param>\n";
    return true;
}

const char *CXMLMethod::XmlEncode()
{
    encoded_.clear();
    if (owning_)
        return encoded_.c_str();
    encoded_ += "<method id=\"";
    encoded_ += std::to_string(id_);
    encoded_ += "\">\n";
    for (auto &entry : parameters_) {
        if (!EncodeParameter(*entry.second)) {
            encoded_.clear();
            return encoded_.c_str();
        }
    }
    encoded_ += "</method>";
    return encoded_.c_str();
}

void CXMLMethod::XmlStartElement(const wchar_t *name, const wchar_t *const *attributes)
{
    collected_.clear();
    if (!owning_)
        return;
    if (depth_ == 0) {
        if (!SameName(name, L"method"))
            return;
        open_.clear();
        depth_ = 1;
        if (const wchar_t *id = CXMLData::FindAttribute(attributes, L"id"))
            id_ = TextToIntW(id);
        return;
    }
    if (!SameName(name, L"param"))
        return;
    if (open_.size() >= kMaxParamDepth)
        throw msgsys::CException(L"Method parameters nested too deeply", nullptr, -1);
    ++depth_;
    OpenParam param;
    const wchar_t *type_text = L"none";
    const wchar_t *param_name = CXMLData::FindAttribute(attributes, L"name");
    if (const wchar_t *type = CXMLData::FindAttribute(attributes, L"type"))
        type_text = type;
    param.type = VariantTypeFromName(type_text);
    // A param without a name, and everything inside it, makes no parameter;
    // an enclosing struct stays as it is.
    bool inside_dropped = !open_.empty() && !open_.back().variant;
    if (param_name != nullptr && !inside_dropped) {
        param.variant = std::make_unique<CVariant>(param_name);
        if (SameName(type_text, L"struct"))
            param.variant->SetStruct({});
        if (!open_.empty() && open_.back().variant->GetType() == VARIANT_STRUCT)
            param.variant->parent_ = open_.back().variant.get();
    }
    open_.push_back(std::move(param));
}

void CXMLMethod::FinishParam()
{
    if (open_.empty())
        return;
    OpenParam param = std::move(open_.back());
    open_.pop_back();
    if (!param.variant)
        return;
    CVariant *variant = param.variant.get();
    if (variant->GetType() != VARIANT_STRUCT) {
        // A text value takes the collected text over instead of a copy;
        // FromText reads a text only up to a zero character.
        if (param.type == VARIANT_STRING && collected_.find(L'\0') == std::wstring::npos)
            variant->TakeText(std::move(collected_));
        else
            variant->FromText(collected_.c_str(), param.type);
    }
    if (CVariant *parent = variant->parent_) {
        variant->parent_ = nullptr;
        if (std::list<CVariant> *members = parent->Members())
            members->push_back(*variant);
        return;
    }
    std::wstring key = variant->GetName();
    if (parameters_.emplace(key, variant).second)
        param.variant.release(); // the first parameter of a name stays
}

void CXMLMethod::XmlEndElement(const wchar_t *name)
{
    if (owning_) {
        if (depth_ == 1 && SameName(name, L"method"))
            depth_ = 0;
        else if (depth_ >= 2 && SameName(name, L"param")) {
            --depth_;
            FinishParam();
        }
    }
    collected_.clear();
}

void CXMLMethod::XmlCData(const wchar_t *text, int count)
{
    if (owning_ && text != nullptr && count > 0)
        collected_.append(text, static_cast<size_t>(count));
}
