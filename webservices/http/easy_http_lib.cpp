/*
 * Builds one HTTP request from options, runs it through CHTTPLib and stores the response in a
 * local file. SetEasyOption collects query fields, post parts, cookies, callbacks and the
 * destination; Perform turns them into a path, headers and a Content-Length, then starts the
 * transfer. During the transfer Produce streams the body from the collected parts, while
 * ParseHeader hands response headers and cookies to the callbacks. The length is computed before
 * the body exists, so Perform and Produce must agree on each separator byte. Perform ends by
 * dropping fields, parts and the open destination, which have to be set again for the next
 * request.
 */
#include "webservices/http/easy_http_lib.h"

#include "webservices/http/ws_trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

using vt_ws::http_trace;

namespace {

// Shared by all objects, hence atomic. It goes into the boundary text because time and object
// address alone can repeat when one object is freed and another is made within the same second.
std::atomic<unsigned> g_boundary_serial{0};

size_t file_write(const void *data, size_t size, size_t count, void *file)
{
    return fwrite(data, size, count, static_cast<FILE *>(file));
}

} // namespace

CAEasyHTTPLib *CAEasyHTTPLib::New()
{
    http_trace("CAEasyHTTPLib::New() ===>");
    try {
        CEasyHTTPLib *obj = new CEasyHTTPLib();
        http_trace("CAEasyHTTPLib::New() <=== %p", static_cast<void *>(obj));
        return obj;
    } catch (int code) {
        // Construction can fail with a thrown int code as well as with bad_alloc; both end in a
        // null result, so callers have to test the pointer.
        http_trace("CAEasyHTTPLib::New() - exception caught %d", code);
    } catch (const std::bad_alloc &) {
        http_trace("CAEasyHTTPLib::New() - exception caught %d", HTTPLIB_ENORESOURCES);
    }
    return nullptr;
}

int CAEasyHTTPLib::Delete(CAEasyHTTPLib *obj)
{
    http_trace("CAEasyHTTPLib::Delete() ===> pObj = %p", static_cast<void *>(obj));
    delete obj;
    http_trace("CAEasyHTTPLib::Delete() <===");
    return 0;
}

CEasyHTTPLib::CEasyHTTPLib() = default;

CEasyHTTPLib::~CEasyHTTPLib()
{
    // Still open here only if a destination was set and no Perform followed, since Perform closes
    // it.
    if (m_pLocalFile)
        fclose(m_pLocalFile);
    m_lstFields.clear();
    m_lstPost.clear();
}

int CEasyHTTPLib::UrlEncode(const char *in, char *out)
{
    // With a null out the text is only measured, so a caller can size its buffer first. No
    // terminating zero is written or counted: "a b" becomes "a%20b" and gives 5.
    if (in == nullptr)
        return -1;
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;
    // Bytes are read as unsigned so that the shift below gives an index from 0 to 15 for values
    // above 127 too.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; ++p) {
        bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (plain) {
            if (out)
                out[n] = static_cast<char>(*p);
            n += 1;
        } else {
            if (out) {
                out[n] = '%';
                out[n + 1] = hex[*p >> 4];
                out[n + 2] = hex[*p & 15];
            }
            n += 3;
        }
    }
    return n;
}

HTTPLibRet CEasyHTTPLib::AddField(PartKind kind, const void *value)
{
    const EasyHTTPField *field = static_cast<const EasyHTTPField *>(value);
    if (field->m_szName == nullptr || field->m_szValue == nullptr)
        return HTTPLIB_EVALUE;
    Part part;
    part.kind = kind;
    part.name = field->m_szName;
    part.value = field->m_szValue;
    if (kind == kQueryField) {
        m_lstFields.push_back(std::move(part));
    } else {
        // Measured before the move, which may leave the strings empty. The totals change only
        // after push_back has succeeded, so a failed allocation does not make Content-Length count
        // a part that is not in the list.
        unsigned long bytes = part.name.size() + part.value.size();
        m_lstPost.push_back(std::move(part));
        ++m_iPostFields;
        m_uPostFieldBytes += bytes;
    }
    return HTTPLIB_OK;
}

