// The size of the configuration document as it will be written once a load
// is put in force: what config_save writes and the "/xml" export sends to
// slaves (config_xml_build, then xml_document_print).
//
// A load is judged by that form, not by the bytes it came in: a save writes
// every entry with all the fields of its subsection, so a document of short
// entries ("<allow/>", a few fields written) can be written several times
// its size, and one that loads but cannot be saved, nor taken by a slave,
// would live in memory only.
//
// The form is printed once, through the same printer as a save
// (XmlDocumentPrinter), and only counted: nothing of it is kept, and the
// sections are not changed.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <tinyxml2.h>

struct SectionLoad;

// The bytes the configuration would be written in after `staged` (read from
// `parsed` by Section::prepare_load) is put in force and `parsed` becomes
// the configuration document: every section element of `parsed` keeps its
// place and attributes and holds what the section will hold (the staged
// values; for an appending load the entries already there, then the staged
// ones; for a section not staged, its current values); a section `parsed`
// lacks is appended at the end, in Section::map order; everything else of
// `parsed` is written as it stands. Takes each section's read lock in turn;
// the caller holds documentlock.
uint64_t config_written_size(const tinyxml2::XMLDocument& parsed,
                             const std::vector<SectionLoad>& staged);

// The fewest bytes the entries of `parsed` are written in, whatever their
// values: every entry element of a section that `taken` lets through (all,
// when it is empty) counted as the entry of its subsection with each field
// written empty (optional ones with active="true"), at the place a save
// writes it. Never more than config_written_size of a load of the same
// document; known from the document's elements alone, before any entry is
// read into a copy. Takes each section's read lock in turn.
uint64_t config_written_size_least(const tinyxml2::XMLDocument& parsed,
                                   const std::function<bool(const std::string&)>& taken);
