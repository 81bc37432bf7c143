#include "config/written_size.h"

#include <map>
#include <set>
#include <string>

#include "config/section.h"
#include "config/xml_document.h"

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;

namespace {

// Walks the loaded document as its printer, writing into every section's
// element what Section::save would put there, in the calls the printer makes
// for the tree Section::save builds (Field::save: the element, its "active"
// attribute when the field is optional, one text node even when empty).
class WrittenForm : public XmlDocumentPrinter {
public:
    WrittenForm(const XMLElement* root, const std::vector<SectionLoad>& staged) : root_(root) {
        for (const SectionLoad& load : staged)
            staged_[load.section] = &load;
    }

    bool VisitEnter(const XMLElement& element, const XMLAttribute* attribute) override {
        if (element.Parent() != root_)
            return XmlDocumentPrinter::VisitEnter(element, attribute);
        // Section::save rewrites the first element of a section's name and
        // leaves the rest of the root as it stands.
        auto section = Section::map.find(element.Name());
        if (section == Section::map.end() || !written_.insert(section->first).second)
            return XmlDocumentPrinter::VisitEnter(element, attribute);
        XmlDocumentPrinter::VisitEnter(element, attribute);
        section_content(*section->second);
        return false; // what the element holds now is not what is written
    }

    bool VisitExit(const XMLElement& element) override {
        if (&element == root_)
            for (const auto& section : Section::map)
                if (written_.count(section.first) == 0) {
                    // Appended by Section::save, after everything else.
                    OpenElement(section.first.c_str(), false);
                    section_content(*section.second);
                    CloseElement(false);
                }
        return XmlDocumentPrinter::VisitExit(element);
    }

private:
    void fields(const FieldVector& vector) {
        for (const Field& field : vector) {
            OpenElement(field.name.c_str(), false);
            if (field.optional)
                PushAttribute("active", field.active ? "true" : "false");
            PushText(field.text.c_str(), false);
            CloseElement(false);
        }
    }

    void entries(const Subsection& subsection, const ItemList& items) {
        for (const Item& item : items) {
            OpenElement(subsection.name.c_str(), false);
            fields(item.fields);
            CloseElement(false);
        }
    }

    void section_content(const Section& section) {
        auto found = staged_.find(&section);
        const SectionLoad* load = found != staged_.end() ? found->second : nullptr;
        section.read_lock();
        fields(load != nullptr ? load->globals : section.globals);
        for (size_t k = 0; k < section.subsections.size(); ++k) {
            const Subsection& subsection = section.subsections[k];
            if (load == nullptr || load->mode == 0)
                entries(subsection, subsection.items);
            if (load != nullptr && k < load->items.size())
                entries(subsection, load->items[k]);
        }
        section.unlock();
    }

    const XMLElement* root_;
    std::map<const Section*, const SectionLoad*> staged_;
    std::set<std::string> written_;
};

} // namespace

uint64_t config_written_size(const tinyxml2::XMLDocument& parsed,
                             const std::vector<SectionLoad>& staged) {
    WrittenForm form(parsed.RootElement(), staged);
    parsed.Print(&form);
    return form.printed();
}

uint64_t config_written_size_least(const tinyxml2::XMLDocument& parsed,
                                   const std::function<bool(const std::string&)>& taken) {
    const XMLElement* root = parsed.RootElement();
    uint64_t least = 0;
    for (const auto& entry : Section::map) {
        if (taken && !taken(entry.first))
            continue;
        const XMLElement* own = root->FirstChildElement(entry.first.c_str());
        if (own == nullptr)
            continue;
        const Section& section = *entry.second;
        section.read_lock();
        // An empty entry of each subsection, printed where a save prints
        // entries: under the root and the section, after what comes first
        // (a stand-in, which closes the section's start tag).
        std::vector<uint64_t> empty;
        XmlDocumentPrinter counting;
        counting.OpenElement(root->Name(), false);
        counting.OpenElement(entry.first.c_str(), false);
        counting.OpenElement("first", false);
        counting.CloseElement(false);
        for (const Subsection& subsection : section.subsections) {
            const uint64_t before = counting.printed();
            counting.OpenElement(subsection.name.c_str(), false);
            for (const Field& field : subsection.fields) {
                counting.OpenElement(field.name.c_str(), false);
                if (field.optional)
                    counting.PushAttribute("active", "true");
                counting.PushText("", false);
                counting.CloseElement(false);
            }
            counting.CloseElement(false);
            empty.push_back(counting.printed() - before);
        }
        for (const XMLElement* child = own->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            for (size_t k = 0; k < section.subsections.size(); ++k)
                if (section.subsections[k].name == child->Name()) {
                    least += empty[k];
                    break;
                }
        section.unlock();
    }
    return least;
}
