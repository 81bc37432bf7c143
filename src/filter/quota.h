// Byte quotas in use: the download and upload counters of a limits rule,
// shared by every connection the rule applies to, and what one request
// holds of them (its claim). A client that opens many connections at once
// gets exactly its quota: no byte leaves before it has been charged, and the
// charge is made in one step with the check.
//
// Contract:
// - QuotaCounters: the bytes a rule counted in its current window, one count
//   per direction (QUOTA_DOWN, QUOTA_UP), guarded by the counters' own lock;
//   every check and change holds it for a few instructions, never while
//   writing to a peer. clear() starts a new window: both counts 0 and the
//   window number one higher. Counts are 64-bit and stop at their largest
//   value.
// - QuotaClaim: made by the limits check for one request, one share per
//   counted rule that applies and has a download or upload quota (the
//   rule's counters, its limits, whether it counts cached responses).
//   Rules that never count (LIMIT_NOT_COUNTED) take no share: what they
//   allow each request is the allowance on the connection.
// - quota_cover(connection, direction, total): the request will have moved
//   `total` bytes in that direction; the bytes beyond what it charged so far
//   are checked against every share that counts them and charged to all of
//   them, under their locks (taken in rule order), or charged to none when
//   one has not that much left. A response served from the cache counts only
//   for the rules that count cached responses. true when covered (also
//   without a claim or a share). A body with a length covers its length
//   before it is sent; a body without one covers each piece before it goes.
// - quota_left(connection, direction): the fewest bytes left in the shares
//   that count this transfer (UINT64_MAX without one); a look, not a charge.
// - quota_settle(connection, down, up): the request is over, having moved
//   `down` and `up` bytes: each share is charged what it was not charged yet
//   (bytes that went without a cover, such as a cached copy of no announced
//   length), or given back what was charged and not moved (a length
//   reserved and not sent). A give-back counts only in the window it was
//   charged in: after the counters were cleared there is nothing to give
//   back. The claim is then empty. quota_release gives back everything
//   (a request checked again drops its first claim).
// - A claim is part of its connection (CONNECTION_T::quota) and used by its
//   worker only; the counters it shares outlive a rebuild of the rules
//   (charges then go to counters nobody checks any more, as a rebuild starts
//   all quotas afresh).
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "core/brief_lock.h"

struct CONNECTION_T;

enum QuotaDirection { QUOTA_DOWN = 0, QUOTA_UP = 1 };

class QuotaCounters {
public:
    // Bytes counted in the current window.
    uint64_t used(QuotaDirection direction);
    // Adds without a check (saturating).
    void add(QuotaDirection direction, uint64_t bytes);
    // Both counts 0, a new window.
    void clear();
    bool empty();

private:
    friend bool quota_cover(CONNECTION_T*, QuotaDirection, uint64_t);
    friend void quota_settle(CONNECTION_T*, uint64_t, uint64_t);
    BriefLock lock_;
    uint64_t used_[2] = {0, 0};
    uint64_t window_ = 0;
};

struct QuotaShare {
    std::shared_ptr<QuotaCounters> counters;
    unsigned limit[2];  // per direction; 0: no quota that way
    bool counts_cached; // a response from the cache counts
    uint64_t charged[2] = {0, 0};   // by this request, in any window
    uint64_t window = 0;            // the counters' window of its last charge
    uint64_t in_window[2] = {0, 0}; // charged by this request in that window
};

struct QuotaClaim {
    std::vector<QuotaShare> shares;
    bool limits[2] = {false, false}; // some share has a quota that way
    uint64_t covered[2] = {0, 0};    // bytes the request has charged ahead
    int from_cache = -1;             // the response counted: 1 cached, 0 not, -1 not yet
};

bool quota_cover(CONNECTION_T* connection, QuotaDirection direction, uint64_t total);
uint64_t quota_left(CONNECTION_T* connection, QuotaDirection direction);
void quota_settle(CONNECTION_T* connection, uint64_t down, uint64_t up);
void quota_release(CONNECTION_T* connection);
// Whether the request holds a share with a quota in the direction: the
// relays ask nothing more when none applies.
bool quota_limits(const CONNECTION_T* connection, QuotaDirection direction);
