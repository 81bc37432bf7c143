/*
 * Implements the section model: a Section reads its definition (comment, desc, choice lists,
 * global fields, templates and subsections) from `sectionxml` when it is built, and gives
 * subclasses checks for binding fields by position and type. Loading goes in steps. prepare_load
 * reads a document into a SectionLoad copy without touching the section. commit_load swaps that
 * copy in under the write lock and runs update(), swapping back if update() throws ConfigError.
 * commit_loads applies several staged loads in order and reverts the earlier ones when a later one
 * is refused. The remaining methods pick the lock by `lockmode`, find entries by id, write values
 * back to a document and report counts.
 */
#include "config/section.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <iterator>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/regexp.h"

using tinyxml2::XMLElement;

// Read by read_definition; while it is null, every Section constructor stops with a definition
// fault.
tinyxml2::XMLDocument* sectionxml = nullptr;

// Filled by the Section constructor through operator[]. A second section with the same name
// overwrites the first one's entry.
std::map<std::string, Section*> Section::map;

// The id the next Item will take; it starts at 0, so the first entry built gets id 0.
int Item::count = 0;

// ---- Item, ItemList, Subsection -------------------------------------------

namespace {

// __atomic_fetch_add returns the value before the increment, so callers get 0, 1, 2, … with no id
// handed out twice.
int next_item_id() {
    // Entries are built under different section locks at the same time.
    return __atomic_fetch_add(&Item::count, 1, __ATOMIC_SEQ_CST);
}

} // namespace

// The id is taken before the fields load, so an entry whose load throws ConfigError has still used
// up an id. The fields start as a copy of the subsection's template. With a null cursor the
// template defaults stay as they are.
Item::Item(const Subsection& owner, const XmlElement* cursor)
    : id(next_item_id()), section(owner.section), subsection(owner.name), fields(owner.fields) {
    if (cursor == nullptr)
        return;
    for (Field& field : fields)
        field.load(*cursor);
}

// Because the copy constructor is user-declared, Item has no implicit move constructor, so
// `push_back(Item(...))` copies too. A temporary with id 7 is stored as id 8. Assignment is
// defaulted and does copy the id.
Item::Item(const Item& other)
    : id(next_item_id()), section(other.section), subsection(other.subsection),
      fields(other.fields) {}

int Item::id_get() const {
    return id;
}

// fields.at throws std::out_of_range for a position past the last field, rather than reading
// beyond the vector.
void Item::pattern_check(size_t position) const {
    const Field& field = fields.at(position);
    if (field.text.empty())
        return;
    std::string reason;
    if (!reg_check(field.text.c_str(), REGEXP_ICASE, &reason))
        pattern_refuse(field, reason);
}

// Works like pattern_check, but the caller chooses the option bits passed to reg_sub_check.
void Item::substitution_check(size_t position, int options) const {
    const Field& field = fields.at(position);
    if (field.text.empty())
        return;
    std::string reason;
    if (!reg_sub_check(field.text.c_str(), options, &reason))
        pattern_refuse(field, reason);
}

void Item::pattern_refuse(const Field& field, const std::string& reason) const {
    // snprintf cuts the message at 8191 characters, so a very long value still gives a message
    // that is terminated.
    char line[8192];
    snprintf(line, sizeof line,
             "section %s, element %s: %s must be a regular expression, but it is given value %s (%s)",
             section.c_str(), subsection.c_str(), field.name.c_str(), field.text.c_str(),
             reason.c_str());
    throw ConfigError(line);
}

Item* ItemList::find(const std::string& key) {
    // Goes through entries in list order and, inside each entry, through fields in order; the
    // first match found is returned.
    for (Item& item : *this)
        for (const Field& field : item.fields)
            if (field.type == 9 && field.text == key)
                return &item;
    return nullptr;
}

// The template is copied, so later changes to `fields_` do not reach the subsection. The entry
// list starts empty.
Subsection::Subsection(bool enabled_, std::string section_, std::string name_,
                       std::string comment_, std::string desc_, const FieldVector& fields_)
    : enabled(enabled_), section(std::move(section_)), name(std::move(name_)),
      comment(std::move(comment_)), desc(std::move(desc_)), fields(fields_) {}

