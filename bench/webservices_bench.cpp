// The HTTP object against a bare reused libcurl handle (same loopback server,
// same body), and this MD5 against OpenSSL's.
// Usage: webservices_bench [--short] [Google Benchmark's options]
#include "bench/google_rows.h"
#include "webservices/http/easy_http_lib.h"

#include <vtux/md5.h>
#include <vt_test/http_server.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <string>

namespace {

const std::string kBody(64 * 1024, 'b');

vt_test::HttpServer &server()
{
    static vt_test::HttpServer s;
    // The initialiser of a local static runs once, on the first call, so the handler is installed
    // before any caller gets the server and both transfer benchmarks share it.
    static bool once = [] {
        s.handle([](const vt_test::HttpRequest &) { return vt_test::HttpResponse::text(200, kBody); });
        return true;
    }();
    (void)once;
    return s;
}

// Returning the full size tells libcurl that the data was taken; a smaller value would abort the
// transfer.
size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

void BM_RawCurlGet(benchmark::State &state)
{
    // Made outside the timed loop and kept for all iterations, so that libcurl can reuse the
    // connection and the loop times transfers, not set-up.
    CURL *curl = curl_easy_init();
    std::string url = server().url("data");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    for (auto _ : state) {
        if (curl_easy_perform(curl) != CURLE_OK)
            state.SkipWithError("transfer failed");
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBody.size()));
}

void BM_EasyHTTPLibGet(benchmark::State &state)
{
    CAEasyHTTPLib *http = CAEasyHTTPLib::New();
    http->SetOption(OPT_Server, server().address().c_str());
    http->SetOption(OPT_Path, "data");
    for (auto _ : state) {
        // The body goes to /dev/null, so no disk write enters the time, as with the discarding
        // callback of the raw handle.
        http->SetEasyOption(EASYOPT_LocalFile_A, "/dev/null");
        if (http->Perform() != 0)
            state.SkipWithError("transfer failed");
    }
    CAEasyHTTPLib::Delete(http);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBody.size()));
}

const std::string kData(1 << 20, 'm');

void BM_Md5Own(benchmark::State &state)
{
    unsigned char digest[16];
    for (auto _ : state) {
        // A fresh context for each digest, so set-up and finish are timed along with the 1 MiB of
        // data, as they are in OpenSSL's one-shot call.
        MD5Context ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, kData.data(), kData.size());
        MD5Final(digest, &ctx);
        // Keeps the compiler from dropping the work, since nothing else reads the digest.
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kData.size()));
}

void BM_Md5OpenSSL(benchmark::State &state)
{
    unsigned char digest[16];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(kData.data(), kData.size(), digest, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kData.size()));
}

} // namespace

BENCHMARK(BM_RawCurlGet);
BENCHMARK(BM_EasyHTTPLibGet);
BENCHMARK(BM_Md5Own);
BENCHMARK(BM_Md5OpenSSL);

int main(int argc, char **argv)
{
    return vt_bench::run_google_rows(argc, argv) ? 0 : 1;
}
