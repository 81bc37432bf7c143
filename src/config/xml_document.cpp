#include "config/xml_document.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "config/xml.h"
#include "core/filebuf.h"
#include "core/misc.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// What the library's own parse or the checker's walk of its tree tells,
// should it ever disagree with the scan (a fault of this reader).
const char* const DISAGREEMENT = "the XML library reads this document otherwise: ";

// Names longer than this are cut in messages.
constexpr size_t SHOWN_NAME_MAX = 64;

struct Place {
    int line = 0; // 0: nowhere
    int column = 0;
};

// The first fault of a document, thrown inside the scan only.
struct Refusal {
    Place at;
    std::string what;
};

bool is_space(uint32_t c) {
    return c == 0x20 || c == 0x9 || c == 0xA || c == 0xD;
}

bool is_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_start(uint32_t c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(uint32_t c) {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The character encoded in UTF-8 at p: its length, or 0 when the bytes are
// no UTF-8 (cut short, an overlong form, a surrogate, beyond U+10FFFF).
size_t decode_utf8(const unsigned char* p, const unsigned char* end, uint32_t* c) {
    const unsigned char lead = *p;
    size_t n;
    if (lead < 0x80) {
        *c = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        *c = lead & 0x1F;
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        *c = lead & 0x0F;
        n = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        *c = lead & 0x07;
        n = 4;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        *c = (*c << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && *c < 0x800) || (n == 4 && (*c < 0x10000 || *c > 0x10FFFF)) ||
        (*c >= 0xD800 && *c <= 0xDFFF))
        return 0;
    return n;
}

std::string code_point(uint32_t c) {
    char code[16];
    snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    return code;
}

// A name for a message: at most SHOWN_NAME_MAX bytes, cut at a character.
std::string shown(const std::string& name) {
    if (name.size() <= SHOWN_NAME_MAX)
        return name;
    size_t cut = SHOWN_NAME_MAX;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut) + "...";
}

std::string where(const Place& at) {
    return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

// An element open in the scan.
struct Open {
    Open(std::string name_, const Place& at_, size_t index_)
        : name(std::move(name_)), at(at_), index(index_) {}

    std::string name;
    Place at;
    size_t index;      // in document order of start tags
    bool has_child = false;
    Place text;        // where its first text stands (line 0: none)
    std::string value; // its character data while it holds no element
    // What the library reads otherwise: a comment or a CDATA section inside
    // a value, or blanks alone (it drops blanks that come before markup).
    bool markup = false;
    bool written = false; // a character that is no blank, or a reference
};

// One pass over the bytes, which checks them and keeps what the library's
// tree needs: the bytes with line ends normalised and the byte-order mark
// removed, and the values of the elements holding no element that the
// library reads otherwise.
class Scan {
public:
    Scan(const char* data, size_t size)
        : p(reinterpret_cast<const unsigned char*>(data)),
          end(reinterpret_cast<const unsigned char*>(data) + size) {
        place.line = 1;
        place.column = 1;
    }

    void run();

    std::string text; // what the library parses
    // The values of the elements holding no element that the library reads
    // otherwise, by element index (document order of start tags).
    std::vector<std::pair<size_t, std::string>> values;
    size_t elements = 0;

private:
    // Inside a password the fault is told without what the password holds
    // (the bytes, an entity's or a tag's name): it goes to logs.
    [[noreturn]] void refuse(const Place& at, const std::string& what) {
        for (const Open& element : open)
            if (xml_name_is_password(element.name))
                throw Refusal{at, "a fault in the value of <" + shown(element.name) + "> (" +
                                      where(element.at) +
                                      "), which is not shown since it is a password: it must "
                                      "be UTF-8 text, with < written &lt; and & written &amp;"};
        throw Refusal{at, what};
    }

    bool at(const char* s) const {
        size_t n = strlen(s);
        return static_cast<size_t>(end - p) >= n && memcmp(p, s, n) == 0;
    }
    bool at_space() const {
        return p < end && is_space(*p);
    }

    uint32_t take();
    void take(const char* s) {
        for (size_t i = strlen(s); i > 0; --i)
            take();
    }
    bool skip_space() {
        bool any = at_space();
        while (at_space())
            take();
        return any;
    }
    [[noreturn]] void refuse_bytes(const Place& at);

    std::string name(const char* what);
    std::string quoted(const char* what);
    void equals(const std::string& attribute, const std::string& element);

    void encoding();
    bool pseudo_attribute(const char* name, bool blank, std::string* value, Place* value_at);
    void declaration();
    void comment();
    void cdata();
    void instruction();
    void start_tag();
    void end_tag();
    void reference(bool in_attribute);
    void character();

    void text_at(const Place& here);
    void add_value(uint32_t c) {
        if (!open.empty() && !open.back().has_child)
            append_utf8(open.back().value, c);
    }
    void add_markup() {
        if (!open.empty())
            open.back().markup = true;
    }

    const unsigned char* p;
    const unsigned char* end;
    Place place; // of the next character
    std::vector<Open> open;
    bool root_seen = false;
    std::string root_name;
    Place root_at;
};

// The bytes themselves are not shown: they may stand in a password, and
// the place finds them.
[[noreturn]] void Scan::refuse_bytes(const Place& here) {
    refuse(here, "bytes that are not UTF-8 (a character saved in another encoding, such as "
                 "Latin-1); the document must be saved as UTF-8");
}

// Takes one character: decodes it from UTF-8, checks that XML allows it,
// copies it to `text` (a carriage return, alone or before a line feed, as
// one line feed) and moves the place on.
uint32_t Scan::take() {
    const Place here = place;
    if (p >= end)
        refuse(here, "the document ends too early");
    uint32_t c = 0;
    const size_t n = decode_utf8(p, end, &c);
    if (n == 0)
        refuse_bytes(here);
    if (!is_char(c))
        refuse(here, "the character " + code_point(c) + " is not allowed in XML");
    if (c == '\r') {
        ++p;
        if (p < end && *p == '\n')
            ++p;
        c = '\n';
        text += '\n';
    } else {
        text.append(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    if (c == '\n') {
        ++place.line;
        place.column = 1;
    } else {
        ++place.column;
    }
    return c;
}

// A Name at the place; `what` names it for the message when there is none.
std::string Scan::name(const char* what) {
    const Place here = place;
    const unsigned char* first = p;
    if (p >= end)
        refuse(here, std::string("the document ends where ") + what + " must stand");
    if (!is_name_start(take()))
        refuse(here, std::string("expected ") + what);
    while (p < end) {
        const unsigned char* before = p;
        const Place was = place;
        uint32_t c = take();
        if (!is_name_char(c)) {
            // Put it back: the caller reads what follows the name.
            text.resize(text.size() - (c == '\n' ? 1 : static_cast<size_t>(p - before)));
            p = before;
            place = was;
            break;
        }
    }
    return std::string(reinterpret_cast<const char*>(first), p - first);
}

// A quoted value of the XML declaration.
std::string Scan::quoted(const char* what) {
    if (p >= end || (*p != '"' && *p != '\''))
        refuse(place, std::string("the ") + what + " must be written in quotes");
    const char quote = static_cast<char>(take());
    std::string value;
    while (p < end && *p != quote) {
        if (*p == '<' || *p == '&')
            refuse(place, std::string("a < or & in the ") + what);
        append_utf8(value, take());
    }
    if (p >= end)
        refuse(place, std::string("the ") + what + " is never closed by its quote");
    take();
    return value;
}

void Scan::equals(const std::string& attribute, const std::string& element) {
    skip_space();
    if (p >= end || *p != '=')
        refuse(place, "expected = after " + attribute + " in " + element);
    take();
    skip_space();
}

// The encoding of bytes that are UTF-16 or UTF-32 rather than UTF-8, or
// NULL: a byte-order mark, or the NUL bytes that these give the ASCII
// character a document starts with ('<', a blank).
const char* wide_encoding(const unsigned char* p, size_t n) {
    auto starts = [&](const char* bytes, size_t length) {
        return n >= length && memcmp(p, bytes, length) == 0;
    };
    if (starts("\0\0\xFE\xFF", 4) || starts("\xFF\xFE\0\0", 4) ||
        (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] != 0 && p[3] < 0x80) ||
        (n >= 4 && p[0] != 0 && p[0] < 0x80 && p[1] == 0 && p[2] == 0 && p[3] == 0))
        return "UTF-32";
    if (starts("\xFE\xFF", 2) || starts("\xFF\xFE", 2) ||
        (n >= 2 && (p[0] == 0) != (p[1] == 0) && (p[0] | p[1]) < 0x80))
        return "UTF-16";
    return nullptr;
}

// Anything but UTF-8 is refused before its bytes are read as characters; a
// UTF-8 byte-order mark is skipped (a UTF-16 text behind one was converted
// badly, and is told as UTF-16 all the same).
void Scan::encoding() {
    const Place first = place;
    bool marked = static_cast<size_t>(end - p) >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0;
    if (const char* wide = wide_encoding(p + (marked ? 3 : 0),
                                         static_cast<size_t>(end - p) - (marked ? 3 : 0)))
        refuse(first, std::string("the document is encoded in ") + wide +
                          "; kestrivan reads UTF-8 only: save it as UTF-8");
    if (marked)
        p += 3; // the byte-order mark of UTF-8; not a character of the document
}

// A pseudo-attribute of the XML declaration, when it stands at the place
// (after a blank, `blank`): its value and where the value stands.
bool Scan::pseudo_attribute(const char* name, bool blank, std::string* value, Place* value_at) {
    if (!at(name))
        return false;
    if (!blank)
        refuse(place, std::string("expected a blank before ") + name);
    take(name);
    equals(name, "the XML declaration");
    *value_at = place;
    *value = quoted(name);
    return true;
}

// The XML declaration at the very start: version 1.x, the encoding (if
// named) UTF-8, standalone yes or no.
void Scan::declaration() {
    take("<?xml");
    std::string value;
    Place value_at;
    if (!pseudo_attribute("version", skip_space(), &value, &value_at))
        refuse(place, "the XML declaration must name the version first (version=\"1.0\")");
    bool one = value.size() > 2 && value.compare(0, 2, "1.") == 0 &&
               value.find_first_not_of("0123456789", 2) == std::string::npos;
    if (!one)
        refuse(value_at, "the document declares XML version " + shown(value) +
                             "; it must be XML 1.0 (version=\"1.0\")");
    bool blank = skip_space();
    if (pseudo_attribute("encoding", blank, &value, &value_at)) {
        if (strcasecmp(value.c_str(), "UTF-8") != 0)
            refuse(value_at, "the document declares the encoding " + shown(value) +
                                 "; kestrivan reads UTF-8 only: save it as UTF-8 and declare "
                                 "encoding=\"UTF-8\" (or no encoding)");
        blank = skip_space();
    }
    if (pseudo_attribute("standalone", blank, &value, &value_at)) {
        if (value != "yes" && value != "no")
            refuse(value_at, "standalone must be yes or no");
        skip_space();
    }
    if (!at("?>"))
        refuse(place, "expected ?> to end the XML declaration");
    take("?>");
}

void Scan::comment() {
    const Place here = place;
    take("<!--");
    add_markup();
    for (;;) {
        if (p >= end)
            refuse(here, "a comment (<!--) is never closed (-->)");
        if (at("--")) {
            if (!at("-->"))
                refuse(place, "two hyphens (--) inside a comment; a comment may hold them only "
                              "in its closing -->");
            take("-->");
            return;
        }
        take();
    }
}

void Scan::cdata() {
    const Place here = place;
    if (open.empty())
        refuse(here, std::string("a CDATA section ") +
                         (root_seen ? "after" : "before") + " the root element");
    // A CDATA section is text, even one of blanks only: it stands for
    // characters of a value, never for layout between elements.
    text_at(here);
    open.back().written = true;
    take("<![CDATA[");
    add_markup();
    for (;;) {
        if (p >= end)
            refuse(here, "a CDATA section (<![CDATA[) is never closed (]]>)");
        if (at("]]>")) {
            take("]]>");
            return;
        }
        add_value(take());
    }
}

void Scan::instruction() {
    const Place here = place;
    take("<?");
    std::string target = name("the target of a processing instruction after <?");
    if (strcasecmp(target.c_str(), "xml") == 0)
        refuse(here, "an XML declaration (<?xml ...?>) may stand only at the very start of "
                     "the document");
    std::string inside = open.empty() ? std::string() : " inside the element <" + shown(open.back().name) + ">";
    refuse(here, "a processing instruction <?" + shown(target) + " ...?>" + inside +
                     "; kestrivan follows no processing instructions: remove it");
}

void Scan::start_tag() {
    const Place here = place;
    take();
    std::string element = name("an element name after <");
    const std::string tag = "<" + shown(element) + ">";
    if (open.empty()) {
        if (root_seen)
            refuse(here, "a second root element " + tag + "; a document has one root element, "
                         "here <" + shown(root_name) + "> (" + where(root_at) + ")");
        root_seen = true;
        root_name = element;
        root_at = here;
    } else {
        Open& parent = open.back();
        if (parent.text.line != 0)
            refuse(here, "the element " + tag + " stands beside the text of <" +
                             shown(parent.name) + "> (" + where(parent.text) +
                             "); an element holds either elements or text, not both");
        parent.has_child = true;
        std::string().swap(parent.value);
    }
    std::set<std::string> attributes;
    bool empty = false;
    for (;;) {
        bool blank = skip_space();
        if (at("/>")) {
            take("/>");
            empty = true;
            break;
        }
        if (at(">")) {
            take();
            break;
        }
        if (p >= end)
            refuse(here, "the start tag " + tag + " is never closed (>)");
        if (!blank)
            refuse(place, "expected a blank, > or /> in the start tag " + tag);
        const Place attribute_at = place;
        if (attributes.size() == XML_DOCUMENT_ATTRIBUTES_MAX)
            refuse(attribute_at, "the start tag " + tag + " has more than " +
                                     std::to_string(XML_DOCUMENT_ATTRIBUTES_MAX) +
                                     " attributes");
        std::string attribute = name("an attribute name");
        equals(shown(attribute), "the start tag " + tag);
        if (p >= end || (*p != '"' && *p != '\''))
            refuse(place, "the value of the attribute " + shown(attribute) + " of " + tag +
                              " must be written in quotes");
        const unsigned char quote = *p;
        const Place value_at = place;
        take();
        for (;;) {
            if (p >= end)
                refuse(value_at, "the value of the attribute " + shown(attribute) + " of " + tag +
                                     " is never closed by its quote");
            if (*p == quote) {
                take();
                break;
            }
            if (*p == '<')
                refuse(place, "a < in the value of the attribute " + shown(attribute) + " of " +
                                  tag + " (write &lt;)");
            if (*p == '&')
                reference(true);
            else
                take();
        }
        if (!attributes.insert(attribute).second)
            refuse(attribute_at, "the attribute " + shown(attribute) + " is written twice in " +
                                     tag);
    }
    const size_t index = elements++;
    if (empty)
        return;
    if (open.size() >= static_cast<size_t>(XML_DOCUMENT_DEPTH_MAX))
        refuse(here, "elements are nested more than " + std::to_string(XML_DOCUMENT_DEPTH_MAX) +
                         " deep");
    open.emplace_back(element, here, index);
}

void Scan::end_tag() {
    const Place here = place;
    take("</");
    std::string element = name("an element name after </");
    skip_space();
    if (p >= end || *p != '>')
        refuse(place, "expected > to close the end tag </" + shown(element) + ">");
    take();
    if (open.empty())
        refuse(here, "the end tag </" + shown(element) + "> has no start tag");
    Open& last = open.back();
    if (last.name != element)
        refuse(here, "the end tag </" + shown(element) + "> stands where <" + shown(last.name) +
                         "> (" + where(last.at) + ") must be closed first");
    if (!last.has_child && (last.markup || (!last.written && !last.value.empty())))
        values.emplace_back(last.index, std::move(last.value));
    open.pop_back();
}

// A character or entity reference at '&'; its character joins the value of
// the element it stands in (not when it stands in an attribute value).
void Scan::reference(bool in_attribute) {
    const Place here = place;
    if (open.empty() && !in_attribute)
        refuse(here, std::string("text ") + (root_seen ? "after" : "before") +
                         " the root element");
    take();
    uint32_t c = 0;
    if (at("#")) {
        take();
        const bool hex = at("x");
        if (hex)
            take();
        size_t digits = 0;
        while (p < end) {
            int digit = -1;
            if (*p >= '0' && *p <= '9')
                digit = *p - '0';
            else if (hex && *p >= 'a' && *p <= 'f')
                digit = *p - 'a' + 10;
            else if (hex && *p >= 'A' && *p <= 'F')
                digit = *p - 'A' + 10;
            if (digit < 0)
                break;
            take();
            ++digits;
            c = c > 0x10FFFF ? c : c * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        }
        if (digits == 0)
            refuse(place, std::string("expected ") + (hex ? "hexadecimal" : "decimal") +
                              " digits in a character reference");
        if (p >= end || *p != ';')
            refuse(place, "a character reference must end with ;");
        take();
        if (!is_char(c))
            refuse(here, "the character reference names a character that XML does not allow");
    } else {
        std::string entity = name("a name or # after & (write &amp; for the character &)");
        if (p >= end || *p != ';')
            refuse(place, "the reference &" + shown(entity) + " must end with ;");
        take();
        if (entity == "lt")
            c = '<';
        else if (entity == "gt")
            c = '>';
        else if (entity == "amp")
            c = '&';
        else if (entity == "quot")
            c = '"';
        else if (entity == "apos")
            c = '\'';
        else
            refuse(here, "a reference to the entity &" + shown(entity) +
                             "; which is not declared: kestrivan declares no entities (write "
                             "the character itself, or a character reference such as &#38;)");
    }
    if (in_attribute)
        return;
    text_at(here);
    add_value(c);
    open.back().written = true;
}

// A character of content or of the space around the root element.
void Scan::character() {
    const Place here = place;
    uint32_t c = take();
    if (c == ']' && at("]>"))
        refuse(here, "]]> in text; it may only close a CDATA section (write ]]&gt;)");
    if (open.empty()) {
        if (!is_space(c))
            refuse(here, std::string("text ") + (root_seen ? "after" : "before") +
                             " the root element");
        return;
    }
    if (!is_space(c)) {
        text_at(here);
        open.back().written = true;
    }
    add_value(c);
}

// Text at `here` in the innermost open element, which must hold no element.
void Scan::text_at(const Place& here) {
    Open& element = open.back();
    if (element.has_child)
        refuse(here, "text stands beside the elements of <" + shown(element.name) + "> (" +
                         where(element.at) +
                         "); an element holds either elements or text, not both");
    if (element.text.line == 0)
        element.text = here;
}

void Scan::run() {
    text.reserve(static_cast<size_t>(end - p));
    encoding();
    if (p == end)
        refuse(place, "the document is empty");
    if (at("<?xml") && (static_cast<size_t>(end - p) > 5 && (is_space(p[5]) || p[5] == '?')))
        declaration();
    while (p < end) {
        if (*p == '<') {
            if (at("<!--"))
                comment();
            else if (at("<![CDATA["))
                cdata();
            else if (at("<!DOCTYPE"))
                refuse(place, "a document type declaration (<!DOCTYPE ...>); kestrivan reads "
                              "no DTD and never expands entities: remove it");
            else if (at("<!"))
                refuse(place, "markup <! that opens neither a comment (<!--) nor a CDATA "
                              "section (<![CDATA[)");
            else if (at("<?"))
                instruction();
            else if (at("</"))
                end_tag();
            else
                start_tag();
        } else if (*p == '&') {
            reference(false);
        } else {
            character();
        }
    }
    if (!open.empty())
        refuse(place, "the document ends inside the element <" + shown(open.back().name) +
                          "> (" + where(open.back().at) +
                          "): it is cut short, or an end tag is missing");
    if (!root_seen)
        refuse(place, "the document has no root element");
}

// Gives the elements holding no element whose value the library reads
// otherwise the value the scan read, as one text node: the library drops
// blanks that stand before markup (a value of blanks only), and keeps
// comments and CDATA sections as nodes of their own, which a printer would
// indent, and a reader then take the indentation for part of the value.
// false when the two trees differ.
bool give_values(XMLDocument* doc, const Scan& scan, std::string* reason) {
    size_t index = 0;
    size_t next = 0; // in scan.values
    std::vector<XMLElement*> stack;
    for (XMLElement* root = doc->LastChildElement(); root != nullptr;
         root = root->PreviousSiblingElement())
        stack.push_back(root);
    // Depth first in document order: the children of an element are pushed
    // last one first.
    while (!stack.empty()) {
        XMLElement* element = stack.back();
        stack.pop_back();
        const size_t number = index++;
        if (next < scan.values.size() && scan.values[next].first == number) {
            if (element->FirstChildElement() != nullptr) {
                *reason = std::string(DISAGREEMENT) + "an element holds elements";
                return false;
            }
            element->DeleteChildren();
            if (!scan.values[next].second.empty())
                element->InsertNewText(scan.values[next].second.c_str());
            ++next;
            continue;
        }
        for (XMLElement* child = element->LastChildElement(); child != nullptr;
             child = child->PreviousSiblingElement())
            stack.push_back(child);
    }
    if (index != scan.elements || next != scan.values.size()) {
        *reason = std::string(DISAGREEMENT) + "its elements differ";
        return false;
    }
    return true;
}

} // namespace

std::string xml_name_shown(const std::string& name) {
    return shown(name);
}

bool xml_name_is_password(const std::string& name) {
    static const std::string suffix = "-password";
    return name == "password" ||
           (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

bool xml_document_parse(const char* data, size_t size, XMLDocument* doc, std::string* reason) {
    doc->Clear();
    if (size > XML_DOCUMENT_MAX) {
        *reason = "the document is " + xml_document_too_large();
        return false;
    }
    Scan scan(data, size);
    try {
        scan.run();
    } catch (const Refusal& refusal) {
        *reason = where(refusal.at) + ": " + refusal.what;
        return false;
    }
    if (doc->Parse(scan.text.data(), scan.text.size()) != tinyxml2::XML_SUCCESS) {
        const char* said = doc->ErrorStr();
        *reason = std::string(DISAGREEMENT) + (said != nullptr ? said : "");
        doc->Clear();
        return false;
    }
    if (!give_values(doc, scan, reason)) {
        doc->Clear();
        return false;
    }
    return true;
}

bool xml_value_allowed(const std::string& text, std::string* why) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        uint32_t c = 0;
        const size_t n = decode_utf8(p, end, &c);
        if (n == 0) {
            *why = "it holds bytes that are not UTF-8";
            return false;
        }
        if (!is_char(c)) {
            *why = "it holds the character " + code_point(c) + ", which XML does not allow";
            return false;
        }
        p += n;
    }
    return true;
}

std::string xml_document_too_large() {
    return "larger than 8 MiB (" + std::to_string(XML_DOCUMENT_MAX) +
           " bytes), the most a configuration document may have";
}

bool xml_file_read(const std::string& path, std::string* bytes, std::string* reason) {
    bytes->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        *reason = std::string("cannot be read: ") + strerror(errno);
        return false;
    }
    // Sized by the file as it stands (one byte more tells one that grew);
    // what is not a regular file is read in steps. At most one byte more
    // than the bound is read.
    struct stat status;
    size_t expected = 64 << 10;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        if (static_cast<uint64_t>(status.st_size) > XML_DOCUMENT_MAX) {
            close(fd);
            *reason = "is " + xml_document_too_large();
            return false;
        }
        expected = static_cast<size_t>(status.st_size) + 1;
    }
    std::string data(std::min<size_t>(expected, XML_DOCUMENT_MAX + 1), '\0');
    size_t filled = 0;
    for (;;) {
        if (filled == data.size()) {
            if (data.size() > XML_DOCUMENT_MAX)
                break;
            data.resize(std::min<size_t>(data.size() * 2, XML_DOCUMENT_MAX + 1));
        }
        ssize_t got = read(fd, &data[filled], data.size() - filled);
        if (got == -1 && errno == EINTR)
            continue;
        if (got == -1) {
            *reason = std::string("cannot be read: ") + strerror(errno);
            close(fd);
            return false;
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    close(fd);
    if (filled > XML_DOCUMENT_MAX) {
        *reason = "is " + xml_document_too_large();
        return false;
    }
    data.resize(filled);
    *bytes = std::move(data);
    return true;
}

bool xml_document_load(const std::string& path, XMLDocument* doc, std::string* reason) {
    std::string bytes;
    if (!xml_file_read(path, &bytes, reason))
        return false;
    return xml_document_parse(bytes.data(), bytes.size(), doc, reason);
}

void XmlDocumentPrinter::Write(const char* data, size_t size) {
    // Only values hold carriage returns (the document's own line ends were
    // read as line feeds).
    size_t from = 0;
    for (size_t i = 0; i < size; ++i)
        if (data[i] == '\r') {
            if (out_ != nullptr) {
                if (i > from)
                    out_->Add(data + from, static_cast<unsigned>(i - from));
                out_->Add("&#13;", 5);
            }
            printed_ += i - from + 5;
            from = i + 1;
        }
    if (out_ != nullptr && size > from)
        out_->Add(data + from, static_cast<unsigned>(size - from));
    printed_ += size - from;
}

void XmlDocumentPrinter::Putc(char ch) {
    Write(&ch, 1);
}

void XmlDocumentPrinter::Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length > 0) {
        std::string text(static_cast<size_t>(length) + 1, '\0');
        vsnprintf(&text[0], text.size(), format, again);
        Write(text.data(), static_cast<size_t>(length));
    }
    va_end(again);
}

void xml_document_print(const XMLDocument& doc, Filebuf* out) {
    XmlDocumentPrinter printer(out);
    doc.Print(&printer);
}