HTTPLibRet CEasyHTTPLib::AddFile(const EasyHTTPFile *file)
{
    if (file->m_szName == nullptr || file->m_szContentType == nullptr ||
        (file->m_szFileName == nullptr && file->m_wszFileName == nullptr))
        return HTTPLIB_EVALUE;
    if (file->m_szFileName == nullptr) {
        http_trace("CEasyHTTPLib::SetOption() - EASYOPT_PostFile with m_wszFileName != NULL does no work on linux");
        return HTTPLIB_EVALUE;
    }
    Part part;
    part.kind = kPostFile;
    part.name = file->m_szName;
    part.file_name = file->m_szFileName;
    part.content_type = file->m_szContentType;
    part.file.reset(fopen(file->m_szFileName, "rb"));
    if (!part.file) {
        http_trace("CEasyHTTPLib::SetOption() - could not open file \"%s\"", file->m_szFileName);
        return HTTPLIB_EVALUE;
    }
    // The size is fixed now, because Content-Length is sent ahead of the content. Seeking to the
    // end and back also rejects things that cannot seek, such as pipes, which RewindBody could not
    // replay.
    long size = -1;
    if (fseek(part.file.get(), 0, SEEK_END) == 0)
        size = ftell(part.file.get());
    if (size < 0 || fseek(part.file.get(), 0, SEEK_SET) != 0) {
        http_trace("CEasyHTTPLib::SetOption() - could not obtain file size");
        return HTTPLIB_EVALUE;
    }
    part.file_size = part.file_left = static_cast<unsigned long>(size);
    // The first file creates the boundary and later files reuse it, as one body needs a single
    // boundary. It stays in a local until push_back has succeeded, so an exception leaves the
    // object's state as it was.
    std::string boundary = m_szBoundary;
    if (boundary.empty()) {
        char text[96];
        snprintf(text, sizeof text, "---------------------------%X%X%X", static_cast<unsigned>(time(nullptr)),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) >> 4), ++g_boundary_serial);
        boundary = text;
    }
    unsigned long bytes = part.file_size + part.name.size() + part.file_name.size() + part.content_type.size();
    m_lstPost.push_back(std::move(part));
    m_szBoundary = std::move(boundary);
    m_uBoundaryLen = m_szBoundary.size();
    ++m_iPostFiles;
    m_uPostFileBytes += bytes;
    return HTTPLIB_OK;
}

HTTPLibRet CEasyHTTPLib::OpenLocalFile(const char *path)
{
    // A new destination replaces the earlier one, which is closed first. If the open below fails,
    // no destination is left and Perform answers HTTPLIB_ENODEST.
    if (m_pLocalFile) {
        fclose(m_pLocalFile);
        m_pLocalFile = nullptr;
    }
    m_szLocalFile.clear();
    FILE *f = fopen(path, m_bAppend ? "ab" : "wb");
    // Append mode counts for one open only, and has to be set before the local file option because
    // the mode is chosen here.
    m_bAppend = 0;
    if (f == nullptr) {
        http_trace("CEasyHTTPLib::SetEasyOption() - could not open file \"%s\"", path);
        return HTTPLIB_EVALUE;
    }
    m_pLocalFile = f;
    m_szLocalFile = path;
    return HTTPLIB_OK;
}