// ---- Construction: reading the definition -----------------------------------

namespace {

// A fault of the definition at section level: the message names the
// section and what is wrong; then the fatal-error sequence.
[[noreturn]] void section_fault(const std::string& section, const std::string& what, int line) {
    // Logs first, because fatal_error receives only the location (`line` goes in as its line
    // argument) and not the reason.
    putlog(LOG_ERROR, "section-definition file, section %s: %s", section.c_str(), what.c_str());
    fatal_error("src/section", line, "Section", 0);
}

// The text of a required child element of `parent`.
std::string required_text(const std::string& section, const XMLElement* parent, const char* child,
                          const std::string& where, int line_missing, int line_no_text) {
    // A missing element and an element without text are reported with different line arguments, so
    // the two cases can be told apart.
    const XMLElement* found = parent->FirstChildElement(child);
    if (found == nullptr)
        section_fault(section, where + "element " + child + " is missing", line_missing);
    if (!xml_has_text(found))
        section_fault(section, where + "element " + child + " has no text", line_no_text);
    return xml_text(found);
}

// An optional flag: true when its text is "true" in any case; `absent`
// without the element; when present it must have text.
bool optional_flag(const std::string& section, const XMLElement* parent, const char* child,
                   bool absent, const std::string& where, int line_no_text) {
    const XMLElement* found = parent->FirstChildElement(child);
    if (found == nullptr)
        return absent;
    if (!xml_has_text(found))
        section_fault(section, where + "element " + child + " has no text", line_no_text);
    // The comparison ignores case, so "TRUE" and "True" give true; any other text, such as "yes"
    // or "1", gives false.
    return strcasecmp(xml_text(found).c_str(), "true") == 0;
}

} // namespace

