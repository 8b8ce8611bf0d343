// The HTTP object lent to services: bodies, query fields, cookies, header
// parsing and downloads.
#include "webservices/http/easy_http_lib.h"

#include <vt_test/http_server.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>

using vt_test::HttpRequest;
using vt_test::HttpResponse;
using vt_test::HttpServer;
using vt_test::TempInstall;

namespace {

// Objects from CAEasyHTTPLib::New() go back through its own Delete(), also when an ASSERT leaves a
// test early.
struct EasyDelete {
    void operator()(CAEasyHTTPLib *o) const { CAEasyHTTPLib::Delete(o); }
};
using Easy = std::unique_ptr<CAEasyHTTPLib, EasyDelete>;

// A null server leaves OPT_Server unset, for tests that send nothing or set the server themselves.
// The path carries no leading slash, as the performer puts one between server and path.
Easy make_easy(const HttpServer *server, const char *path)
{
    Easy e(CAEasyHTTPLib::New());
    EXPECT_NE(e, nullptr);
    if (server) {
        EXPECT_EQ(e->SetOption(OPT_Server, server->address().c_str()), 0);
    }
    EXPECT_EQ(e->SetOption(OPT_Path, path), 0);
    return e;
}

std::string random_bytes(size_t n)
{
    // The fixed seed yields the same bytes on every run, so a failure can be repeated. All byte
    // values can occur, NUL and line ends included, which would expose code that treats content as
    // text.
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Everything the body producer yields when libcurl asks for `chunk` bytes at
// a time.
std::string produce_all(CAEasyHTTPLib *e, size_t chunk)
{
    std::string out, buf(chunk, '\0');
    // The guard turns a producer that never returns 0 into a failed comparison instead of a hang.
    // The longest bodies here, a little over 9000 bytes, stay far below it even when read one byte
    // at a time.
    for (int guard = 0; guard < 1000000; ++guard) {
        // Called as libcurl calls a read callback: items of size 1, at most chunk of them, with 0
        // for the end of the body.
        size_t n = CEasyHTTPLib::BodyProducer(buf.data(), 1, chunk, static_cast<CEasyHTTPLib *>(e));
        if (n == 0)
            break;
        out.append(buf, 0, n);
    }
    return out;
}

HttpResponse ok(const HttpRequest &) { return HttpResponse::text(200, "ok"); }

} // namespace

// Each field is followed by "&", the last one too, so "a=1&b=2&" is 8 bytes and the announced
// length has to agree. The reply is read back while the object still exists, so Perform() must
// have written the file out before it returns.
TEST(EasyHttpLib, UrlencodedPost)
{
    TempInstall tmp;
    HttpServer server;
    server.handle(ok);
    Easy e = make_easy(&server, "form");
    EasyHTTPField a{"a", "1"}, b{"b", "2"};
    e->SetOption(OPT_Method, "POST");
    EXPECT_EQ(e->SetEasyOption(EASYOPT_PostField, &a), 0);
    EXPECT_EQ(e->SetEasyOption(EASYOPT_PostField, &b), 0);
    EXPECT_EQ(e->SetEasyOption(EASYOPT_LocalFile_A, tmp.path("reply").c_str()), 0);
    EXPECT_EQ(e->Perform(), 0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "a=1&b=2&");
    EXPECT_EQ(reqs[0].header("Content-Length"), "8");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(TempInstall::read_file(tmp.path("reply")), "ok");
}

// Compares the body byte for byte with what the server received, so that a wrong length, a lost
// line end or damaged binary content shows up.
TEST(EasyHttpLib, MultipartBodyMatchesContentLengthOverTheWire)
{
    TempInstall tmp;
    std::string content = random_bytes(20000);
    tmp.write_file("up.bin", content);
    HttpServer server;
    server.handle(ok);
    Easy e = make_easy(&server, "upload");
    EasyHTTPField f{"field", "value"};
    std::string path = tmp.path("up.bin");
    EasyHTTPFile file{"upload", path.c_str(), nullptr, "application/octet-stream"};
    e->SetOption(OPT_Method, "POST");
    EXPECT_EQ(e->SetEasyOption(EASYOPT_PostField, &f), 0);
    EXPECT_EQ(e->SetEasyOption(EASYOPT_PostFile, &file), 0);
    EXPECT_EQ(e->SetEasyOption(EASYOPT_LocalFile_A, tmp.path("reply").c_str()), 0);
    EXPECT_EQ(e->Perform(), 0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string &body = reqs[0].body;
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(body.size()));
    std::string type = reqs[0].header("Content-Type");
    std::string prefix = "multipart/form-data; boundary=";
    // rfind() at position 0 tests for a prefix. The ASSERT matters because the boundary is cut out
    // of the header right behind it.
    ASSERT_EQ(type.rfind(prefix, 0), 0u);
    std::string boundary = type.substr(prefix.size());
    // Only the leading 27 dashes are fixed by the test; the whole boundary is read from the
    // request and used to build the expected body.
    EXPECT_EQ(boundary.rfind(std::string(27, '-'), 0), 0u);
    // The file name sent is the full local path. The closing delimiter ends in "--" with no line
    // end after it.
    EXPECT_EQ(body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n" +
                        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"" +
                        path + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
                        boundary + "--");
}

// The producer must be able to stop at any point of a delimiter, part header, value or file and go
// on there at the next call.
TEST(EasyHttpLib, BodyIsTheSameForEveryReadBufferSize)
{
    TempInstall tmp;
    std::string content = random_bytes(9000);
    tmp.write_file("f.bin", content);
    std::string path = tmp.path("f.bin");
    std::vector<size_t> sizes;
    // Sizes 1 to 80 make the cuts fall at many different places in the short pieces. Those below
    // lie around 4096, and 65536 holds the whole body at once.
    for (size_t s = 1; s <= 80; ++s)
        sizes.push_back(s);
    for (size_t s : {size_t{127}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65536}})
        sizes.push_back(s);
    for (size_t chunk : sizes) {
        // New objects for each size, since producing a body uses it up. Nothing is sent, so no
        // server is needed.
        Easy form = make_easy(nullptr, "p");
        EasyHTTPField a{"name", "some value"}, b{"x", ""};
        form->SetEasyOption(EASYOPT_PostField, &a);
        form->SetEasyOption(EASYOPT_PostField, &b);
        // An empty value still gives "x=&", and the space in "some value" stays as it is in a form
        // body.
        EXPECT_EQ(produce_all(form.get(), chunk), "name=some value&x=&") << chunk;

        Easy multi = make_easy(nullptr, "p");
        EasyHTTPFile file{"up", path.c_str(), nullptr, "text/plain"};
        multi->SetEasyOption(EASYOPT_PostField, &a);
        multi->SetEasyOption(EASYOPT_PostFile, &file);
        std::string body = produce_all(multi.get(), chunk);
        size_t eol = body.find("\r\n");
        ASSERT_NE(eol, std::string::npos) << chunk;
        // Without a request there is no Content-Type header to read, so the boundary comes from
        // the first line, less its leading "--".
        std::string b2 = body.substr(2, eol - 2);
        std::string expected = "--" + b2 + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nsome value\r\n--" +
                               b2 + "\r\nContent-Disposition: form-data; name=\"up\"; filename=\"" + path +
                               "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--" + b2 + "--";
        EXPECT_EQ(body, expected) << chunk;
        // The announced length, from the sizes measured when the parts were added.
        size_t announced = (1 + 1 + 1) * (b2.size() + 2) + 2 + (content.size() + 2 + path.size() + 10) +
                           (4 + 10) + 47 + 76;
        // The sum counts three delimiters of "--" plus boundary, 2 for the closing "--", then the
        // names, values, path, type and content. The fixed text is 47 bytes for a field part and
        // 76 for a file part, each with the line end after its data.
        EXPECT_EQ(body.size(), announced) << chunk;
    }
}