HTTPLibRet CEasyHTTPLib::AddCookie(const char *cookie)
{
    size_t len = strlen(cookie);
    // The search starts at the second character, so the name cannot be empty: "a=" passes and "=a"
    // fails. The length test comes first to keep cookie + 1 inside the text.
    if (len < 2 || strchr(cookie + 1, '=') == nullptr) {
        http_trace("CEasyHTTPLib::SetEasyOption() - invalid cookie %s. Must be like Name=Value", cookie);
        return HTTPLIB_EVALUE;
    }
    try {
        // Cookies gather in one header line: a=1 and b=2 give "Cookie: a=1; b=2; ". If memory runs
        // out the whole line is dropped, including cookies accepted earlier.
        if (m_szCookieHeader.empty())
            m_szCookieHeader = "Cookie: ";
        m_szCookieHeader += cookie;
        m_szCookieHeader += "; ";
    } catch (const std::bad_alloc &) {
        m_szCookieHeader.clear();
        return HTTPLIB_ENORESOURCES;
    }
    return HTTPLIB_OK;
}

HTTPLibRet CEasyHTTPLib::SetEasyOption(unsigned int option, const void *value)
{
    http_trace("CEasyHTTPLib::SetEasyOption() ===> Option=%u, pOptionValue=%p", option, value);
    HTTPLibRet ret = HTTPLIB_OK;
    // Null is refused for every option, so a callback or context cannot be unset through this
    // method.
    if (value == nullptr) {
        ret = HTTPLIB_EVALUE;
    } else {
        try {
            switch (option) {
            case EASYOPT_GetField:
                ret = AddField(kQueryField, value);
                break;
            case EASYOPT_PostField:
                ret = AddField(kPostField, value);
                break;
            case EASYOPT_PostFile:
                ret = AddFile(static_cast<const EasyHTTPFile *>(value));
                break;
            case EASYOPT_LocalFile_A:
                ret = OpenLocalFile(static_cast<const char *>(value));
                break;
            case EASYOPT_LocalFile_W:
                http_trace("CEasyHTTPLib::SetEasyOption() - EASYOPT_LocalFile_W does not work on linux. use _A");
                ret = HTTPLIB_EOPTION;
                break;
            case EASYOPT_HeaderFn:
                // The option value is the function's own address, not a pointer to a variable
                // holding it. Append below differs: its value points to an int.
                m_lpfnHeaderCb = reinterpret_cast<EasyHTTPHeaderCb>(const_cast<void *>(value));
                break;
            case EASYOPT_HeaderFnCtx:
                m_pHeaderCbCtx = const_cast<void *>(value);
                break;
            case EASYOPT_CookieFn:
                m_lpfnCookieCb = reinterpret_cast<EasyHTTPCookieCb>(const_cast<void *>(value));
                break;
            case EASYOPT_CookieFnCtx:
                m_pCookieCbCtx = const_cast<void *>(value);
                break;
            case EASYOPT_Cookie:
                ret = AddCookie(static_cast<const char *>(value));
                break;
            case EASYOPT_WriteNotifyFn:
                m_lpfnWriteNotify = reinterpret_cast<EasyHTTPWriteNotify>(const_cast<void *>(value));
                break;
            case EASYOPT_WriteNotifyFnCtx:
                m_pWriteNotifyCtx = const_cast<void *>(value);
                break;
            case EASYOPT_Append:
                m_bAppend = *static_cast<const int *>(value);
                break;
            default:
                ret = HTTPLIB_EOPTION;
                break;
            }
        } catch (const std::bad_alloc &) {
            ret = HTTPLIB_ENORESOURCES;
        }
    }
    http_trace("CEasyHTTPLib::SetEasyOption() <=== ret = %u", static_cast<unsigned>(ret));
    return ret;
}

size_t CEasyHTTPLib::WriteAdapter(const void *data, size_t size, size_t count, void *self)
{
    CEasyHTTPLib *obj = static_cast<CEasyHTTPLib *>(self);
    // The notification comes before the write, so it announces bytes received, not bytes known to
    // be on disk. The result of fwrite is passed on so that a short write shows.
    obj->m_lpfnWriteNotify(size * count, obj->m_pWriteNotifyCtx);
    return fwrite(data, size, count, obj->m_pLocalFile);
}

