// The HTTP object that the web-services library lends to its services: query
// fields, POST bodies (urlencoded or multipart with files streamed from disk),
// a download file, cookies to send and parsed response headers.
#pragma once

#include "core/base/ownership.h"
#include "webservices/http/http_lib.h"

#include <cstdio>
#include <list>
#include <memory>
#include <string>

// Options of SetEasyOption.
enum EasyHTTPLibOption {
    EASYOPT_GetField = 0,
    EASYOPT_PostField = 1,
    EASYOPT_PostFile = 2,
    EASYOPT_LocalFile_A = 3,
    EASYOPT_LocalFile_W = 4,
    EASYOPT_HeaderFn = 5,
    EASYOPT_HeaderFnCtx = 6,
    EASYOPT_CookieFn = 7,
    EASYOPT_CookieFnCtx = 8,
    EASYOPT_Cookie = 9,
    EASYOPT_WriteNotifyFn = 10,
    EASYOPT_WriteNotifyFnCtx = 11,
    EASYOPT_Append = 12
};

// Value of EASYOPT_GetField and EASYOPT_PostField.
struct EasyHTTPField {
    const char *m_szName;
    const char *m_szValue;
};

// Value of EASYOPT_PostFile.
struct EasyHTTPFile {
    const char *m_szName;
    const char *m_szFileName;
    const wchar_t *m_wszFileName;
    const char *m_szContentType;
};

// Header callback (name and value of a response header line; the status line
// comes as a name with an empty value), Set-Cookie callback, and the notice
// of bytes about to be written to the download file.
typedef void (*EasyHTTPHeaderCb)(const char *name, const char *value, void *context);
typedef void (*EasyHTTPCookieCb)(const char *name, const char *value, void *context);
typedef void (*EasyHTTPWriteNotify)(size_t bytes, void *context);

// The HTTP object of the web services as the library hands it out.
class CAEasyHTTPLib : public CAHTTPLib {
public:
    // Sets an EASYOPT_* option; HTTPLIB_OK or an error.
    virtual HTTPLibRet SetEasyOption(unsigned int option, const void *value) = 0;
    // Writes the URL encoding of `in` into `out` (room for three times its
    // length; out null: only counts); the encoded length, -1 for a null `in`.
    virtual int UrlEncode(const char *in, char *out) = 0;
    // Makes `flag` (or nothing, when null) end a Perform as Stop does; the
    // flag must outlive the object or be taken back first.
    virtual void SetOwnerStop(const std::atomic<int> *flag) = 0;

    // A new object, null when it cannot be made; Delete frees one (0).
    static CAEasyHTTPLib *New();
    static int Delete(CAEasyHTTPLib *obj);
};

// The object over the HTTP request object.
class CEasyHTTPLib : public CHTTPLib, public CAEasyHTTPLib {
public:
    CEasyHTTPLib();
    ~CEasyHTTPLib() override;

    HTTPLibRet SetOption(unsigned int option, const void *value) override { return CHTTPLib::SetOption(option, value); }
    HTTPLibRet Perform() override;
    HTTPLibRet Stop() override { return CHTTPLib::Stop(); }
    void ClearHeaders() override;
    bool RewindBody() override;
    HTTPLibRet SetEasyOption(unsigned int option, const void *value) override;
    int UrlEncode(const char *in, char *out) override;
    void SetOwnerStop(const std::atomic<int> *flag) override { m_pOwnerStop = flag; }

    // The body producer and the response header parser (libcurl callbacks).
    static size_t BodyProducer(void *buffer, size_t size, size_t count, void *self);
    static size_t HeaderParser(const char *line, size_t length, void *self);

private:
    enum PartKind { kQueryField = 1, kPostField = 2, kPostFile = 3 };
    // One query field, POST field or POST file.
    struct Part {
        PartKind kind;
        std::string name;
        std::string value;
        std::string file_name;
        vt::unique_file file;
        unsigned long file_size = 0;
        unsigned long file_left = 0;
        std::string content_type;
    };

    // Option helpers: add a field, a file (opened now), the download file, a
    // cookie; HTTPLIB_OK or an error.
    HTTPLibRet AddField(PartKind kind, const void *value);
    HTTPLibRet AddFile(const EasyHTTPFile *file);
    HTTPLibRet OpenLocalFile(const char *path);
    HTTPLibRet AddCookie(const char *cookie);
    // The next piece of the POST body, at most `room` bytes; 0 at its end.
    size_t Produce(char *buffer, size_t room);
    // Hands one response header line to the callbacks.
    void ParseHeader(const char *line, size_t length);
    // Starts the POST body over from its first part.
    void ResetBody();
    // Writes received body bytes to the download file.
    static size_t WriteAdapter(const void *data, size_t size, size_t count, void *self);

    std::list<Part> m_lstFields;
    std::list<Part> m_lstPost;
    std::list<Part>::iterator m_itPost; // the part being sent
    bool m_bPostStarted = false;        // m_itPost is valid
    std::string m_szLocalFile;
    FILE *m_pLocalFile = nullptr;
    int m_iPostState = 0;
    const char *m_pPostPtr = nullptr;
    size_t m_uPostLeft = 0;
    int m_iPostFiles = 0;
    int m_iPostFields = 0;
    unsigned long m_uPostFieldBytes = 0;
    unsigned long m_uPostFileBytes = 0;
    std::string m_szBoundary;
    size_t m_uBoundaryLen = 0;
    EasyHTTPHeaderCb m_lpfnHeaderCb = nullptr;
    void *m_pHeaderCbCtx = nullptr;
    EasyHTTPCookieCb m_lpfnCookieCb = nullptr;
    void *m_pCookieCbCtx = nullptr;
    std::string m_szCookieHeader;
    std::string m_szHeaderLine;
    EasyHTTPWriteNotify m_lpfnWriteNotify = nullptr;
    void *m_pWriteNotifyCtx = nullptr;
    int m_bAppend = 0;
    std::string m_szPiece; // a part header, trailer or closing boundary being sent
};
