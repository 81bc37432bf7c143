// Synchronisation of the configuration from a master instance.
//
// A slave (-M host:port) fetches the master's configuration document from
// the interface path "/xml" every syncinterval seconds and, when its
// Last-Modified stamp differs from the slave's documentsynctime, loads it
// into the sections named by -S (all when empty) except those named by -E,
// saves the result to the -c file and takes the master's stamp.
//
// The stamp travels as Last-Modified in the HTTP date form "%a, %d %b %Y
// %T GMT" of real universal time on both sides (sync_time_format for the
// master's "/xml" answer, sync_time_parse for the slave), so master and
// slave agree whatever their time zones and daylight-saving rules.
//
// A pass is all or nothing: a document over 8 MiB is refused unread; the
// master's document is parsed into a new document before anything changes;
// a body that is no configuration document (config_document_parse) changes
// nothing, and the reason is logged in words with its line and column; every synchronised section is
// read before any is put in force, and one malformed value, an element this
// instance does not define (a section, or a field of a synchronised
// section; config_document_check, Section::prepare_load), a section written
// twice, entries beyond the bound of field values (config_document_weigh),
// a document this instance would write larger than 8 MiB
// (config_document_measure: every entry written with all its fields),
// a section whose rules are refused, listeners of the master's
// network section that could not be opened here (its own host: use -E
// network), or a network section that switches every listener off while
// this instance has no -L listener, leave every section as it was (logged).
// The stamp is then not taken and the local file not written, so the next
// pass tries again and a restart finds the slave's own file. The slave
// never stops over what its master sends. What the document holds of the
// sections -S and -E leave out, and this instance does not define or that
// it repeats, is dropped from it, so that the file written holds nothing a
// restart would refuse. What the sections taken say of their values
// (config_notices_tell) is logged once they are in force.
#pragma once

#include <stddef.h>
#include <time.h>

// Timer job and start-up step (argument ignored): one synchronisation pass
// when this instance is a slave; does nothing otherwise. Passes run one at
// a time (the start-up pass before the timers start, later ones on the
// timer job's own thread).
void config_sync(void*);

// Writes t as "%a, %d %b %Y %T GMT" in universal time into out (at most
// size-1 characters, terminated). Returns the length, 0 when t cannot be
// converted.
size_t sync_time_format(time_t t, char* out, size_t size);

// Reads the stamp as every HTTP date is read (core/http_date.h): -1 when
// the text is not a date.
time_t sync_time_parse(const char* text);