HTTPLibRet CEasyHTTPLib::Perform()
{
    http_trace("CEasyHTTPLib::Perform() ===>");
    HTTPLibRet ret = HTTPLIB_OK;
    try {
        // An error found here does not leave the method: it skips the post headers and the
        // transfer, while the clean-up at the end still runs.
        if (m_szPath == nullptr)
            ret = HTTPLIB_EPATH;
        else if (m_pLocalFile == nullptr)
            ret = HTTPLIB_ENODEST;

        if (m_lpfnWriteNotify == nullptr) {
            // The write context has to match the chosen function: file_write takes the FILE
            // itself, WriteAdapter takes this object.
            m_lpfnWriteFn = file_write;
            m_pWriteCtx = m_pLocalFile;
        } else {
            m_lpfnWriteFn = WriteAdapter;
            m_pWriteCtx = this;
        }
        m_lpfnReadFn = BodyProducer;
        m_pReadCtx = this;
        if (m_lpfnHeaderCb || m_lpfnCookieCb) {
            m_lpfnHeaderFn = HeaderParser;
            m_pHeaderCtx = this;
        }
        if (!m_szCookieHeader.empty()) {
            SetOption(OPT_Header, m_szCookieHeader.c_str());
            m_szCookieHeader.clear();
        }
        if (!m_lstFields.empty() && m_szPath != nullptr) {
            std::string path = m_szPath;
            // A path that already has a query is extended: "/a" with x=1 and y=2 becomes
            // "/a?x=1&y=2&", and "/a?k=3" becomes "/a?k=3&x=1&y=2&". Names and values go in as
            // given, so reserved characters must be escaped beforehand, as UrlEncode does.
            path += path.find('?') == std::string::npos ? '?' : '&';
            for (const Part &f : m_lstFields)
                path.append(f.name).append("=").append(f.value).append("&");
            SetOption(OPT_Path, path.c_str());
        }
        if (ret == HTTPLIB_OK && !m_lstPost.empty()) {
            char line[256];
            unsigned long length;
            if (m_iPostFiles == 0) {
                ret = SetOption(OPT_Header, "Content-Type: application/x-www-form-urlencoded");
                // Each field adds '=' and '&' to its text, the last one included: a=1 and b=22
                // hold 5 bytes of text, plus 4, which matches the 9 bytes of "a=1&b=22&".
                length = m_uPostFieldBytes + 2ul * m_iPostFields;
            } else {
                std::string type = "Content-Type: multipart/form-data; boundary=";
                type += m_szBoundary;
                ret = SetOption(OPT_Header, type.c_str());
                // Each part opens with "--" and the boundary; the closing one has two more dashes,
                // hence the extra 1 and 2. The fixed text around a field, from the line end after
                // the boundary to the one after the value, is 47 bytes; a file adds 29 for its
                // filename and Content-Type, giving 76. Any change to the literals in Produce must
                // be matched here.
                length = (m_iPostFiles + m_iPostFields + 1ul) * (m_uBoundaryLen + 2) + 2 + m_uPostFileBytes +
                         m_uPostFieldBytes + 47ul * m_iPostFields + 76ul * m_iPostFiles;
            }
            snprintf(line, sizeof line, "Content-Length: %lu", length);
            if (ret == HTTPLIB_OK)
                ret = SetOption(OPT_Header, line);
        }
        m_iPostState = 0;
        m_uPostLeft = 0;
        m_bPostStarted = false;
        if (ret == HTTPLIB_OK)
            ret = CHTTPLib::Perform();
    } catch (const std::bad_alloc &) {
        ret = HTTPLIB_ENORESOURCES;
    }
    // Runs after failures as well, so fields and post parts of this request cannot leak into the
    // next one.
    ClearHeaders();
    if (m_pLocalFile) {
        fclose(m_pLocalFile);
        m_pLocalFile = nullptr;
    }
    // May still point to the file just closed.
    m_pWriteCtx = nullptr;
    http_trace("CEasyHTTPLib::Perform() <=== ret = %d", ret);
    return ret;
}

