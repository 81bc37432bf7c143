// Configuration section "limits": quotas and time rules per rule of users.
// A rule can refuse every request while its time window is active, refuse
// requests once its request quota for the window is spent, give each request
// what is left of its download and upload quotas as allowances, and throttle
// what is sent to the client to a byte rate. The section decides and counts;
// the request road enforces (the upload allowance against the request body,
// the download allowance against the response, the rate through the client
// socket's write rate group).
//
// The road calls check_and_block once per request (after the request is
// read and the profiles are known; again once the Host header of an
// origin-form request named its host), and update after every request,
// refused ones included; the one-second timer calls limits_reset, which
// clears the counters of the rules whose window is over.
//
// Contract:
// - A rule applies to a connection when it is enabled, its groups and
//   profiles admit it (RuleScope) and its window is active at the local time
//   of the call. Windows: a part (month, day, weekday, hour, minute) takes
//   part when its switch is on; TIME_RANGE_SPAN reads the set parts as one
//   stretch from the start to the end (in_absolutetimerange),
//   TIME_RANGE_EACH_PART as a recurring window (in_alltimerange). With no
//   part set the window is always active.
// - check_and_block starts the request's counting: bytes_down and bytes_up
//   0, both allowances unlimited (-1), and the byte charges of an earlier
//   check of the same request given back (quota_check_begin). Off or
//   bypassed (BYPASS_LIMITS): nothing more (the request counts for no rule,
//   and one an earlier check counted it in is given its count back), but a
//   rate group that an earlier request left on the client socket is taken
//   off. Otherwise the rules that apply, in configuration order, each
//   counted rule with a quota joining the request's quota claim (quota.h):
//   the request is counted into every counted rule with a request quota,
//   in one step with the check against that quota, under the rule's
//   counters' lock, refused or not; a request checked again keeps the count
//   of its first check in the rules that still apply and gives it back to
//   those that no longer do. Of those rules:
//     * `block`: refused, "blocked" page, REASON "Time Limits";
//     * as many requests as the quota counted before this one: refused,
//       "maxrequests" page, REASON "Max Requests";
//     * otherwise the smallest remaining download and upload quota become
//       the allowances ("DOWNLOADLIMIT" / "UPLOADLIMIT" show the rule's
//       limit), LIMIT_COUNT_CACHED sets CONN_LIMIT_COUNT_CACHED, and the
//       rate is chosen: the first rule's, replaced by any lower one, 0
//       (no throttling) included. The road charges each byte to the
//       shares of the rules with a download or upload quota before the
//       byte goes, so requests of many connections at once together get
//       the quota and no more.
//   After a refusal the rules that follow only count the request.
//   The chosen rate goes on the client socket as its write group (the rule's
//   shared group with LIMIT_SHARED_RATE, else a group of the request's own);
//   no rate takes any group off, so a rate never outlives the requests its
//   rules cover. A refusal: FILTER "User Limits", REASON and LIMIT_TYPE as
//   above, the rule's template else the built-in one, the record
//   "limit-section", "time limit restrictions" / "max-requests
//   restrictions", TCP_DENIED, DIRECT, "kestrivan", 403; sent after
//   unlocking.
// - update ends the request's counting: its claim is settled with the bytes
//   it moved (bytes_down, bytes_up: what was charged ahead and not moved is
//   given back, what moved without a charge is added). A request that never
//   reached the check (refused earlier on the road) is counted now into
//   every rule with a request quota that applies and lacks
//   LIMIT_NOT_COUNTED; one that reached it was counted there and is not
//   counted again. A request whose own bypass command lifted the limits
//   after its check counts for none: its byte charges and request counts
//   are given back. A response from the cache counts only for rules with
//   LIMIT_COUNT_CACHED. Counters are 64-bit and stop at their largest
//   value. A connection on which no request arrived counts nothing. The
//   counts are consumed: a request is never counted twice.
// - reset clears the counters of every enabled rule whose window is not
//   active now (a charge or count made before is then never given back
//   into the new window, and a request counted at its check is not counted
//   again at its end). Any rebuild of the section starts every quota
//   afresh.
// - Locks: the rules are read under the read lock. The counters of a rule
//   have their own lock (quota.h), so counting and clearing run under the
//   read lock too and never wait behind the requests being checked. Every
//   quota is charged in one step with its check: of many requests at once
//   against a request quota of N, at most N pass (exactly N when no other
//   request of the rule is counted meanwhile).
//   Rate groups are shared with sockets through their holder counts
//   (core/atom.h); a rule holds its shared group until it is
//   rebuilt.
// - The clock is `LimitSection::clock` (wall clock; tests set their own).
#pragma once

#include <stdint.h>
#include <time.h>

#include <list>
#include <memory>
#include <string>

#include "core/misc_time.h"
#include "filter/quota.h"
#include "filter/rules.h"

struct CONNECTION_T;
class LimitGroup;

// Limit::options bits.
enum {
    LIMIT_COUNT_CACHED = 0x1, // cached responses count; CONN_LIMIT_COUNT_CACHED
    LIMIT_NOT_COUNTED = 0x2,  // update never counts into the rule
    LIMIT_SHARED_RATE = 0x4,  // one rate group for every connection of the rule
};

// Limit::time_mode: TIME_RANGE_* of core/misc_time.h.

// One limit rule, built from an entry of subsection 0 by field position.
class Limit : public RuleScope {
public:
    explicit Limit(const Item& entry);
    // Lets go of the shared rate group.
    ~Limit();
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

    bool window_active(const struct tm& now) const;

    int block;                 // field 4
    std::string template_name; // field 5; empty: the built-in page
    tm_partial window_start;   // fields 6 to 10, first values
    tm_partial window_end;     // fields 6 to 10, second values
    bool windowed;             // some part is set: the window depends on the time
    unsigned download_limit;   // field 11; 0: no quota
    unsigned upload_limit;     // field 12
    unsigned request_limit;    // field 13
    unsigned rate;             // field 14; bytes a second, 0: no throttling
    int time_mode;             // field 15
    int options;               // field 16, LIMIT_* bits

    // Counted in the current window: the bytes and the requests (shared
    // with the requests that charge them).
    std::shared_ptr<QuotaCounters> counters;
    // With LIMIT_SHARED_RATE and a rate: the group every connection of the
    // rule shares (one hold is the rule's); else NULL.
    LimitGroup* group = nullptr;
};

class LimitSection : public Section {
public:
    LimitSection();
    // Rebuilds the rules with fresh counters (write lock held).
    void update() override;
    // Counts the finished request (see above).
    void update(CONNECTION_T* connection);
    // Starts the request's counting and applies the rules; true when the
    // request was refused and answered.
    bool check_and_block(CONNECTION_T* connection);
    // Clears the counters of the rules whose window is over.
    void reset();

    int* enabled; // global field 0
    std::list<Limit> rules;
    // The current time; time(NULL) unless a test sets another.
    time_t (*clock)();

private:
    class Now;
    // Scoping and window; the time is read only when a window asks.
    bool applies(const Limit& rule, const CONNECTION_T* connection, Now& now) const;
};

extern LimitSection* limit_section;

// One-second timer job: reset() of limit_section.
void limits_reset(void*);
