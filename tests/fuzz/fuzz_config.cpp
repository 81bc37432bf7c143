// Fuzz target of the configuration reader: the input read as a
// configuration document, and the sections of the shipped definition file
// read from it and put in force (every section here only keeps its
// entries). Whatever the bytes:
//  - an accepted document has one root "kestrivan" without attributes, no
//    node the reader refuses (DOCTYPE, processing instruction, a declaration
//    but the first node) and no element holding both elements and text;
//  - printed and read again it is accepted, with the same elements and
//    values;
//  - the values a load put in force, saved and read again, are the same.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "config/configfile.h"
#include "config/section.h"
#include "config/written_size.h"
#include "config/xml.h"
#include "config/xml_document.h"
#include "core/daemon.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "fuzz_check.h"

namespace {

class KeptSection : public Section {
public:
    explicit KeptSection(const std::string& name) : Section(name, SECTION_RWLOCK) {}
    void update() override {}
};

// A section for every section of the shipped definition file, once.
void make_sections() {
    static bool made = false;
    if (made)
        return;
    made = true;
    sectionxml = new tinyxml2::XMLDocument();
    std::string reason;
    const std::string path = std::string(KESTRIVAN_SOURCE_DIR) + "/etc/sections.xml";
    if (!xml_document_load(path, sectionxml, &reason)) {
        fprintf(stderr, "%s: %s\n", path.c_str(), reason.c_str());
        abort();
    }
    // They live as long as the process (the registry's own map is gone
    // before a leak check at exit).
    static auto* sections = new std::vector<Section*>();
    for (const tinyxml2::XMLElement* section = sectionxml->RootElement()->FirstChildElement();
         section != nullptr; section = section->NextSiblingElement())
        sections->push_back(new KeptSection(section->Name()));
}

// Every element in document order, with its value when it holds no element.
std::vector<std::pair<std::string, std::string>> elements(const tinyxml2::XMLNode* node) {
    std::vector<std::pair<std::string, std::string>> all;
    for (const tinyxml2::XMLElement* child = node->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        bool leaf = child->FirstChildElement() == nullptr;
        all.emplace_back(child->Name(), leaf ? xml_text(child) : std::string());
        for (auto& inner : elements(child))
            all.push_back(std::move(inner));
    }
    return all;
}

void check_nodes(const tinyxml2::XMLNode* node) {
    bool has_element = false, has_text = false;
    for (const tinyxml2::XMLNode* child = node->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        FUZZ_CHECK(child->ToUnknown() == nullptr);
        FUZZ_CHECK(child->ToDeclaration() == nullptr ||
                   (node->ToDocument() != nullptr && child == node->FirstChild()));
        has_element = has_element || child->ToElement() != nullptr;
        has_text = has_text || child->ToText() != nullptr;
        check_nodes(child);
    }
    FUZZ_CHECK(!(has_element && has_text));
}

std::string printed(const tinyxml2::XMLDocument& doc) {
    Filebuf out;
    xml_document_print(doc, &out);
    return std::string(out.data != nullptr ? out.data : "", out.size);
}

// Every text of a section's fields, entries included.
std::vector<std::string> texts(const FieldVector& globals, const std::vector<ItemList>& items) {
    std::vector<std::string> all;
    for (const Field& field : globals)
        all.push_back(field.name + (field.active ? "+" : "-") + field.text);
    for (const ItemList& list : items)
        for (const Item& item : list)
            for (const Field& field : item.fields)
                all.push_back(field.name + (field.active ? "+" : "-") + field.text);
    return all;
}

std::vector<std::string> texts(const Section& section) {
    std::vector<ItemList> items;
    for (const Subsection& sub : section.subsections)
        items.push_back(sub.items);
    return texts(section.globals, items);
}

// The sections' values saved into a new document, printed, and read back:
// each section reads the values it holds.
void check_saved_values_read_back(const std::vector<SectionLoad>& committed) {
    tinyxml2::XMLDocument saved;
    saved.InsertEndChild(saved.NewDeclaration());
    saved.InsertEndChild(saved.NewElement("kestrivan"));
    for (const SectionLoad& load : committed)
        load.section->save(&saved);
    const std::string text = printed(saved);
    std::string reason;
    tinyxml2::XMLDocument* again = config_document_parse(text.data(), text.size(), &reason);
    FUZZ_CHECK(again != nullptr);
    for (const SectionLoad& load : committed) {
        SectionLoad reread = load.section->prepare_load(again, CONFIG_LOAD_REPLACE);
        FUZZ_CHECK(texts(reread.globals, reread.items) == texts(*load.section));
    }
    delete again;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    loglevel = 0; // only LOG_ADVICE lines, and none of those come from here
    daemonize = 1;
    make_sections();

    std::string reason;
    tinyxml2::XMLDocument* parsed =
        config_document_parse(reinterpret_cast<const char*>(data), size, &reason);
    if (parsed == nullptr) {
        FUZZ_CHECK(!reason.empty());
        // The library never reads an accepted scan otherwise.
        FUZZ_CHECK(reason.rfind("the XML library reads this document otherwise", 0) != 0);
        return 0;
    }
    const tinyxml2::XMLElement* root = parsed->RootElement();
    FUZZ_CHECK(std::string(root->Name()) == "kestrivan" && root->FirstAttribute() == nullptr);
    FUZZ_CHECK(root->NextSiblingElement() == nullptr);
    check_nodes(parsed);

    const std::string text = printed(*parsed);
    tinyxml2::XMLDocument again;
    FUZZ_CHECK(xml_document_parse(text.data(), text.size(), &again, &reason));
    FUZZ_CHECK(elements(&again) == elements(parsed));

    StringList errors;
    config_document_check(parsed, "fuzz input", &errors);
    std::vector<SectionLoad> staged;
    // As a load does: entries beyond the bound are not read into copies.
    if (config_document_weigh(parsed, CONFIG_LOAD_REPLACE, "fuzz input", &errors) != 0) {
        delete parsed;
        return 0;
    }
    // Known from the elements alone, before any entry is read.
    const uint64_t least = config_written_size_least(*parsed, nullptr);
    bool every_section_read = true;
    for (const auto& entry : Section::map) {
        try {
            staged.push_back(entry.second->prepare_load(parsed, CONFIG_LOAD_REPLACE));
        } catch (const ConfigError&) {
            // No element for the section, or a value it refuses.
            every_section_read = every_section_read &&
                parsed->RootElement()->FirstChildElement(entry.first.c_str()) == nullptr;
        }
    }
    // Counted before anything is in force, the written form is the size of
    // what a save then writes into this document; the least size is never
    // more, for a document whose every section could be read.
    const uint64_t counted = config_written_size(*parsed, staged);
    FUZZ_CHECK(!every_section_read || least <= counted);
    commit_loads(staged); // these sections refuse no rule
    for (const auto& entry : Section::map)
        entry.second->save(parsed);
    FUZZ_CHECK(printed(*parsed).size() == counted);
    check_saved_values_read_back(staged);
    delete parsed;
    return 0;
}