// The body must carry just the 1000 bytes that are left and then the delimiter, with no padding up
// to the 5000 present when the file was added.
TEST(EasyHttpLib, FileThatShrinksEndsItsPartEarly)
{
    TempInstall tmp;
    tmp.write_file("f.bin", std::string(5000, 'a'));
    std::string path = tmp.path("f.bin");
    Easy e = make_easy(nullptr, "p");
    EasyHTTPFile file{"up", path.c_str(), nullptr, "text/plain"};
    ASSERT_EQ(e->SetEasyOption(EASYOPT_PostFile, &file), 0);
    // Has to come after the file was added; cut earlier, it would be an ordinary 1000-byte file
    // and the test would show nothing.
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    std::string body = produce_all(e.get(), 700);
    // The first check finds all 1000 bytes directly before the delimiter, the second rules out
    // even one more.
    EXPECT_NE(body.find(std::string(1000, 'a') + "\r\n--"), std::string::npos);
    EXPECT_EQ(body.find(std::string(1001, 'a')), std::string::npos);
}

// Two kinds of refusal are told apart: -1001 for a value that cannot be used, -1000 for an option
// that is not supported.
TEST(EasyHttpLib, OptionErrors)
{
    TempInstall tmp;
    Easy e = make_easy(nullptr, "p");
    for (unsigned opt = 0; opt <= 12; ++opt)
        EXPECT_EQ(e->SetEasyOption(opt, nullptr), -1001) << opt;
    // A valid pointer, so that the result depends on the option number and not on a null value.
    int one = 1;
    EXPECT_EQ(e->SetEasyOption(13, &one), -1000);
    EasyHTTPField nameless{nullptr, "v"};
    EXPECT_EQ(e->SetEasyOption(EASYOPT_GetField, &nameless), -1001);
    std::string missing_path = tmp.path("missing");
    EasyHTTPFile missing{"f", missing_path.c_str(), nullptr, "text/plain"};
    EXPECT_EQ(e->SetEasyOption(EASYOPT_PostFile, &missing), -1001);
    EasyHTTPFile wide{"f", nullptr, L"x", "text/plain"};
    EXPECT_EQ(e->SetEasyOption(EASYOPT_PostFile, &wide), -1001);
    // The path can be opened, which leaves the missing content type as the reason for the refusal.
    EasyHTTPFile notype{"f", "/dev/null", nullptr, nullptr};
    EXPECT_EQ(e->SetEasyOption(EASYOPT_PostFile, &notype), -1001);
    EXPECT_EQ(e->SetEasyOption(EASYOPT_LocalFile_W, L"x"), -1000);
    // The error comes from setting the option, before any request is performed.
    EXPECT_EQ(e->SetEasyOption(EASYOPT_LocalFile_A, tmp.path("no/such/dir/f").c_str()), -1001);
    const struct {
        const char *cookie;
        int result;
    } cookies[] = {{"=a", -1001}, {"a", -1001}, {"", -1001}, {"ab", -1001}, {"a=", 0}, {"n=v", 0}};
    // A cookie needs a name and a "=": "a=" with an empty value passes, "=a" and "ab" do not.
    for (const auto &c : cookies)
        EXPECT_EQ(e->SetEasyOption(EASYOPT_Cookie, c.cookie), c.result) << c.cookie;
}

