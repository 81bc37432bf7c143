/*
 * Holds rules that change a connection's profile list according to per-category scores stored on
 * the connection. Each rule's category names are turned into numbers and its score range text into
 * inclusive bounds when update() rebuilds the rules from subsection 0. vantori_first and
 * vantori_second run the same pass with a different pass number: if the scores are not stored yet,
 * store_vantori fills them once, and then check_profiles walks the rules under the read lock. Pass
 * 0 takes only rules that name no groups or profiles; pass 1 takes only rules whose groups and
 * profiles the connection has. A rule that fires adds and removes profile names.
 */
#include "filter/vantori.h"

#include <ctype.h>
#include <stdlib.h>

#include <algorithm>

#include "auth/profiles.h"
#include "core/log.h"
#include "core/misc.h"
#include "filter/vantori_categories.h"
#include "http/header.h"
#include "http/request_host.h"
#include "iface/interface.h"

// While this is null, vantori_pass does nothing.
VANTORI_Section* vantori_section = nullptr;

namespace {

// Field positions of a rule entry.
enum {
    // The order must match the field list given to subsection_at in the constructor.
    V_ENABLED, V_COMMENT, V_LOG, V_GROUPS, V_PROFILES, V_CATEGORIES, V_SCORE_RANGE,
    V_ADD_PROFILES, V_REMOVE_PROFILES,
};

// Longest host text in a logged profile change.
const int LOG_HOST_MAX = 254;

} // namespace

void vantori_score_range(const std::string& text, int& lower, int& upper) {
    // The last dash splits the bounds: "10-90" gives 10 and 90, while "50", with no dash, gives 50
    // for both.
    size_t dash = text.rfind('-');
    if (dash == std::string::npos) {
        lower = upper = atoi_clamped(text.c_str());
        return;
    }
    lower = atoi_clamped(text.substr(0, dash).c_str());
    upper = atoi_clamped(text.c_str() + dash + 1);
}

VANTORI::VANTORI(const Item& item)
    : enabled(item.fields[V_ENABLED].value),
      comment(item.fields[V_COMMENT].text),
      log(item.fields[V_LOG].value),
      groups(item.fields[V_GROUPS].list),
      profiles(item.fields[V_PROFILES].list),
      categories(item.fields[V_CATEGORIES].list),
      score_range(item.fields[V_SCORE_RANGE].text),
      add_profiles(item.fields[V_ADD_PROFILES].list),
      remove_profiles(item.fields[V_REMOVE_PROFILES].list),
      lower(0),
      upper(0) {
    // category_numbers runs parallel to categories. An empty name becomes CATEGORY_EMPTY, which
    // check_profiles logs as malformed; a name with no number becomes CATEGORY_UNKNOWN, which it
    // skips silently.
    for (const std::string& name : categories) {
        if (name.empty())
            category_numbers.push_back(CATEGORY_EMPTY);
        else {
            int number = vantori_category_number(name.c_str());
            category_numbers.push_back(number >= 0 ? number : CATEGORY_UNKNOWN);
        }
    }
    vantori_score_range(score_range, lower, upper);
}

VANTORI_Section::VANTORI_Section() : Section("vantori", SECTION_RWLOCK), cache(nullptr) {
    enabled = &global_field(0, FIELD_BOOL).value;
    directory = &global_field(1, FIELD_STRING).text;
    subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_BOOL, FIELD_STRING_LIST, FIELD_STRING_LIST,
                      FIELD_STRING_LIST, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING_LIST});
    pthread_rwlock_init(&cache_lock, nullptr);
    // Error-checking: a thread that holds it (a fatal state inside a write
    // runs the shutdown's write) is told so instead of waiting for itself.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&dump_lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    cache_init();
}

// The cache and its locks live as long as the process: the site-category
// thread and the shutdown sequence may still use them.
VANTORI_Section::~VANTORI_Section() {
    rules.clear();
}

void VANTORI_Section::update() {
    rules.clear();
    // A disabled section keeps an empty rule list.
    if (*enabled == 0)
        return;
    for (const Item& item : subsections[0].items)
        rules.emplace_back(item);
}