Section::Section(std::string name_, int lockmode_) : lockmode(lockmode_), name(std::move(name_)) {
    // Registration happens before the definition is read, so a section whose definition is faulty
    // is already in the map when start-up stops.
    map[name] = this;
    // The mutex is only initialised in SECTION_MUTEX mode; the destructor destroys it only in that
    // same mode.
    if (lockmode == SECTION_MUTEX) {
        // Held for a lookup or a few fields at a time by every request of the
        // section (the cache's several times each): a waiter spins briefly
        // before it sleeps, so that a busy section costs no futex calls.
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
    read_definition();
}

void Section::read_definition() {
    const XMLElement* all =
        sectionxml != nullptr ? sectionxml->FirstChildElement("section") : nullptr;
    // A null `sectionxml` and a document with no <section> element both end up in this same fault.
    if (all == nullptr)
        section_fault(name, "the document has no element section", 986);
    const XMLElement* own = all->FirstChildElement(name.c_str());
    if (own == nullptr)
        section_fault(name, "the file has no element for this section", 987);

    // Choice lists are read before the globals and before the templates, because globals.parse and
    // the FieldVector constructor both receive `lists`.
    comment = required_text(name, own, "comment", "", 990, 991);
    desc = required_text(name, own, "desc", "", 994, 995);

    FieldVector::ChoiceLists lists;
    if (const XMLElement* select = own->FirstChildElement("select")) {
        // Each child of <select> is one list, keyed by its element name, and each child of a list
        // is one choice.
        for (const XMLElement* list = select->FirstChildElement(); list != nullptr;
             list = list->NextSiblingElement()) {
            StringSelectVector choices;
            for (const XMLElement* choice = list->FirstChildElement(); choice != nullptr;
                 choice = choice->NextSiblingElement()) {
                std::string where =
                    std::string("choice list ") + list->Name() + ", choice " + choice->Name() + ": ";
                // In tinyxml2, an element's Value() is its name, so a choice without <comment>
                // uses its element name as its label.
                std::string label = choice->Value();
                // If <comment> is present but empty, that is still a fault: required_text checks
                // the text once it finds the element.
                if (choice->FirstChildElement("comment") != nullptr)
                    label = required_text(name, choice, "comment", where, 1018, 1018);
                // If <value> is absent, the choice starts unselected.
                bool selected = optional_flag(name, choice, "value", false, where, 1027);
                std::string tip = xml_text(choice->FirstChildElement("desc"));
                choices.emplace_back(choice->Name(), label, tip, selected);
            }
            lists[list->Name()] = choices; // a later list of that name replaces it
        }
    }

    const XMLElement* global = own->FirstChildElement("global");
    if (global == nullptr)
        section_fault(name, "element global is missing", 1045);
    globals.parse(*global, lists);

    // Keyed by element name; if a later template has the same name, the assignment replaces the
    // earlier one.
    std::map<std::string, FieldVector> templates;
    if (const XMLElement* all_templates = own->FirstChildElement("template"))
        for (const XMLElement* one = all_templates->FirstChildElement(); one != nullptr;
             one = one->NextSiblingElement())
            templates[one->Name()] = FieldVector(*one, lists);

    // Runs after the templates are complete, because each subsection looks up its template by
    // name.
    if (const XMLElement* all_subsections = own->FirstChildElement("subsection")) {
        for (const XMLElement* sub = all_subsections->FirstChildElement(); sub != nullptr;
             sub = sub->NextSiblingElement()) {
            std::string where = std::string("subsection ") + sub->Name() + ": ";
            std::string title = required_text(name, sub, "comment", where, 1070, 1071);
            std::string template_name = required_text(name, sub, "template", where, 1074, 1075);
            std::string text = required_text(name, sub, "desc", where, 1078, 1079);
            // A subsection with no <enabled> element is enabled.
            bool on = optional_flag(name, sub, "enabled", true, where, 1085);
            // If the named template does not exist, the subsection gets an empty FieldVector
            // instead of stopping start-up.
            auto found = templates.find(template_name);
            subsections.emplace_back(on, name, sub->Name(), title, text,
                                     found != templates.end() ? found->second : FieldVector());
        }
    }
}

Section::~Section() {
    auto registered = map.find(name);
    // The identity check stops a destroyed section from removing a later section that took over
    // its name in the map.
    if (registered != map.end() && registered->second == this)
        map.erase(registered);
    if (lockmode == SECTION_MUTEX)
        pthread_mutex_destroy(&mutex);
}

// ---- Binding checks -----------------------------------------------------------

namespace {

std::string type_word(int type) {
    // Sixteen words, for codes 0 to 15, in the order of the type codes.
    static const char* const words[] = {
        "INT", "UINT", "BOOL", "STRING", "STRING_SELECT_ONE", "STRING_SELECT_MANY",
        "STRING_LIST", "IP_RANGE_LIST", "PORT_RANGE_LIST", "(code 9)", "STRING_RANGE",
        "INT_RANGE", "FILE_SIZE", "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE"};
    // A code outside the table is shown as a number, for example 16 gives "(code 16)" and -1 gives
    // "(code -1)".
    if (type < 0 || type >= static_cast<int>(sizeof words / sizeof words[0]))
        return "(code " + std::to_string(type) + ")";
    return words[type];
}

// Checks that `fields` holds a field of `type` at `position`.
void expect_field(const std::string& section, const std::string& where, const FieldVector& fields,
                  size_t position, int type) {
    // The size is checked before the type, so fields[position] below is always in range.
    if (position >= fields.size()) {
        putlog(LOG_ERROR,
               "section-definition file, section %s, %s: field %zu of type %s is missing (%zu "
               "fields declared)",
               section.c_str(), where.c_str(), position, type_word(type).c_str(), fields.size());
        fatal_error("src/section", __LINE__, "expect_field", 0);
    }
    if (fields[position].type != type) {
        putlog(LOG_ERROR,
               "section-definition file, section %s, %s: field %zu (%s) must be of type %s, but "
               "it is declared %s",
               section.c_str(), where.c_str(), position, fields[position].name.c_str(),
               type_word(type).c_str(), type_word(fields[position].type).c_str());
        fatal_error("src/section", __LINE__, "expect_field", 0);
    }
}

} // namespace

Field& Section::global_field(size_t position, int type) {
    // The returned reference stays usable across loads, because exchange_values swaps globals
    // element by element and never reallocates the vector.
    expect_field(name, "global", globals, position, type);
    return globals[position];
}

Subsection& Section::subsection_at(size_t position, const std::vector<int>& field_types) {
    if (position >= subsections.size()) {
        putlog(LOG_ERROR,
               "section-definition file, section %s: subsection %zu is missing (%zu declared)",
               name.c_str(), position, subsections.size());
        fatal_error("src/section", __LINE__, "subsection_at", 0);
    }
    Subsection& sub = subsections[position];
    // Only the first field_types.size() template fields are checked; any extra fields are allowed.
    for (size_t k = 0; k < field_types.size(); ++k)
        expect_field(name, "subsection " + sub.name, sub.fields, k, field_types[k]);
    return sub;
}

// ---- Locks ---------------------------------------------------------------------

int Section::read_lock() const {
    // In SECTION_MUTEX mode, readers exclude one another as well, because reading and writing
    // share the one mutex.
    return lockmode == SECTION_MUTEX ? pthread_mutex_lock(&mutex) : rwlock.read_lock();
}

int Section::write_lock() const {
    return lockmode == SECTION_MUTEX ? pthread_mutex_lock(&mutex) : rwlock.write_lock();
}

int Section::unlock() const {
    return lockmode == SECTION_MUTEX ? pthread_mutex_unlock(&mutex) : rwlock.unlock();
}

int Section::mutex_lock() const {
    // Called on a read-write section, this stops the process instead of locking a mutex that was
    // never initialised.
    if (lockmode != SECTION_MUTEX)
        fatal_error("src/section", 1117, "mutex_lock", 0);
    return pthread_mutex_lock(&mutex);
}

int Section::cond_wait(pthread_cond_t* cond) {
    if (lockmode != SECTION_MUTEX)
        fatal_error("src/section", 1163, "cond_wait", 0);
    // pthread_cond_wait needs the calling thread to hold the section mutex, which it releases
    // while waiting and takes again before returning.
    return pthread_cond_wait(cond, &mutex);
}

int Section::cond_timedwait(pthread_cond_t* cond, timespec* deadline) {
    if (lockmode != SECTION_MUTEX)
        fatal_error("src/section", 1169, "cond_timedwait", 0);
    // Returns ETIMEDOUT once the absolute deadline passes; the mutex is held again on return.
    return pthread_cond_timedwait(cond, &mutex, deadline);
}

namespace {

template <typename T>
T read_under(const Section& section, const T* address) {
    section.read_lock();
    T copy = *address;
    section.unlock();
    return copy;
}

} // namespace

int Section::atomic_read(int* address) const {
    return read_under(*this, address);
}

unsigned int Section::atomic_read(unsigned int* address) const {
    return read_under(*this, address);
}

long Section::atomic_read(long* address) const {
    return read_under(*this, address);
}

unsigned long Section::atomic_read(unsigned long* address) const {
    return read_under(*this, address);
}

std::string Section::name_get() const {
    // Returns a copy of the string, so the caller does not keep a reference to the member once the
    // lock is released.
    return read_under(*this, &name);
}

std::string Section::comment_get() const {
    return read_under(*this, &comment);
}

// ---- Lookups ---------------------------------------------------------------------

Subsection* Section::subsection_get(const std::string& wanted) {
    for (Subsection& sub : subsections)
        if (sub.name == wanted)
            return &sub;
    return nullptr;
}

ItemList::iterator Section::item_iterator_get(int id, int& found) {
    // Searches subsections in definition order and, within each, entries in list order.
    for (Subsection& sub : subsections)
        for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
            if (it->id == id) {
                found = 1;
                return it;
            }
    found = 0;
    // A default-constructed iterator belongs to no list; only `found` says whether the result can
    // be dereferenced.
    return ItemList::iterator();
}

Item* Section::item_get(int id) {
    int found = 0;
    ItemList::iterator it = item_iterator_get(id, found);
    return found ? &*it : nullptr;
}

// ---- Load and save -----------------------------------------------------------

namespace {

// Logs a fault of the document's layout and throws it as a ConfigError.
[[noreturn]] void layout_flaw(const XmlElement& cursor, const XMLElement* at,
                              const std::string& what) {
    std::string line = "flawed XML file, section " + cursor.section_get();
    // A cursor at the section level has no element name, so that part of the message is left out;
    // the message ends with what cursor.place reports for `at`.
    if (!cursor.element_get().empty())
        line += ", element " + cursor.element_get();
    line += ": " + what + cursor.place(at);
    putlog(LOG_ERROR, "%s", line.c_str());
    throw ConfigError(line);
}

const Field* field_named(const FieldVector& fields, const char* name) {
    // Returns the first field whose name matches exactly (case counts).
    for (const Field& field : fields)
        if (field.name == name)
            return &field;
    return nullptr;
}

// Refuses what the cursor's element holds beyond what `fields` (and, for a
// section's element, its `subsections`) define: an element that no field or
// subsection names would be dropped without a word, and the default it
// leaves may act quite otherwise (an address list that is empty matches
// every client); a field written twice would keep only the first; a field
// holding elements would read as empty. Attributes likewise: only an
// optional field's "active" is read, and any other (a misspelt "active", an
// "enabled" on an entry) would leave the field, entry or section switched
// on without a word.
void check_elements(const XmlElement& cursor, const FieldVector& fields,
                    const std::vector<Subsection>* subsections) {
    // Only the first attribute is reported; one attribute is enough to refuse the element.
    if (const tinyxml2::XMLAttribute* own = cursor.node->FirstAttribute()) {
        const char* what = cursor.element_get().empty() ? "section" : "entry";
        layout_flaw(cursor, nullptr,
                    std::string("the ") + what + " has an attribute " + own->Name() + "; " +
                        (cursor.element_get().empty() ? "a section" : "an entry") +
                        " takes no attribute");
    }
    std::map<std::string, int> seen; // field name -> line of its first element
    for (const XMLElement* child = cursor.node->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        const char* name = child->Name();
        const Field* field = field_named(fields, name);
        // For example, `active` on an optional field is allowed; `active` on a field that is not
        // optional, or any other attribute name on any field, is refused.
        if (field != nullptr)
            for (const tinyxml2::XMLAttribute* attribute = child->FirstAttribute();
                 attribute != nullptr; attribute = attribute->Next())
                if (!field->optional || strcmp(attribute->Name(), "active") != 0)
                    layout_flaw(cursor, child,
                                std::string(name) + " has an attribute " + attribute->Name() +
                                    "; a field takes only the attribute active, and only a "
                                    "field that may be switched off");
        if (field == nullptr) {
            bool entry = false;
            // Entry elements named by subsections are allowed only at section level; inside an
            // entry, `subsections` is null.
            if (subsections != nullptr)
                for (const Subsection& sub : *subsections)
                    entry = entry || sub.name == name;
            // Entries skip the duplicate and inner-element checks below, so a section can hold any
            // number of entries of the same subsection.
            if (entry)
                continue;
            std::string known;
            // The list of allowed names only feeds the message: fields first, then subsections, in
            // definition order.
            for (const Field& field : fields)
                known += (known.empty() ? "" : ", ") + field.name;
            if (subsections != nullptr)
                for (const Subsection& sub : *subsections)
                    known += (known.empty() ? "" : ", ") + sub.name;
            layout_flaw(cursor, child,
                        std::string("unknown element ") + name + "; the elements of " +
                            (cursor.element_get().empty() ? "the section" : cursor.element_get()) +
                            " are " + (known.empty() ? "none" : known));
        }
        // emplace keeps the first line it saw, so a third copy still reports the line of the first
        // one.
        auto first = seen.emplace(name, child->GetLineNum());
        if (!first.second)
            layout_flaw(cursor, child,
                        std::string(name) + " is written twice, the first time at line " +
                            std::to_string(first.first->second));
        // Only the first inner element is reported.
        if (const XMLElement* inner = child->FirstChildElement())
            layout_flaw(cursor, inner,
                        std::string(name) + " holds an element " + inner->Name() +
                            "; a field holds text only");
    }
}

} // namespace

SectionLoad Section::prepare_load(tinyxml2::XMLDocument* doc, int mode,
                                  const std::string& origin) {
    // If the document has no element for this section, the cursor constructor throws here, before
    // anything is staged.
    XmlElement cursor(doc, name); // ConfigError: no element, nothing changes
    cursor.origin = origin;
    SectionLoad staged;
    staged.section = this;
    staged.mode = mode;
    // Everything is read into copies: a malformed value changes nothing. The
    // copies start from the current globals, since an inactive optional
    // field keeps its typed value.
    read_lock();
    // The read lock protects only this copy; the loading that follows works on the copy with no
    // lock held.
    staged.globals = globals;
    unlock();
    check_elements(cursor, staged.globals, &subsections);
    for (Field& field : staged.globals)
        field.load(cursor);
    // Sized to match `subsections`, so exchange_values can index staged.items[k] for every
    // subsection, including those with no entries in the document.
    staged.items.resize(subsections.size());
    for (size_t k = 0; k < subsections.size(); ++k)
        for (XmlElement entry(doc, name, subsections[k].name); entry.full(); entry.next()) {
            entry.origin = origin;
            check_elements(entry, subsections[k].fields, nullptr);
            // Each stored entry gets a fresh id from the copy made by push_back.
            staged.items[k].push_back(Item(subsections[k], &entry));
        }
    return staged;
}

namespace {

// Exchanges the section's values with the staged ones: afterwards the
// section holds what was staged and `staged` what the section held. The
// caller holds the write lock.
void exchange_values(Section& section, SectionLoad& staged) {
    // The global fields are assigned one by one so that the pointers
    // sections keep into them stay valid.
    for (size_t i = 0; i < section.globals.size(); ++i)
        std::swap(section.globals[i], staged.globals[i]);
    // On the first call, with `committed` false, the document goes in: mode 0 records the old
    // count in `kept` and appends; any other mode swaps the lists. On the second call that is
    // reversed.
    for (size_t k = 0; k < section.subsections.size(); ++k) {
        ItemList& items = section.subsections[k].items;
        if (!staged.committed) {
            staged.kept.push_back(items.size());
            if (staged.mode != 0) {
                items.swap(staged.items[k]);
            } else {
                // splice moves the staged entries without copying them, so their ids are kept, and
                // it leaves staged.items[k] empty.
                items.splice(items.end(), staged.items[k]);
            }
        } else if (staged.mode != 0) {
            items.swap(staged.items[k]);
        } else {
            // An append is undone by dropping what it appended.
            auto appended = items.begin();
            // For example, with 3 entries before and 2 appended, kept[k] is 3; erasing from
            // position 3 brings the list back to 3. The appended entries are destroyed, not
            // returned to `staged`.
            std::advance(appended, staged.kept[k]);
            items.erase(appended, items.end());
        }
    }
    // Clearing `kept` after the undo means a later commit starts with an empty vector that has one
    // slot per subsection.
    if (staged.committed)
        staged.kept.clear();
    // Each call flips the state, so two calls in a row leave the section as it was.
    staged.committed = !staged.committed;
}

} // namespace

void Section::commit_load(SectionLoad& staged) {
    write_lock();
    // The write lock covers the swap and update() together, so readers never see new values
    // without the rules that update() builds from them.
    exchange_values(*this, staged);
    try {
        update();
    } catch (const ConfigError& refused) {
        putlog(LOG_ERROR, "%s", refused.what());
        // The second exchange brings the old values back and resets `committed` to false, so a
        // later revert_load on this load does nothing.
        exchange_values(*this, staged);
        try {
            update(); // the previous values were in force before
        } catch (const ConfigError& again) {
            putlog(LOG_ERROR, "%s", again.what());
        }
        unlock();
        // The lock is released before the original ConfigError is rethrown; an error from the
        // second update() is only logged.
        throw;
    }
    unlock();
}

void Section::revert_load(SectionLoad& staged) {
    // Does nothing for a load that was never committed or has already been reverted.
    if (!staged.committed)
        return;
    write_lock();
    exchange_values(*this, staged);
    try {
        update(); // these values were in force before
    } catch (const ConfigError& again) {
        putlog(LOG_ERROR, "%s", again.what());
    }
    unlock();
}

void Section::load(tinyxml2::XMLDocument* doc, int mode, const std::string& origin) {
    SectionLoad staged = prepare_load(doc, mode, origin);
    commit_load(staged);
}

void commit_loads(std::vector<SectionLoad>& staged, const Section** refusing) {
    // Commits in vector order; a failed commit has already restored its own section inside
    // commit_load.
    for (size_t i = 0; i < staged.size(); ++i) {
        try {
            staged[i].section->commit_load(staged[i]);
        } catch (const ConfigError&) {
            if (refusing != nullptr)
                *refusing = staged[i].section;
            // Reverts the earlier sections in reverse order; a failure at index 2 reverts 1 and
            // then 0.
            while (i-- > 0)
                staged[i].section->revert_load(staged[i]);
            throw;
        }
    }
}

void Section::save(tinyxml2::XMLDocument* doc) {
    // The read lock stays held across all the document edits, so the values written come from a
    // single consistent state.
    read_lock();
    XMLElement* own = nullptr;
    try {
        // A ConfigError from section_select is taken to mean the section is missing from the
        // document.
        own = section_select(doc, name.c_str());
    } catch (const ConfigError&) {
        // A section the document lacks is appended after the others.
        own = doc->NewElement(name.c_str());
        if (own == nullptr || doc->RootElement()->InsertEndChild(own) == nullptr)
            fatal_error("src/section", 1231, "save", 0);
    }
    // Old children are removed first, then the globals are written, then every entry in subsection
    // and list order.
    own->DeleteChildren();
    globals.save(own);
    for (const Subsection& sub : subsections)
        for (const Item& item : sub.items) {
            XMLElement* entry = doc->NewElement(sub.name.c_str());
            if (entry == nullptr)
                fatal_error("src/section", 1231, "save", 0);
            item.fields.save(entry);
            if (own->InsertEndChild(entry) == nullptr)
                fatal_error("src/section", 1236, "save", 0);
        }
    unlock();
}

StringList Section::notices() const {
    return StringList();
}

// For example, 4 globals plus one subsection of 3 fields holding 10 entries gives 4 + 30 = 34. The
// cast makes the multiplication 64-bit.
uint64_t Section::fields_held() const {
    read_lock();
    uint64_t held = globals.size();
    for (const Subsection& sub : subsections)
        held += static_cast<uint64_t>(sub.items.size()) * sub.fields.size();
    unlock();
    return held;
}

uint64_t Section::entry_fields(const XMLElement& entry) const {
    // Uses the first subsection whose name matches the entry's element name.
    for (const Subsection& sub : subsections)
        if (sub.name == entry.Name())
            return sub.fields.size();
    return 0;
}

int Section::display_enabled(Filebuf* page) {
    read_lock();
    int shown = 0;
    if (!globals.empty() && globals[0].name == "enabled") {
        char* title = string_to_html(comment.c_str(), 0, 0);
        // Any non-zero value counts as on. Exactly one of the two radio buttons gets `checked`.
        bool on = globals[0].value != 0;
        page->Addf("<tr><td>%s</td><td><input type=\"radio\" name=\"enabled\" value=\"on\"%s>on "
                   "<input type=\"radio\" name=\"enabled\" value=\"off\"%s>off</td></tr>\n",
                   title, on ? " checked" : "", on ? "" : " checked");
        // The HTML-escaped title from string_to_html is released with free once it has been
        // written to the page.
        free(title);
        shown = 1;
    }
    unlock();
    return shown;
}
