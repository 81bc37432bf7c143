/*
 * Reads values from a tinyxml2 configuration document: the text of an element, a section found
 * under the root, and an XmlElement cursor over one section's entries. The cursor starts at the
 * first entry with the subsection's name. full() says whether it still points at one, next() moves
 * to the next sibling with that name, and the field readers look up children of the current entry.
 */
#include "config/xml.h"

#include <string.h>
#include <strings.h>

#include "core/mem.h"

using tinyxml2::XMLElement;

// Joins only the direct text children and skips nested elements, so "<a>x<b/>y</a>" gives "xy"; a
// null element gives "".
std::string xml_text(const XMLElement* element) {
    std::string text;
    if (element == nullptr)
        return text;
    for (const tinyxml2::XMLNode* child = element->FirstChild(); child != nullptr;
         child = child->NextSibling())
        if (const tinyxml2::XMLText* part = child->ToText())
            text += part->Value();
    return text;
}

// Tells "<a/>" (false) apart from an element whose text is blank, which xml_text cannot.
bool xml_has_text(const XMLElement* element) {
    if (element == nullptr)
        return false;
    for (const tinyxml2::XMLNode* child = element->FirstChild(); child != nullptr;
         child = child->NextSibling())
        if (child->ToText() != nullptr)
            return true;
    return false;
}

XMLElement* section_select(tinyxml2::XMLDocument* doc, const char* name) {
    if (doc == nullptr)
        fatal_error("src/xml", 15, "section_select", 0);
    XMLElement* root = doc->RootElement();
    // A missing or differently named root is fatal; only a missing section throws ConfigError.
    if (root == nullptr || strcmp(root->Name(), "kestrivan") != 0)
        fatal_error("src/xml", 18, "section_select", 0);
    XMLElement* element = root->FirstChildElement(name);
    if (element == nullptr)
        throw ConfigError();
    return element;
}

XmlElement::XmlElement(tinyxml2::XMLDocument* doc, const std::string& section_)
    : node(section_select(doc, section_.c_str())), section(section_) {}

// When the section has no such entry, node starts null and full() returns 0.
XmlElement::XmlElement(tinyxml2::XMLDocument* doc, const std::string& section_,
                       const std::string& subsection)
    : node(section_select(doc, section_.c_str())->FirstChildElement(subsection.c_str())),
      section(section_), element(subsection) {}

int XmlElement::full() const {
    return node != nullptr;
}

// Once node is null it stays null, so further calls keep returning 0.
int XmlElement::next() {
    if (node != nullptr)
        node = node->NextSiblingElement(element.c_str());
    return node != nullptr;
}

const XMLElement* XmlElement::child(const std::string& name) const {
    return node != nullptr ? node->FirstChildElement(name.c_str()) : nullptr;
}

std::string XmlElement::string_read(const std::string& name) const {
    return xml_text(child(name));
}

// A field without "active" counts as active; any value other than true or false (any case) throws,
// as does a missing field.
int XmlElement::check_active(const std::string& name) const {
    const XMLElement* field = child(name);
    if (field == nullptr)
        throw ConfigError();
    const char* state = field->Attribute("active");
    if (state == nullptr || strcasecmp(state, "true") == 0)
        return 1;
    if (strcasecmp(state, "false") == 0)
        return 0;
    throw ConfigError();
}

std::string XmlElement::section_get() const {
    return section;
}

std::string XmlElement::element_get() const {
    return element;
}

std::string XmlElement::place(const XMLElement* at) const {
    const XMLElement* where = at != nullptr ? at : node;
    std::string text = " (";
    if (!origin.empty())
        text += "in " + origin + ", ";
    return text + "line " + std::to_string(where != nullptr ? where->GetLineNum() : 0) + ")";
}
