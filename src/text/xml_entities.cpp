// XML references and internal entities resolved; see xml_entities.h.
#include "text/xml_entities.h"

#include <string.h>
#include <strings.h>

#include <unordered_map>
#include <vector>

#include "core/misc.h"
#include "text/char_reference_names.h"
#include "text/mime_sniff.h"

namespace {

// Any byte from 0x80 up counts, so each byte of a UTF-8 encoded non-ASCII name passes; the finer
// XML name ranges are not checked.
bool name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool name_char(unsigned char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The XML Char production: it leaves out NUL and the other C0 controls but tab, line feed and
// carriage return, the surrogates D800-DFFF, and FFFE and FFFF.
bool xml_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

const size_t NOT_FOUND = std::string_view::npos;

// The character reference whose '#' is at `at`: its end past the ';' and
// its character, or NOT_FOUND.
size_t char_reference(std::string_view text, size_t at, uint32_t* character) {
    // `at` is the '#', so `i` starts on 'x' or the first digit. Only a lowercase 'x' marks
    // hexadecimal, so "&#X41;" finds no digits and is NOT_FOUND.
    size_t i = at + 1;
    bool hexadecimal = i < text.size() && text[i] == 'x';
    if (hexadecimal)
        i++;
    size_t first = i;
    uint32_t number = 0;
    for (; i < text.size(); i++) {
        int digit = hexadecimal ? hex_digit_value(static_cast<unsigned char>(text[i]))
                                : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0)
            break;
        number = number * (hexadecimal ? 16 : 10) + static_cast<uint32_t>(digit);
        // Clamping keeps `number` small: 0x110000 * 16 + 15 still fits in 32 bits, and the next
        // digit clamps it again. "&#1114112;" ends at 0x110000, which xml_char rejects.
        if (number > 0x10FFFF)
            number = 0x110000; // past every character; no overflow
    }
    // A reference needs at least one digit, a ';' right after the digits, and an allowed
    // character. "&#38;" gives 38 ('&') and returns the index past its ';'.
    if (i == first || i >= text.size() || text[i] != ';' || !xml_char(number))
        return NOT_FOUND;
    *character = number;
    return i + 1;
}

// The name that begins at `at` and its ';': the end of the name, or
// NOT_FOUND.
size_t name_end(std::string_view text, size_t at) {
    // No ';' is checked here; the callers check it.
    if (at >= text.size() || !name_start(static_cast<unsigned char>(text[at])))
        return NOT_FOUND;
    size_t i = at + 1;
    while (i < text.size() && name_char(static_cast<unsigned char>(text[i])))
        i++;
    return i;
}

// An external entity keeps an empty replacement and expands to nothing.
struct entity_t {
    bool external;
    std::string replacement;
};

class Reader {
public:
    // The bound is the larger of the free allowance and five times the length. A 100 KB document
    // gives 512000, so the bound is 1000000; a 1 MiB document gives 5242880.
    Reader(std::string_view document, std::string& out, bool html_names)
        : document_(document), out_(out), html_names_(html_names) {
        uint64_t scaled = static_cast<uint64_t>(document.size()) * XML_EXPANSION_FACTOR;
        cost_bound_ = scaled > XML_EXPANSION_FREE ? scaled : XML_EXPANSION_FREE;
    }

    xml_resolved_t run() {
        out_.clear();
        content(document_, true);
        if (refused_) {
            out_.clear();
            // A refused run may have grown `out` large, so its memory is released, not only
            // emptied.
            out_.shrink_to_fit();
            return XML_REFUSED;
        }
        if (!resolved_) {
            // When nothing was resolved, `out` is left empty and the caller keeps the document as
            // it is.
            out_.clear();
            return XML_NOTHING_RESOLVED;
        }
        return XML_RESOLVED;
    }

private:
    // Appends `text` read as content: its references resolved. Comments,
    // CDATA sections and processing instructions go as they are; the
    // document's first DOCTYPE is read for its entities.
    void content(std::string_view text, bool document) {
        // `copied` is where the not yet appended text begins. Markup and '&'s that are not
        // references move only `at`, so the final append copies them unchanged.
        size_t copied = 0;
        size_t at = 0;
        // A refusal deep inside a nested expansion also stops every outer loop. The tail appended
        // afterwards is discarded by run().
        while (!refused_ && (at = text.find_first_of("&<", at)) != NOT_FOUND) {
            if (text[at] == '<') {
                at = past_markup(text, at, document);
                continue;
            }
            size_t end = reference(text, at);
            if (end == NOT_FOUND) {
                // A '&' that starts no reference stays in the text; the search goes on at the next
                // byte.
                at++;
                continue;
            }
            out_.append(text.data() + copied, at - copied);
            expand(text, at, end);
            // This is set even when the expansion appends nothing (an external or undeclared
            // name), because the reference text itself was removed.
            resolved_ = true;
            copied = at = end;
        }
        out_.append(text.data() + copied, text.size() - copied);
    }

