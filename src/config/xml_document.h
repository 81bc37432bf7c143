// The XML documents of the configuration (the configuration file, a URL's
// or a master's document, the section-definition files): read from their
// bytes as XML 1.0 reads them, and printed so that they read back the same.
//
// A document is read whole before anything uses it. It is refused, with the
// line and column of its first fault said in words (inside an element that
// holds a password, xml_name_is_password, without a word of what it holds),
// when an XML 1.0 reader would refuse it or when it holds what kestrivan
// cannot honour:
//  - more than XML_DOCUMENT_MAX bytes;
//  - an encoding other than UTF-8: a UTF-16 or UTF-32 document (told to be
//    saved as UTF-8), an encoding declaration naming another, bytes that are
//    not UTF-8, characters XML does not allow (a NUL, control characters);
//    a UTF-8 byte-order mark is skipped;
//  - anything not well-formed: markup cut short or misspelt, end tags that
//    do not match, an attribute written twice, "--" inside a comment, "]]>"
//    in text, a reference to any entity but the five XML predefines;
//  - a document type declaration: entities are never declared, expanded or
//    fetched here, so one could only mislead;
//  - a processing instruction; the XML declaration only at the very start;
//  - text or CDATA outside the root element, a second root element, no root
//    element;
//  - an element that holds both elements and text (these documents are
//    data: an element holds elements or a value; blanks between elements
//    are layout, a CDATA section or a reference never is);
//  - elements nested deeper than XML_DOCUMENT_DEPTH_MAX, an element with
//    more than XML_DOCUMENT_ATTRIBUTES_MAX attributes.
//
// In an accepted document every element that holds no element holds its
// value as XML 1.0 defines it, as one text node: all its character data,
// text and CDATA sections joined, comments left out, references resolved,
// every line end read as one line feed (xml_text in config/xml.h reads
// it). Line numbers of elements (GetLineNum) count line ends the same way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <tinyxml2.h>

class Filebuf;

// The largest document read: a configuration is a few hundred kilobytes; an
// unbounded one would make the daemon hold any amount of memory and stall
// while it reads it.
constexpr uint64_t XML_DOCUMENT_MAX = 8u << 20;

// The deepest nesting of elements accepted (a configuration document needs
// four levels, a section-definition file seven).
constexpr int XML_DOCUMENT_DEPTH_MAX = 64;

// The most attributes of one element. An element of these documents takes
// one at most ("active", "n"); the XML library looks every attribute up
// among those before it, so a million on one element would take it hours.
constexpr size_t XML_DOCUMENT_ATTRIBUTES_MAX = 16;

// Reads `size` bytes as a document into `doc` (cleared first). true when it
// is accepted; otherwise false with *reason in words, beginning with "line
// L, column C: " when the fault has a place (then `doc` holds nothing of
// use).
bool xml_document_parse(const char* data, size_t size, tinyxml2::XMLDocument* doc,
                        std::string* reason);

// Reads the file at `path` whole into *bytes, when it has at most
// XML_DOCUMENT_MAX bytes. false with *reason ("cannot be read: <system
// error>", or what its size is beside the bound) otherwise; a larger file is
// not read beyond the bound.
bool xml_file_read(const std::string& path, std::string* bytes, std::string* reason);

// xml_file_read, then xml_document_parse.
bool xml_document_load(const std::string& path, tinyxml2::XMLDocument* doc, std::string* reason);

// Whether `text` can stand as a value in a document: UTF-8 of characters
// that XML allows. false with *why ("it holds ...") otherwise; such a text
// saved would make a file that no load takes.
bool xml_value_allowed(const std::string& text, std::string* why);

// A name read from a document (of an element, an attribute, ...) as a
// message shows it: at most 64 bytes, cut at a character, "..." after a
// cut, since a name may be as long as the document.
std::string xml_name_shown(const std::string& name);

// Whether an element of that name holds a password: "password" or
// "<something>-password". A fault inside one is told without its text.
bool xml_name_is_password(const std::string& name);

// Why a document larger than XML_DOCUMENT_MAX is refused, for messages
// ("larger than 8 MiB (8388608 bytes), the most ...").
std::string xml_document_too_large();

// Appends the document printed as XML to `out`, every value written so that
// xml_document_parse reads it back the same (a carriage return, which a
// reader takes for a line end, goes out as a character reference).
void xml_document_print(const tinyxml2::XMLDocument& doc, Filebuf* out);

// The printer behind xml_document_print: what goes through it (a document's
// Print, or the printer's own OpenElement, PushAttribute, PushText,
// CloseElement) is appended to `out` as xml_document_print writes it, or,
// without `out`, only counted, so that the size of a document not yet built
// is known without holding its text.
class XmlDocumentPrinter : public tinyxml2::XMLPrinter {
public:
    explicit XmlDocumentPrinter(Filebuf* out = nullptr) : out_(out) {}

    // The bytes printed so far.
    uint64_t printed() const { return printed_; }

protected:
    using tinyxml2::XMLPrinter::Write;
    void Write(const char* data, size_t size) override;
    void Putc(char ch) override;
    void Print(const char* format, ...) override;

private:
    Filebuf* out_;
    uint64_t printed_ = 0;
};