// The result is the encoded length: "a b/c" gives 1 + 3 + 1 + 3 + 1 = 9.
TEST(EasyHttpLib, UrlEncode)
{
    Easy e = make_easy(nullptr, "p");
    char out[64] = {};
    EXPECT_EQ(e->UrlEncode("a b/c", out), 9);
    EXPECT_EQ(std::string(out, 9), "a%20b%2Fc");
    // A null buffer only measures. The 9 also shows that "-", "." and "_" are escaped, at three
    // characters each.
    EXPECT_EQ(e->UrlEncode("-._", nullptr), 9);
    // A byte above 127 is negative where char is signed; it still has to give two hex digits.
    EXPECT_EQ(e->UrlEncode("\xff", out), 3);
    EXPECT_EQ(std::string(out, 3), "%FF");
    EXPECT_EQ(e->UrlEncode(nullptr, out), -1);
}

// Two requests on one object show what carries over: the path with its query and the callbacks
// stay, the cookies are used up by the first request.
TEST(EasyHttpLib, QueryFieldsCookiesAndHeaderCallbacks)
{
    TempInstall tmp;
    HttpServer server;
    server.handle([](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(200, "ok");
        r.headers.emplace_back("Set-Cookie", "VTWSCookie=abc123; path=/");
        r.headers.emplace_back("X-Spaced", " \t padded");
        return r;
    });
    Easy e = make_easy(&server, "dir/q?x=1");
    EasyHTTPField k{"k", "v"};
    EXPECT_EQ(e->SetEasyOption(EASYOPT_GetField, &k), 0);
    EXPECT_EQ(e->SetEasyOption(EASYOPT_Cookie, "a=1"), 0);
    EXPECT_EQ(e->SetEasyOption(EASYOPT_Cookie, "b=2"), 0);
    std::vector<std::pair<std::string, std::string>> headers, cookies;
    // The plus turns the captureless lambda into a plain function pointer, which can pass through
    // the option's const void pointer. The vector therefore travels as the context.
    auto header_cb = +[](const char *n, const char *v, void *ctx) {
        static_cast<std::vector<std::pair<std::string, std::string>> *>(ctx)->emplace_back(n, v);
    };
    e->SetEasyOption(EASYOPT_HeaderFn, reinterpret_cast<const void *>(header_cb));
    e->SetEasyOption(EASYOPT_HeaderFnCtx, &headers);
    e->SetEasyOption(EASYOPT_CookieFn, reinterpret_cast<const void *>(header_cb));
    e->SetEasyOption(EASYOPT_CookieFnCtx, &cookies);
    e->SetEasyOption(EASYOPT_LocalFile_A, tmp.path("r").c_str());
    EXPECT_EQ(e->Perform(), 0);
    e->SetEasyOption(EASYOPT_Cookie, "c=3");
    // The download file is set again because it serves one request only.
    e->SetEasyOption(EASYOPT_LocalFile_A, tmp.path("r").c_str());
    EXPECT_EQ(e->Perform(), 0);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The path already has a "?", so the field is joined to it with "&".
    EXPECT_EQ(reqs[0].target, "/dir/q?x=1&k=v&");
    EXPECT_EQ(reqs[0].header("Cookie"), "a=1; b=2;");
    EXPECT_EQ(reqs[1].target, "/dir/q?x=1&k=v&"); // the query stays part of the path
    EXPECT_EQ(reqs[1].header("Cookie"), "c=3;");
    ASSERT_FALSE(headers.empty());
    // The status line reaches the header callback as a name with an empty value, line end
    // included, whereas blanks before an ordinary value are stripped.
    EXPECT_EQ(headers[0].first, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(headers[0].second, "");
    EXPECT_NE(std::find(headers.begin(), headers.end(), std::make_pair(std::string("X-Spaced"), std::string("padded"))),
              headers.end());
    // One cookie from each of the two responses; the callback gets its name and value without the
    // "path" attribute.
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], std::make_pair(std::string("VTWSCookie"), std::string("abc123")));
}