    // Where the markup at `at` ('<') ends for the reader: past a comment,
    // CDATA section, processing instruction or the DOCTYPE, else just past
    // the '<'.
    size_t past_markup(std::string_view text, size_t at, bool document) {
        std::string_view rest = text.substr(at);
        // An unclosed comment, CDATA section or processing instruction runs to the end of the
        // text, so no reference after it is resolved.
        auto past = [&](std::string_view close, size_t from) {
            size_t found = text.find(close, from);
            return found == NOT_FOUND ? text.size() : found + close.size();
        };
        if (rest.substr(0, 4) == "<!--")
            return past("-->", at + 4);
        if (rest.substr(0, 9) == "<![CDATA[")
            return past("]]>", at + 9);
        if (rest.substr(0, 2) == "<?")
            return past("?>", at + 2);
        // The DOCTYPE is read only in the document itself, never in a replacement text, and only
        // its first, case-sensitive occurrence. So entities_ gets no new entry while an expansion
        // is open.
        if (document && !doctype_read_ && rest.substr(0, 9) == "<!DOCTYPE") {
            doctype_read_ = true;
            return doctype(text, at + 9);
        }
        return at + 1;
    }

    // From `at` (past "<!DOCTYPE"): reads the internal subset's entity
    // declarations; returns the end of the DOCTYPE.
    size_t doctype(std::string_view text, size_t at) {
        // The name and external identifier, up to '[' or '>'. A public
        // identifier of an XHTML or MathML DTD makes the document one whose
        // HTML character names a browser resolves.
        bool after_public = false;
        // skip_item passes quoted literals whole, so a '[' or '>' inside an identifier does not
        // end the DOCTYPE's header.
        while (at < text.size() && text[at] != '[' && text[at] != '>') {
            size_t next = skip_item(text, at);
            // A step of more than one byte is a quoted literal. The first literal after PUBLIC is
            // the public identifier; clearing the flag keeps the system identifier unchecked.
            if (next > at + 1 && after_public) {
                std::string_view identifier = text.substr(at + 1, next - at - 2);
                if (identifier.find("//DTD XHTML ") != NOT_FOUND ||
                    identifier.find("//DTD MathML ") != NOT_FOUND)
                    html_names_ = true;
                after_public = false;
            } else if (text.substr(at, 6) == "PUBLIC") {
                after_public = true;
            }
            at = next;
        }
        if (at < text.size() && text[at] == '[')
            at = internal_subset(text, at + 1);
        // The text after the subset's ']' is skipped to the next '>' byte by byte; literals are
        // not passed whole here.
        while (at < text.size() && text[at] != '>')
            at++;
        // The result is past the '>', or the end of the text when no '>' follows.
        return at < text.size() ? at + 1 : at;
    }

    // One character, or a quoted literal whole.
    static size_t skip_item(std::string_view text, size_t at) {
        char c = text[at];
        if (c != '"' && c != '\'')
            return at + 1;
        size_t close = text.find(c, at + 1);
        // An unclosed quote takes the rest of the text.
        return close == NOT_FOUND ? text.size() : close + 1;
    }