void CEasyHTTPLib::ResetBody()
{
    m_lstFields.clear();
    m_lstPost.clear();
    // Content-Length is computed from these totals, so they must be zeroed together with the
    // lists.
    m_iPostFiles = m_iPostFields = 0;
    m_uPostFieldBytes = m_uPostFileBytes = 0;
    m_szBoundary.clear();
    m_uBoundaryLen = 0;
    m_iPostState = 0;
    m_pPostPtr = nullptr;
    m_uPostLeft = 0;
    m_bPostStarted = false;
}

// libcurl sends a body again from its start when the peer asks for
// credentials after it was sent (a proxy that wants to be asked first).
bool CEasyHTTPLib::RewindBody()
{
    // Files go back to their start and get their full size again, so the repeated body matches the
    // Content-Length already set. The parts themselves are kept.
    for (Part &p : m_lstPost) {
        if (p.kind == kPostFile) {
            if (fseek(p.file.get(), 0, SEEK_SET) != 0)
                return false;
            p.file_left = p.file_size;
        }
    }
    m_itPost = m_lstPost.begin();
    m_iPostState = 0;
    m_pPostPtr = nullptr;
    m_uPostLeft = 0;
    return true;
}

void CEasyHTTPLib::ClearHeaders()
{
    ResetBody();
    CHTTPLib::ClearHeaders();
}

size_t CEasyHTTPLib::BodyProducer(void *buffer, size_t size, size_t count, void *self)
{
    return static_cast<CEasyHTTPLib *>(self)->Produce(static_cast<char *>(buffer), size * count);
}

// The body is produced piece by piece: a name, a value, a separator, a part
// header, file content, a part trailer or the closing boundary. A piece that
// does not fit is continued at the next call, so the body comes out the same
// whatever the size of the buffers libcurl asks to fill.
size_t CEasyHTTPLib::Produce(char *buffer, size_t room)
{
    memset(buffer, 0, room);
    size_t n = 0;
    // Only the pointer is kept, and a piece may be finished in a later call. The text must
    // therefore outlive this call: a literal, a string in the part list, or m_szPiece, which is a
    // member for that reason.
    auto piece = [this](const char *text, size_t length) {
        m_pPostPtr = text;
        m_uPostLeft = length;
    };
    if (!m_bPostStarted)
        m_itPost = m_lstPost.begin();
    m_bPostStarted = true;
    // State 7 keeps the loop going after the last part, when the iterator is at the end but the
    // closing boundary may still be unsent.
    while (n < room && (m_itPost != m_lstPost.end() || m_iPostState == 7)) {
        // Pending bytes go out before the state moves on. With room for 3, the field ab=cd gives
        // "ab=", then "cd&", then 0 bytes, which ends the body. An empty name or value leaves
        // nothing pending and simply falls through to the next state.
        if (m_uPostLeft > 0) {
            size_t k = std::min(room - n, m_uPostLeft);
            memcpy(buffer + n, m_pPostPtr, k);
            m_pPostPtr += k;
            m_uPostLeft -= k;
            n += k;
            continue;
        }
        switch (m_iPostState) {
        case 0: { // start of a part
            Part &p = *m_itPost;
            // Without files the body is name=value& pairs through states 1 to 4; a single file
            // turns all parts, plain fields too, into multipart sections through states 5, 6 and
            // 8.
            if (m_iPostFiles == 0) {
                piece(p.name.data(), p.name.size());
                m_iPostState = 1;
            } else {
                m_szPiece.assign("--").append(m_szBoundary).append("\r\nContent-Disposition: form-data; name=\"");
                m_szPiece.append(p.name).append("\"");
                if (p.kind == kPostFile) {
                    m_szPiece.append("; filename=\"").append(p.file_name).append("\"\r\nContent-Type: ");
                    m_szPiece.append(p.content_type);
                }
                m_szPiece += "\r\n\r\n";
                piece(m_szPiece.data(), m_szPiece.size());
                m_iPostState = 5;
            }
            break;
        }
        case 1: // name sent
            piece("=", 1);
            m_iPostState = 2;
            break;
        case 2: // '=' sent
            piece(m_itPost->value.data(), m_itPost->value.size());
            m_iPostState = 3;
            break;
        case 3: // value sent
            piece("&", 1);
            m_iPostState = 4;
            break;
        case 4: // '&' sent
            ++m_itPost;
            m_iPostState = 0;
            break;
        case 5: { // part header sent
            Part &p = *m_itPost;
            if (p.kind != kPostFile)
                piece(p.value.data(), p.value.size());
            m_iPostState = 6;
            break;
        }
        case 6: { // part content
            Part &p = *m_itPost;
            if (p.kind == kPostFile) {
                // Bounded by file_left, so a file that grows after it was added still sends no
                // more than the size counted in Content-Length. File content goes straight into
                // the buffer and bypasses the pending piece.
                size_t want = std::min<size_t>({room - n, size_t{4096}, size_t{p.file_left}});
                size_t got = want > 0 ? fread(buffer + n, 1, want, p.file.get()) : 0;
                if (got > 0) {
                    n += got;
                    p.file_left -= got;
                    continue;
                }
            }
            // Reached for a field once its value is out, and for a file once nothing more is read.
            piece("\r\n", 2);
            m_iPostState = 8;
            break;
        }
        case 8: // part trailer sent
            ++m_itPost;
            if (m_itPost == m_lstPost.end()) {
                m_szPiece.assign("--").append(m_szBoundary).append("--");
                piece(m_szPiece.data(), m_szPiece.size());
                m_iPostState = 7;
            } else {
                m_iPostState = 0;
            }
            break;
        case 7: // closing boundary sent: the body is complete
        default:
            m_iPostState = 0;
            break;
        }
    }
    return n;
}

