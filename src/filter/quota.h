// Quotas in use: the download, upload and request counters of a limits
// rule, shared by every connection the rule applies to, and what one request
// holds of them (its claim). A client that opens many connections at once
// gets exactly its quota: no byte leaves before it has been charged, no
// request passes before it has been counted, and each charge is made in one
// step with its check.
//
// Contract:
// - QuotaCounters: the bytes a rule counted in its current window, one count
//   per direction (QUOTA_DOWN, QUOTA_UP), and the requests, guarded by the
//   counters' own lock; every check and change holds it for a few
//   instructions, never while writing to a peer. clear() starts a new
//   window: every count 0 and the window number one higher. Counts are
//   64-bit and stop at their largest value.
// - count_request(limit, mark): counts one request in the current window
//   and tells, in the same step, whether fewer than `limit` were counted
//   before it (true: within the quota). A request over the quota is counted
//   all the same: refused requests count. A request the mark shows counted
//   in the current window already is not counted again and keeps the answer
//   it had. uncount_request(mark) takes the count back, in its own window
//   only (a window cleared since owes nothing).
// - QuotaClaim: made by the limits check for one request, one share per
//   counted rule that applies and has a download, upload or request quota
//   (the rule's counters, its limits, whether it counts cached responses,
//   the mark of the request's count). Rules that never count
//   (LIMIT_NOT_COUNTED) take no share: what they allow each request is the
//   allowance on the connection, and their request quota never refuses.
// - quota_check_begin(connection): the limits check starts. A claim of an
//   earlier check of the same request (checked again once its Host header
//   named the host) gives its byte charges back; its request counts are set
//   aside for the shares of this check. The claim records that the request
//   reached the check: its end counts no request any more
//   (quota_checked).
// - quota_share_add(connection, counters, limits...): a counted rule that
//   applies joins the claim. With a request quota the request is counted
//   into the rule's counters (count_request; a count set aside by the
//   earlier check is taken over, not repeated); the result is whether the
//   request is within that quota (true without one).
// - quota_check_end(connection): the counts set aside that no share of
//   this check took over are taken back (their rules no longer apply).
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
//   back. The request counts stay. The claim is then empty and no longer
//   checked. quota_release gives back every byte charge and empties the
//   claim, keeping its request counts and that it was checked (a request
//   refused by the check). quota_uncount settles a request that turned out
//   to count for no quota (its own bypass command lifted the limits after
//   the check): every byte charge and request count of it is given back,
//   in their windows.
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
struct QuotaShare;

enum QuotaDirection { QUOTA_DOWN = 0, QUOTA_UP = 1 };

// Where a request stands in one rule's request count.
struct RequestMark {
    bool counted = false; // counted in `window`
    bool within = false;  // fewer than the quota were counted before it
    uint64_t window = 0;
};

class QuotaCounters {
public:
    // Bytes counted in the current window.
    uint64_t used(QuotaDirection direction);
    // Requests counted in the current window.
    uint64_t requests();
    // Adds without a check (saturating).
    void add(QuotaDirection direction, uint64_t bytes);
    void add_requests(uint64_t count);
    // Counts the request and checks it against the limit in one step.
    bool count_request(unsigned limit, RequestMark& mark);
    void uncount_request(RequestMark& mark);
    // Brings the share's byte charges to `target` bytes each way (see
    // quota_settle).
    void settle(QuotaShare& share, const uint64_t target[2]);
    // Every count 0, a new window.
    void clear();
    bool empty();

private:
    friend bool quota_cover(CONNECTION_T*, QuotaDirection, uint64_t);
    BriefLock lock_;
    uint64_t used_[2] = {0, 0};
    uint64_t requests_ = 0;
    uint64_t window_ = 0;
};

struct QuotaShare {
    std::shared_ptr<QuotaCounters> counters;
    unsigned limit[2] = {0, 0}; // per direction; 0: no quota that way
    bool counts_cached = false; // a response from the cache counts
    RequestMark request;        // with a request quota: the request's count
    uint64_t charged[2] = {0, 0};   // by this request, in any window
    uint64_t window = 0;            // the counters' window of its last charge
    uint64_t in_window[2] = {0, 0}; // charged by this request in that window
};

struct QuotaClaim {
    std::vector<QuotaShare> shares;
    bool limits[2] = {false, false}; // some share has a quota that way
    uint64_t covered[2] = {0, 0};    // bytes the request has charged ahead
    int from_cache = -1;             // the response counted: 1 cached, 0 not, -1 not yet
    bool checked = false;            // the limits check counted the request
    std::vector<QuotaShare> earlier; // an earlier check's shares, during a check
};

void quota_check_begin(CONNECTION_T* connection);
bool quota_share_add(CONNECTION_T* connection, const std::shared_ptr<QuotaCounters>& counters,
                     unsigned download_limit, unsigned upload_limit, unsigned request_limit,
                     bool counts_cached);
void quota_check_end(CONNECTION_T* connection);
bool quota_checked(const CONNECTION_T* connection);

bool quota_cover(CONNECTION_T* connection, QuotaDirection direction, uint64_t total);
uint64_t quota_left(CONNECTION_T* connection, QuotaDirection direction);
void quota_settle(CONNECTION_T* connection, uint64_t down, uint64_t up);
void quota_release(CONNECTION_T* connection);
void quota_uncount(CONNECTION_T* connection);
// Whether the request holds a share with a quota in the direction: the
// relays ask nothing more when none applies.
bool quota_limits(const CONNECTION_T* connection, QuotaDirection direction);