    // From `at` (past '['): every declaration up to ']'; returns past it.
    size_t internal_subset(std::string_view text, size_t at) {
        while (at < text.size()) {
            std::string_view rest = text.substr(at);
            if (text[at] == ']')
                return at + 1;
            if (rest.substr(0, 4) == "<!--") {
                size_t close = text.find("-->", at + 4);
                at = close == NOT_FOUND ? text.size() : close + 3;
            } else if (rest.substr(0, 2) == "<?") {
                size_t close = text.find("?>", at + 2);
                at = close == NOT_FOUND ? text.size() : close + 2;
            } else if (rest.substr(0, 8) == "<!ENTITY" && at + 8 < text.size() &&
                       blank(text[at + 8])) {
                at = entity_declaration(text, at + 8);
            } else if (text[at] == '<') {
                // Another declaration: to its '>', literals skipped whole.
                at++;
                while (at < text.size() && text[at] != '>')
                    at = skip_item(text, at);
                if (at < text.size())
                    at++;
            } else {
                // "%name;" references are passed one byte at a time and never expanded.
                at++; // blanks, parameter-entity references
            }
        }
        return at;
    }

    void skip_blanks(std::string_view text, size_t& at) {
        while (at < text.size() && blank(text[at]))
            at++;
    }

    // A quoted literal at `at`: its contents, and `at` past it. False when
    // there is none.
    bool literal(std::string_view text, size_t& at, std::string_view* value) {
        if (at >= text.size() || (text[at] != '"' && text[at] != '\''))
            return false;
        size_t close = text.find(text[at], at + 1);
        // On an unclosed quote, `at` is left where it was and the caller skips to '>'.
        if (close == NOT_FOUND)
            return false;
        *value = text.substr(at + 1, close - at - 1);
        at = close + 1;
        return true;
    }

    // From `at` (past "<!ENTITY"): one declaration; returns past its '>'.
    size_t entity_declaration(std::string_view text, size_t at) {
        size_t start = at;
        // This skips literals whole, so a '>' inside an entity value does not end the declaration.
        auto to_close = [&]() {
            while (at < text.size() && text[at] != '>')
                at = skip_item(text, at);
            return at < text.size() ? at + 1 : at;
        };
        skip_blanks(text, at);
        bool parameter = at < text.size() && text[at] == '%';
        if (parameter) {
            at++;
            skip_blanks(text, at);
        }
        size_t end = name_end(text, at);
        // A missing or invalid name leaves the declaration unrecorded.
        if (end == NOT_FOUND || at == start)
            return to_close();
        std::string_view name = text.substr(at, end - at);
        at = end;
        skip_blanks(text, at);
        entity_t entity{false, std::string()};
        std::string_view value;
        if (literal(text, at, &value)) {
            entity.replacement = literal_value(value);
        } else if (text.substr(at, 6) == "SYSTEM" || text.substr(at, 6) == "PUBLIC") {
            entity.external = true;
        } else {
            return to_close();
        }
        // Parameter entities are parsed only to find their end. emplace keeps an existing key, so
        // a later declaration of the same name is ignored.
        if (!parameter)
            entities_.emplace(name, std::move(entity)); // the first declaration stays
        return to_close();
    }

    // An entity's literal value with its character references resolved;
    // entity references stay, to be read when it is used.
    static std::string literal_value(std::string_view value) {
        std::string replacement;
        // Each "&#...;" is at least as long as its UTF-8 encoding (for example "&#65536;" is 8
        // bytes for 4), so the result never outgrows the reservation.
        replacement.reserve(value.size());
        size_t copied = 0;
        for (size_t at = value.find("&#"); at != NOT_FOUND; at = value.find("&#", at + 1)) {
            uint32_t character;
            // `at + 1` is the '#', as char_reference expects. A reference it rejects stays as
            // written, and the search resumes one byte on.
            size_t end = char_reference(value, at + 1, &character);
            if (end == NOT_FOUND)
                continue;
            replacement.append(value.data() + copied, at - copied);
            append_utf8(replacement, character);
            copied = end;
            // The loop's `at + 1` then resumes the search right after the ';'. For example,
            // "&#60;b&#62;" is stored as "<b>", and when it is used that text is read as content
            // again.
            at = end - 1;
        }
        replacement.append(value.data() + copied, value.size() - copied);
        return replacement;
    }

    // The end of the reference whose '&' is at `at`, or NOT_FOUND.
    size_t reference(std::string_view text, size_t at) {
        if (at + 1 < text.size() && text[at + 1] == '#') {
            uint32_t character;
            return char_reference(text, at + 1, &character);
        }
        size_t end = name_end(text, at + 1);
        // The name must be followed directly by ';'. "&bogus=1" is no reference.
        if (end == NOT_FOUND || end >= text.size() || text[end] != ';')
            return NOT_FOUND;
        return end + 1;
    }

