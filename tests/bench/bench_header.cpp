// Throughput of the header parsers, the hottest code of the request road:
// a browser's request, an origin's answer, and an answer that repeats list
// fields. Run through scripts/bench.sh; never part of the test suite.
#include <benchmark/benchmark.h>

#include "http/header.h"

// This is an absolute-form request line with the full URL, as a browser sends it to a proxy, along
// with Proxy-Connection; the blank line ends the header.
static const char BROWSER_REQUEST[] =
    "GET http://www.example.com/articles/2024/index.html?page=2 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;"
    "q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://www.example.com/articles/2024/\r\n"
    "Cookie: session=0123456789abcdef; theme=dark; consent=yes\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "\r\n";

static const char ORIGIN_RESPONSE[] =
    "HTTP/1.1 200 OK\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
    "Server: nginx/1.22.1\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 51234\r\n"
    "Last-Modified: Tue, 14 Nov 2023 20:00:00 GMT\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"6553f0a0-c822\"\r\n"
    "Cache-Control: public, max-age=600\r\n"
    "Content-Encoding: gzip\r\n"
    "Vary: Accept-Encoding\r\n"
    "Set-Cookie: tracker=abc; Path=/; Max-Age=3600\r\n"
    "\r\n";

// Each field name appears twice, to measure how the parser handles repeated list fields.
static const char REPEATED_RESPONSE[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 512\r\n"
    "Cache-Control: private\r\n"
    "Cache-Control: max-age=600\r\n"
    "Content-Encoding: deflate\r\n"
    "Content-Encoding: gzip\r\n"
    "Via: 1.1 a\r\n"
    "Via: 1.1 b\r\n"
    "\r\n";

// Each iteration both parses and frees, so the allocation cost is included in the throughput.
static void BM_parse_request(benchmark::State& state) {
    for (auto _ : state) {
        HEADER* header = http_header_parse_request(BROWSER_REQUEST);
        // This keeps the parse from being optimised away, since its result is otherwise unused.
        benchmark::DoNotOptimize(header);
        http_header_free(header);
    }
}
BENCHMARK(BM_parse_request);

static void BM_parse_response(benchmark::State& state) {
    // An argument of 0 selects the typical origin answer; 1 selects the repeated-field answer.
    const char* text = state.range(0) == 0 ? ORIGIN_RESPONSE : REPEATED_RESPONSE;
    for (auto _ : state) {
        HEADER* header = http_header_parse_response(text);
        benchmark::DoNotOptimize(header);
        http_header_free(header);
    }
}
// The runs are labelled "repeated:0" and "repeated:1".
BENCHMARK(BM_parse_response)->Arg(0)->Arg(1)->ArgName("repeated");

BENCHMARK_MAIN();
