// XML reading over the process's one UTF-8 expat. CXMLParser turns expat's
// callbacks into virtual calls with wide text; CXMLData keeps the path of the
// element being read ("/policyconfig/enabled") and hands each element start
// and end to OnElement, which the document classes override. Writing XML is
// left to each document class.
#pragma once

#include <cstddef>
#include <string>

struct XML_ParserStruct;

class CXMLParser {
public:
    CXMLParser();
    virtual ~CXMLParser();
    CXMLParser(const CXMLParser &) = delete;
    CXMLParser &operator=(const CXMLParser &) = delete;

    // Attributes: name, value, name, value, ..., null.
    virtual void OnStartElement(const wchar_t *name, const wchar_t *const *attributes) {}
    virtual void OnEndElement(const wchar_t *name, const wchar_t *text) {}

    // Parses a file; `whole` reads it completely and hands it to the parser
    // in one piece without the final flag (a document cut short after a
    // complete element still parses). Files above kMaxDocumentSize fail.
    bool ParseFile(const wchar_t *path, bool whole = true);
    // Parses a document held in memory, as ParseFile does with its contents.
    bool ParseText(const char *data, size_t size, bool final);

    static void StartElementHnd(void *owner, const char *name, const char **attributes);
    static void EndElementHnd(void *owner, const char *name);
    static void TextHnd(void *owner, const char *data, int length);

    // Raw input between two byte positions of the current buffer (end < 0:
    // the parser's current position); without `name` starts after the first
    // '>', with one appends "</name>". Only meaningful inside a callback.
    bool GetRawMarkup(std::wstring &out, const wchar_t *name, long start, long end);

    // Byte position of the parser in the document, -1 outside a parse.
    long CurrentByteIndex() const;
    // The line at which the last parse failed; 0 after a parse that passed.
    long ErrorLine() const { return error_line_; }

    static constexpr size_t kMaxDocumentSize = 64u << 20;

private:
    bool CreateInstance();
    void FreeInstance();

    XML_ParserStruct *parser_ = nullptr;
    std::wstring text_;
    bool have_text_ = false;
    bool failed_ = false;
    long error_line_ = 0;
};

class CXMLData : public CXMLParser {
public:
    CXMLData() = default;
    ~CXMLData() override = default;

    void OnStartElement(const wchar_t *name, const wchar_t *const *attributes) override;
    void OnEndElement(const wchar_t *name, const wchar_t *text) override;
    // With `format`: scans `text` with that wide scanf format into `out` and
    // returns the fields read. Without: `out` is a std::wstring receiving a
    // copy of `text` (result 1). Nothing happens when text or out is missing.
    virtual int GetValue(void *out, const wchar_t *text, const wchar_t *format);
    // The document's hook; during the call the path includes the element.
    virtual void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                           const wchar_t *text) {}

    const std::wstring &Path() const { return path_; }
    // Compares the current path with `path`, case ignored.
    bool PathIs(const wchar_t *path) const;
    void ClearPath();

    // The value of the attribute `name` (case ignored), or null.
    static const wchar_t *FindAttribute(const wchar_t *const *attributes, const wchar_t *name);

private:
    std::wstring path_;
};

// `text` with '&', '<' and '>' (and with `quotes` also '"' and '\'') written
// as entities, for values that the document classes insert into their files.
std::wstring XmlEscapedW(const wchar_t *text, bool quotes);
