// Resolving the character references of a 100 KB page, as keyword rules
// read every buffered HTML body that holds a '&': pages of links whose
// queries join their fields with a bare '&', pages dense with common
// references, pages of the longer names, and names no table holds.
#include <benchmark/benchmark.h>

#include <string>

#include "text/char_reference.h"

namespace {

struct page_kind_t {
    const char* label;
    const char* piece; // repeated to the page's size
};

const page_kind_t PAGES[] = {
    {"links with bare '&'", "<a href=\"/item?id=42&sort=asc&page=3\">next item</a>\n"},
    {"common references", "caf&eacute; &amp; &nbsp;&copy;&#233;&#x2014;&quot;x&quot; "},
    {"long and two-character names",
     "&kcy;&acy;&zcy;&icy;&ncy;&ocy; &notinva; &nGt; &ZeroWidthSpace; &DoubleLongLeftArrow; "},
    {"unknown names", "&casino; &bogus=1 &fo; &notanameatall; "},
};

const size_t PAGE_SIZE = 100 * 1024;

void BM_char_references_resolve(benchmark::State& state) {
    const page_kind_t& kind = PAGES[state.range(0)];
    std::string page;
    while (page.size() < PAGE_SIZE)
        page += kind.piece;
    std::string out;
    for (auto _ : state) {
        bool resolved = char_references_resolve(page, out);
        benchmark::DoNotOptimize(resolved);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
    state.SetLabel(kind.label);
}
BENCHMARK(BM_char_references_resolve)->DenseRange(0, sizeof PAGES / sizeof PAGES[0] - 1);

} // namespace

BENCHMARK_MAIN();
