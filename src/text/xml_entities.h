// The references of an XML document resolved as an XML parser resolves
// them, so that the text checks read what a browser shows of an XML
// document (text/xml and application/xml in its tree view, SVG,
// XHTML, every "+xml" type).
//
// Contract of xml_references_resolve(document, out, html_names):
// - out is the document with each reference in its content and attribute
//   values replaced by what it stands for, in UTF-8, markup kept:
//   - "&#" decimal digits ";" and "&#x" hexadecimal digits ";" by the
//     character, when it is one XML allows (a NUL, a surrogate, U+FFFE or a
//     number past U+10FFFF is no reference and stays as written);
//   - "&lt;", "&gt;", "&amp;", "&apos;" and "&quot;" by their characters;
//   - "&name;" of a general entity declared in the document's internal
//     subset (the first <!DOCTYPE ... [ ... ]>; the first declaration of a
//     name counts) by its replacement text: the literal value with its
//     character references resolved, then read again as content, so that
//     the references in it are resolved in turn ("&#38;#99;" is "c");
//   - an entity declared external (SYSTEM, PUBLIC), which browsers never
//     load, by nothing; and so an undeclared name, which Chromium drops
//     once a document's declarations may lie beyond it - unless the name
//     is one of text/char_reference_names.h and the document is XHTML: by
//     `html_names` (its type), or by a DOCTYPE whose public identifier
//     names an XHTML or MathML DTD ("-//W3C//DTD XHTML 1.0 Strict//EN"),
//     whatever its type, as Chromium resolves those names there.
//   Parameter entities are not read (Chromium leaves them), nor anything in
//   comments, CDATA sections and processing instructions; a '&' without a
//   name and ';' after it stays as written.
// - The expansion is bounded as libxml2 (Chromium's XML parser) bounds it:
//   each expansion of a declared entity costs its replacement text's length
//   and XML_ENTITY_FIXED_COST; once the cost passes XML_EXPANSION_FREE and
//   XML_EXPANSION_FACTOR times the document's length, or an entity is
//   reached through itself, or entities nest deeper than
//   XML_ENTITY_DEPTH_MAX, the document is refused (XML_REFUSED): a browser
//   shows a parser error for it ("billion laughs"). out is then left empty.
//   The work done and out's size are bounded by the document's length and
//   that cost.
// - XML_RESOLVED: some reference was replaced; XML_NOTHING_RESOLVED: none
//   was, out is left empty (a document without '&' costs one look).
// - No state, no lock; allocates only for out and the entity table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

enum xml_resolved_t {
    XML_NOTHING_RESOLVED,
    XML_RESOLVED,
    XML_REFUSED,
};

constexpr uint64_t XML_EXPANSION_FREE = 1000000;
constexpr uint64_t XML_EXPANSION_FACTOR = 5;
constexpr uint64_t XML_ENTITY_FIXED_COST = 20;
constexpr size_t XML_ENTITY_DEPTH_MAX = 40;

xml_resolved_t xml_references_resolve(std::string_view document, std::string& out,
                                      bool html_names);

// Whether a Content-Type names an XML document: text/xml, application/xml,
// text/xsl (which Chromium renders as XML too), or a type whose subtype
// ends in "+xml" (image/svg+xml, application/xhtml+xml), in any case.
bool xml_document(const char* content_type);