size_t CEasyHTTPLib::HeaderParser(const char *line, size_t length, void *self)
{
    // An exception must not pass through the C library that makes the call. The full length is
    // returned even then, because libcurl aborts a transfer when a header callback returns another
    // number.
    try {
        static_cast<CEasyHTTPLib *>(self)->ParseHeader(line, length);
    } catch (const std::bad_alloc &) {
    }
    return length;
}

void CEasyHTTPLib::ParseHeader(const char *line, size_t length)
{
    // Copied because the line comes with a length and need not end in zero, which the string
    // searches below rely on.
    m_szHeaderLine.assign(line, length);
    const char *text = m_szHeaderLine.c_str();
    const char *colon = strchr(text, ':');
    // Lines without a colon, such as the status line or the blank line ending the headers, are
    // passed on whole, line end included, with an empty value.
    if (colon == nullptr) {
        if (m_lpfnHeaderCb)
            m_lpfnHeaderCb(text, "", m_pHeaderCbCtx);
        return;
    }
    std::string name(text, static_cast<size_t>(colon - text));
    const char *v = colon + 1;
    // Line ends are skipped too, so a header with nothing after its colon gives an empty value.
    while (*v == ' ' || *v == '\t' || *v == '\r' || *v == '\n')
        ++v;
    const char *end = strstr(v, "\r\n");
    std::string value = end ? std::string(v, static_cast<size_t>(end - v)) : std::string(v);
    if (m_lpfnHeaderCb)
        m_lpfnHeaderCb(name.c_str(), value.c_str(), m_pHeaderCbCtx);
    if (m_lpfnCookieCb && name == "Set-Cookie") {
        size_t eq = value.find('=');
        if (eq != std::string::npos) {
            std::string cookie_name = value.substr(0, eq);
            // "id=7; Path=/" gives the name id and the value 7, leaving the attributes out.
            // Without a semicolon find returns npos, the count becomes huge and substr stops at
            // the end of the text.
            std::string cookie_value = value.substr(eq + 1, value.find(';', eq + 1) - (eq + 1));
            m_lpfnCookieCb(cookie_name.c_str(), cookie_value.c_str(), m_pCookieCbCtx);
        }
    }
}
