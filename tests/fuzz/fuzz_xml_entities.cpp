// Fuzz target of the reading of an XML document's references and internal
// entities. The input's first byte chooses whether HTML's names count
// (XHTML); the rest is the document.
#include <stdint.h>

#include <string>
#include <string_view>

#include "text/xml_entities.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    bool html_names = (data[0] & 1) != 0;
    std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string out = "stale";
    xml_resolved_t read = xml_references_resolve(document, out, html_names);
    if (read != XML_RESOLVED) {
        // Nothing resolved, or refused: nothing to read.
        FUZZ_CHECK(out.empty());
        return 0;
    }
    // Within the bound: the document and what its expansions may cost.
    uint64_t scaled = document.size() * XML_EXPANSION_FACTOR;
    uint64_t bound = scaled > XML_EXPANSION_FREE ? scaled : XML_EXPANSION_FREE;
    FUZZ_CHECK(out.size() <= document.size() + bound);
    FUZZ_CHECK(document.find('&') != std::string_view::npos);
    // The same again gives the same.
    std::string again;
    FUZZ_CHECK(xml_references_resolve(document, again, html_names) == read && again == out);
    return 0;
}