    // Appends what the reference [at, end) stands for.
    void expand(std::string_view text, size_t at, size_t end) {
        if (text[at + 1] == '#') {
            uint32_t character = 0;
            // reference() has already accepted this number, so `character` is always set here.
            char_reference(text, at + 1, &character);
            append_utf8(out_, character);
            return;
        }
        std::string_view name = text.substr(at + 1, end - at - 2);
        static const struct {
            const char* name;
            char character;
        } predefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
        // The predefined names are checked before declared entities, so a declaration of "lt" or
        // "amp" never takes effect.
        for (const auto& entry : predefined)
            if (name == entry.name) {
                out_ += entry.character;
                return;
            }
        auto found = entities_.find(name);
        if (found != entities_.end()) {
            const entity_t& entity = found->second;
            if (entity.external)
                return;
            // `open_` is the stack of entities being expanded. Reaching one that is already on it
            // means unbounded recursion, so the document is refused.
            for (const entity_t* open : open_)
                if (open == &entity) {
                    refused_ = true; // a loop
                    return;
                }
            // Every expansion is charged, nested ones included. An entity of 10 bytes used 10
            // times inside another entity costs 10 * (10 + 20) = 300 on each use of the outer one.
            cost_ += entity.replacement.size() + XML_ENTITY_FIXED_COST;
            // With 40 entities already open, a 41st nested expansion is refused.
            if (open_.size() >= XML_ENTITY_DEPTH_MAX || cost_ > cost_bound_) {
                refused_ = true;
                return;
            }
            open_.push_back(&entity);
            // The replacement is read with `document` false: its markup passes unchanged and its
            // references resolve in turn.
            content(entity.replacement, false);
            open_.pop_back();
            return;
        }
        // Without HTML names, an undeclared name appends nothing: the reference is dropped.
        if (html_names_) {
            const char_reference_name_t* named = char_reference_named(name);
            if (named != nullptr) {
                append_utf8(out_, named->code_points[0]);
                // A second code point of 0 means the name stands for one character.
                if (named->code_points[1] != 0)
                    append_utf8(out_, named->code_points[1]);
            }
        }
    }

    std::string_view document_;
    std::string& out_;
    bool html_names_;
    // The keys are views into `document_`, which must outlive the Reader.
    std::unordered_map<std::string_view, entity_t> entities_;
    // These point at map values. The values stay put because unordered_map nodes do not move and
    // no entity is added during an expansion.
    std::vector<const entity_t*> open_;
    // The cost accumulates over the whole document, not per reference.
    uint64_t cost_ = 0;
    uint64_t cost_bound_ = 0;
    bool doctype_read_ = false;
    bool resolved_ = false;
    // Once set, the refusal is final: every loop stops and run() empties `out`.
    bool refused_ = false;
};

} // namespace

xml_resolved_t xml_references_resolve(std::string_view document, std::string& out,
                                      bool html_names) {
    // A document without '&' can hold no reference, so the Reader and its entity table are never
    // built.
    if (document.find('&') == NOT_FOUND) {
        out.clear();
        return XML_NOTHING_RESOLVED;
    }
    return Reader(document, out, html_names).run();
}

bool xml_document(const char* content_type) {
    std::string_view essence = mime_type_essence(content_type);
    // This is an exact-length, case-insensitive match, so "text/xml2" or "text/x" does not match
    // "text/xml".
    auto is = [&](const char* type) {
        return essence.size() == strlen(type) && strncasecmp(essence.data(), type, essence.size()) == 0;
    };
    if (is("text/xml") || is("application/xml") || is("text/xsl"))
        return true;
    size_t slash = essence.find('/');
    // The type before the '/' must be non-empty and the essence must end in "+xml".
    // "image/svg+xml" passes, and so does "image/+xml", whose whole subtype is the suffix.
    return slash != NOT_FOUND && slash > 0 && essence.size() >= slash + 1 + 4 &&
           strncasecmp(essence.data() + essence.size() - 4, "+xml", 4) == 0;
}
