// Configuration section "keywords-filtering": scores buffered response
// bodies by keyword rules and refuses those whose score reaches the
// threshold. Its constructor registers keyword_respcheck (response check),
// keyword_buffcheck (asks for the body to be buffered) and
// keyword_prerespmod (answers the URL command "score" with the score page).
//
// Contract (the scoping and block action of filter/rules.h, and):
// - A rule applies when RuleScope::applies holds and its Content-Type
//   pattern is absent or found in the response's whole Content-Type value
//   (parameters included; a response without one reads as ""). There is no
//   allow/deny order: every applicable rule whose body pattern is absent or
//   found in the body adds its signed score. Without a body, body patterns
//   are not tested. The sum is kept in 64 bits and saturates at the int
//   bounds, so a list of large scores never wraps to a small or negative
//   one.
// - The body is searched as the text a browser shows: decoded from the
//   encoding a browser reads it in (byte order mark, Content-Type charset,
//   an HTML page's <meta> anywhere in its head, by every label browsers
//   take; ISO-2022-JP for a page shown as text that holds its escapes)
//   into UTF-8, with its NUL bytes dropped; where they differ, as the bytes
//   received; and for an HTML or XHTML page with character references, as
//   that text with them resolved (see keyword_text.h). A pattern found in any of them
//   counts once. So neither a NUL inside a word, nor a wide or stateful
//   encoding, nor a label only browsers know, nor a word spelled with
//   references ("c&#97;sino", "caf&eacute;") lets a page escape its
//   keywords. The body is decoded only when an applicable rule has a body
//   pattern, and is never changed.
// - A body whose charset this host cannot decode (iconv lacks it), or that
//   holds bytes invalid in it, is still scored on what could be read (the
//   bytes as ASCII, or the text with U+FFFD) and written once in the line
//   "keyword filter: body passed unexamined (no decoder for charset
//   <name>): <url>" or "(invalid bytes in charset <name>)".
// - A pattern whose search gives up (core/regexp.h) neither adds its score
//   nor stops the others: the body is scored on the rules that could tell,
//   and gets its verdict from that score, as if the rule had not matched.
//   The line "keyword filter: body passed unexamined (pattern gave up):
//   <url>" (scan/unexamined.h) says so, once per body, after unlocking. A
//   Content-Type pattern that gives up counts the same way, but has the
//   body buffered (keyword_buffcheck), so that the other rules score it.
// - A score of exactly 0 decides nothing and sets nothing. Otherwise
//   "THRESHOLD" and "SCORE" are set ("%d"), and a score >= threshold
//   (signed) is refused: "FILTER" "KeyWord Filter", "REASON" "score: %d
//   exceeded threshold: %d", logged "blocked: [IP: %s] score:%d
//   threshold:%d" at LOG_KEYWORDFILTER, the section's template or
//   "blocked", and the record "keyword-filter" with the score alone ("%d")
//   as its reason. Score and threshold come from one configuration (one
//   read lock); the page is sent after unlocking.
// - keyword_buffcheck asks for buffering only when an applicable rule has a
//   body pattern. The section switched off, or BYPASS_KEYWORD_FILTER set:
//   nothing is buffered or refused, and the score page shows 0.
// - A rule whose pattern does not compile is refused at load with a
//   ConfigError naming the entry (the previous rules stay).
#pragma once

#include <list>
#include <string>

#include "filter/rules.h"

struct CONNECTION_T;
class Filebuf;

// One rule, built from an entry by field position.
class Keyword : public RuleScope {
public:
    explicit Keyword(const Item& item);

    RulePattern mime_type; // field 4, searched in the Content-Type value
    RulePattern keyword;   // field 5, searched in the body
    int score;             // field 6
};

class KeywordSection : public Section {
public:
    KeywordSection();
    ~KeywordSection() override;
    // Rebuilds the rule list from subsection 0 (write lock held).
    void update() override;

    // True when some applicable rule has a body pattern and a content-type
    // pattern that the response's Content-Type does not fail (any, while no
    // response is known).
    bool check_match(CONNECTION_T* connection);
    // The score of the body; body may be NULL.
    int check(CONNECTION_T* connection, const Filebuf* body);
    // Scores and, at or over the threshold, answers the client with the
    // block page; true when refused.
    bool check_and_block(CONNECTION_T* connection, const Filebuf* body);

    std::list<Keyword> rules; // subsection 0, in configuration order

private:
    // Read lock held.
    bool takes_part(const CONNECTION_T* connection) const;
    // What scoring could not do, logged after unlocking.
    struct ScoreNotes {
        bool gave_up = false;        // a pattern's search gave up
        std::string charset_problem; // the body's charset could not be read wholly
        const char* refusal = nullptr; // why no browser shows the body (keyword_texts)
        void log(CONNECTION_T* connection) const;
    };
    int score_locked(CONNECTION_T* connection, const Filebuf* body, ScoreNotes& notes) const;

    int* enabled;               // global field 0
    int* threshold;             // global field 1
    std::string* template_name; // global field 2
    RulePatternSet keyword_patterns;
};

extern KeywordSection* keyword_section;

// The three registrations (see above).
int keyword_buffcheck(CONNECTION_T* connection, Filebuf* body);
int keyword_respcheck(CONNECTION_T* connection, Filebuf* body);
int keyword_prerespmod(void* connection, void* body);