TEST(EasyHttpLib, EachRequestNeedsItsOwnDownloadFile)
{
    TempInstall tmp;
    HttpServer server;
    server.handle(ok);
    Easy e = make_easy(&server, "x");
    e->SetEasyOption(EASYOPT_LocalFile_A, tmp.path("r").c_str());
    EXPECT_EQ(e->Perform(), 0);
    // The second request is refused before anything is sent, as the server's count of 1 confirms.
    EXPECT_EQ(e->Perform(), -1004);
    EXPECT_EQ(server.request_count(), 1u);
}

// The first transfer breaks off after 12345 of 50000 bytes; the second asks for the remaining
// 37655 and appends them to the same file.
TEST(EasyHttpLib, DownloadResumesWithRange)
{
    TempInstall tmp;
    std::string content = random_bytes(50000);
    HttpServer server;
    int calls = 0;
    server.handle([&](const HttpRequest &r) {
        HttpResponse resp = vt_test::serve_content(r, content);
        if (++calls == 1) {
            resp.send_only = 12345;
            resp.close_after_partial = true;
        }
        return resp;
    });
    std::string file = tmp.path("download");
    Easy e = make_easy(&server, "big.bin");
    size_t notified = 0;
    auto notify = +[](size_t bytes, void *ctx) { *static_cast<size_t *>(ctx) += bytes; };
    e->SetEasyOption(EASYOPT_WriteNotifyFn, reinterpret_cast<const void *>(notify));
    e->SetEasyOption(EASYOPT_WriteNotifyFnCtx, &notified);
    e->SetEasyOption(EASYOPT_LocalFile_A, file.c_str());
    // For a body shorter than announced libcurl reports CURLE_PARTIAL_FILE, which has no case of
    // its own in MapCurlError().
    EXPECT_EQ(e->Perform(), -100); // the transfer ended early
    std::string part = TempInstall::read_file(file);
    ASSERT_EQ(part.size(), 12345u);
    // The notified sizes add up to the bytes in the file, so a caller can follow the download by
    // them.
    EXPECT_EQ(notified, 12345u);

    char range[64];
    snprintf(range, sizeof range, "Range: bytes=%d-", static_cast<int>(part.size()));
    e->SetOption(OPT_Header, range);
    int one = 1;
    // Set before the file option, which already acts on the path when it is set.
    e->SetEasyOption(EASYOPT_Append, &one);
    e->SetEasyOption(EASYOPT_LocalFile_A, file.c_str());
    EXPECT_EQ(e->Perform(), 0);
    // Equality with the full content rules out a gap, an overlap and a file begun anew.
    EXPECT_EQ(TempInstall::read_file(file), content);
    EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=12345-");
}