bool VANTORI_Section::is_enabled() const {
    // The flag is read atomically without the section lock, so vantori_pass can bail out early;
    // check_profiles checks it again under the lock.
    return atomic_read(enabled) != 0;
}

// The rule's profile changes; the connection's list is the serving
// thread's own.
static void apply_rule(const VANTORI& rule, CONNECTION_T* connection) {
    std::string added, removed;
    if (rule.log) {
        std::string scratch;
        const char* named = request_rule_host(connection->request, scratch);
        std::string host = named != nullptr ? named : "";
        // The host in the log text is cut to LOG_HOST_MAX characters.
        if (host.size() > static_cast<size_t>(LOG_HOST_MAX))
            host.resize(LOG_HOST_MAX);
        added = "vantori: host:" + host + " Added: ";
        removed = "vantori: host:" + host + " Removed: ";
    }
    StringList& profiles = connection->profiles;
    for (const std::string& name : rule.add_profiles) {
        // Names already present are not added again, so repeated passes do not create duplicates.
        if (std::find(profiles.begin(), profiles.end(), name) != profiles.end())
            continue;
        profiles.push_back(name);
        if (rule.log)
            rule.add_profiles.show_p(added.c_str(), name);
    }
    // Removals run after additions, so a name on both lists of one rule is removed last.
    for (const std::string& name : rule.remove_profiles) {
        if (rule.log)
            rule.remove_profiles.show_p(removed.c_str(), name);
        profiles.remove(name);
    }
}

int VANTORI_Section::check_profiles(CONNECTION_T* connection, int pass) {
    read_lock();
    if (*enabled == 0) {
        unlock();
        return 0;
    }
    const char* client = connection->client_ip != nullptr ? connection->client_ip : "";
    for (const VANTORI& rule : rules) {
        if (rule.enabled == 0)
            continue;
        if (pass == 0) {
            if (!rule.groups.empty() || !rule.profiles.empty())
                continue;
        } else if (!directory_names_find(connection->user_groups, rule.groups) ||
                   !profile_find(connection->profiles, rule.profiles)) {
            continue;
        }
        if (rule.categories.empty()) {
            if (rule.log)
                putlog(LOG_ERROR, "vantori: [IP:%s] malformed entry: category not specified.", client);
            continue;
        }
        if (rule.score_range.empty()) {
            if (rule.log)
                putlog(LOG_ERROR, "vantori: [IP:%s] malformed entry: score range not specified.",
                       client);
            continue;
        }
        for (int number : rule.category_numbers) {
            if (number == VANTORI::CATEGORY_EMPTY) {
                if (rule.log)
                    putlog(LOG_ERROR, "vantori: [IP:%s] malformed specification of category", client);
                continue;
            }
            if (number == VANTORI::CATEGORY_UNKNOWN)
                continue;
            int score = connection->category_scores[number];
            // The bounds are inclusive: with "20-80", scores of 20 and 80 apply the rule and 81
            // does not. The break applies a rule at most once, however many of its categories are
            // in range.
            if (rule.lower <= score && score <= rule.upper) {
                apply_rule(rule, connection);
                break;
            }
        }
    }
    unlock();
    // Always 0: profile changes never end the request.
    return 0;
}

static int vantori_pass(CONNECTION_T* connection, int pass) {
    VANTORI_Section* section = vantori_section;
    if (section == nullptr || !section->is_enabled())
        return 0;
    // An origin-form request is known by the host its Host header names
    // from the start: the profiles its category earns scope the stages that
    // decide before the road copies that host.
    std::string scratch;
    const char* host = request_rule_host(connection->request, scratch);
    // Requests with no host, and requests addressed to the interface itself, get no profile
    // changes.
    if (host == nullptr || host[0] == '\0' || interface_addressed(connection))
        return 0;
    // Slot 0 holding CATEGORY_SCORES_UNSET means the scores were never fetched; the second pass
    // reuses what the first pass stored.
    if (connection->category_scores[0] == CATEGORY_SCORES_UNSET)
        section->store_vantori(connection);
    return section->check_profiles(connection, pass);
}

int vantori_first(CONNECTION_T* connection) {
    return vantori_pass(connection, 0);
}

int vantori_second(CONNECTION_T* connection) {
    return vantori_pass(connection, 1);
}