// The proxy first refuses the request for lack of credentials, so the POST has to be sent again
// with its body rewound to the start.
TEST(EasyHttpLib, PostThroughAProxyThatAsksForCredentials)
{
    TempInstall tmp;
    tmp.write_file("f.txt", "file content");
    HttpServer::Options options;
    options.proxy = true;
    options.proxy_credentials = "u:p";
    HttpServer proxy(options);
    proxy.handle(ok);
    Easy e = make_easy(nullptr, "post");
    // No server of this test listens at that port, so the request can succeed only by way of the
    // proxy.
    e->SetOption(OPT_Server, "127.0.0.1:1");
    e->SetOption(OPT_Proxy, proxy.address().c_str());
    e->SetOption(OPT_ProxyAuth, "u:p");
    e->SetOption(OPT_Method, "POST");
    EasyHTTPField f{"k", "v"};
    std::string path = tmp.path("f.txt");
    EasyHTTPFile file{"up", path.c_str(), nullptr, "text/plain"};
    e->SetEasyOption(EASYOPT_PostField, &f);
    e->SetEasyOption(EASYOPT_PostFile, &file);
    e->SetEasyOption(EASYOPT_LocalFile_A, tmp.path("r").c_str());
    EXPECT_EQ(e->Perform(), 0);
    EXPECT_GE(proxy.proxy_refusals(), 1u);
    auto reqs = proxy.requests();
    // Refused attempts are counted apart, so only the accepted request is listed. Its target is
    // the absolute URL, the form used towards a proxy for plain HTTP.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "http://127.0.0.1:1/post");
    // Length and body agree in the accepted round, and the file's content is there, so the rewind
    // also covered the file part.
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));
    EXPECT_NE(reqs[0].body.find("file content\r\n"), std::string::npos);
}
