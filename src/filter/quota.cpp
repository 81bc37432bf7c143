// Quotas in use; see quota.h.
#include "filter/quota.h"

#include <mutex>

#include "net/connection.h"

namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}

// Whether the transfer of the request counts for the share: a response
// from the cache counts only where cached responses do.
bool counts(const QuotaShare& share, QuotaDirection direction, bool cached) {
    return share.limit[direction] != 0 &&
           (direction == QUOTA_UP || !cached || share.counts_cached);
}

// Whether the response is served from the cache; fixed by the first charge,
// since the request may let go of its cache object before it is settled.
bool from_cache(CONNECTION_T* connection, bool fix) {
    QuotaClaim& claim = connection->quota;
    if (claim.from_cache != -1)
        return claim.from_cache == 1;
    bool cached =
        connection->cachemap != nullptr && !(connection->flags & CONN_CACHE_STORE);
    if (fix)
        claim.from_cache = cached ? 1 : 0;
    return cached;
}

} // namespace

uint64_t QuotaCounters::used(QuotaDirection direction) {
    std::lock_guard<BriefLock> hold(lock_);
    return used_[direction];
}

uint64_t QuotaCounters::requests() {
    std::lock_guard<BriefLock> hold(lock_);
    return requests_;
}

void QuotaCounters::add(QuotaDirection direction, uint64_t bytes) {
    std::lock_guard<BriefLock> hold(lock_);
    used_[direction] = add_saturating(used_[direction], bytes);
}

void QuotaCounters::add_requests(uint64_t count) {
    std::lock_guard<BriefLock> hold(lock_);
    requests_ = add_saturating(requests_, count);
}

bool QuotaCounters::count_request(unsigned limit, RequestMark& mark) {
    std::lock_guard<BriefLock> hold(lock_);
    if (mark.counted && mark.window == window_)
        return mark.within;
    mark.counted = true;
    mark.window = window_;
    mark.within = requests_ < limit;
    requests_ = add_saturating(requests_, 1);
    return mark.within;
}

void QuotaCounters::uncount_request(RequestMark& mark) {
    std::lock_guard<BriefLock> hold(lock_);
    if (mark.counted && mark.window == window_ && requests_ > 0)
        requests_--;
    mark.counted = false;
}

void QuotaCounters::settle(QuotaShare& share, const uint64_t target[2]) {
    // A share that charged nothing and owes nothing (a rule with a request
    // quota alone) spares the lock.
    if (share.charged[QUOTA_DOWN] == 0 && share.charged[QUOTA_UP] == 0 &&
        target[QUOTA_DOWN] == 0 && target[QUOTA_UP] == 0)
        return;
    std::lock_guard<BriefLock> hold(lock_);
    for (QuotaDirection direction : {QUOTA_DOWN, QUOTA_UP}) {
        uint64_t charged = share.charged[direction];
        if (target[direction] > charged) {
            used_[direction] = add_saturating(used_[direction], target[direction] - charged);
            continue;
        }
        // Only what this request charged in the window that is still
        // counting can be given back: a cleared window owes nothing.
        if (share.window != window_)
            continue;
        uint64_t back = charged - target[direction];
        if (back > share.in_window[direction])
            back = share.in_window[direction];
        if (back > used_[direction])
            back = used_[direction];
        used_[direction] -= back;
    }
}

void QuotaCounters::clear() {
    std::lock_guard<BriefLock> hold(lock_);
    used_[QUOTA_DOWN] = used_[QUOTA_UP] = requests_ = 0;
    window_++;
}

bool QuotaCounters::empty() {
    std::lock_guard<BriefLock> hold(lock_);
    return used_[QUOTA_DOWN] == 0 && used_[QUOTA_UP] == 0 && requests_ == 0;
}

bool quota_limits(const CONNECTION_T* connection, QuotaDirection direction) {
    return connection->quota.limits[direction];
}

bool quota_cover(CONNECTION_T* connection, QuotaDirection direction, uint64_t total) {
    QuotaClaim& claim = connection->quota;
    if (!claim.limits[direction] || total <= claim.covered[direction])
        return true;
    const uint64_t more = total - claim.covered[direction];
    const bool cached = direction == QUOTA_DOWN && from_cache(connection, true);
    std::vector<QuotaShare>& shares = claim.shares;
    // Every share that counts is locked, in rule order (the same order for
    // every request, so two requests never wait for each other's locks),
    // before any is charged: all of them or none.
    size_t locked = 0;
    bool fits = true;
    while (locked < shares.size() && fits) {
        QuotaShare& share = shares[locked++];
        if (!counts(share, direction, cached))
            continue;
        QuotaCounters& counters = *share.counters;
        counters.lock_.lock();
        uint64_t used = counters.used_[direction];
        fits = used < share.limit[direction] && share.limit[direction] - used >= more;
    }
    for (size_t i = 0; i < locked; i++) {
        QuotaShare& share = shares[i];
        if (!counts(share, direction, cached))
            continue;
        QuotaCounters& counters = *share.counters;
        if (fits) {
            if (share.window != counters.window_) {
                share.window = counters.window_;
                share.in_window[QUOTA_DOWN] = share.in_window[QUOTA_UP] = 0;
            }
            counters.used_[direction] += more; // within the limit: no overflow
            share.charged[direction] += more;
            share.in_window[direction] += more;
        }
        counters.lock_.unlock();
    }
    if (fits)
        claim.covered[direction] = total;
    return fits;
}

uint64_t quota_left(CONNECTION_T* connection, QuotaDirection direction) {
    QuotaClaim& claim = connection->quota;
    uint64_t left = UINT64_MAX;
    if (!claim.limits[direction])
        return left;
    const bool cached = direction == QUOTA_DOWN && from_cache(connection, false);
    for (QuotaShare& share : claim.shares) {
        if (!counts(share, direction, cached))
            continue;
        uint64_t used = share.counters->used(direction);
        uint64_t here = used >= share.limit[direction] ? 0 : share.limit[direction] - used;
        if (here < left)
            left = here;
    }
    return left;
}

namespace {

// Empties the claim of its shares, keeping the list's memory for the
// connection's next request, and whether the request was checked.
void claim_empty(QuotaClaim& claim) {
    claim.shares.clear();
    claim.limits[QUOTA_DOWN] = claim.limits[QUOTA_UP] = false;
    claim.covered[QUOTA_DOWN] = claim.covered[QUOTA_UP] = 0;
    claim.from_cache = -1;
}

// Brings every share's byte charges to what the request moved, counted as
// each share counts it, and empties the claim; the request counts stay in
// the counters.
void settle_bytes(CONNECTION_T* connection, uint64_t down, uint64_t up) {
    QuotaClaim& claim = connection->quota;
    const bool cached = !claim.shares.empty() && from_cache(connection, false);
    const uint64_t moved[2] = {down, up};
    for (QuotaShare& share : claim.shares) {
        uint64_t target[2];
        for (QuotaDirection direction : {QUOTA_DOWN, QUOTA_UP})
            target[direction] = counts(share, direction, cached) ? moved[direction] : 0;
        share.counters->settle(share, target);
    }
    claim_empty(claim);
}

} // namespace

void quota_check_begin(CONNECTION_T* connection) {
    QuotaClaim& claim = connection->quota;
    // Checked again: nothing of the body has gone yet, so the first check's
    // byte charges go back whole; its request counts wait for the rules
    // that apply now.
    const uint64_t nothing[2] = {0, 0};
    for (QuotaShare& share : claim.shares)
        share.counters->settle(share, nothing);
    claim.earlier.clear();
    claim.earlier.swap(claim.shares);
    claim_empty(claim);
    claim.checked = true;
}

bool quota_share_add(CONNECTION_T* connection, const std::shared_ptr<QuotaCounters>& counters,
                     unsigned download_limit, unsigned upload_limit, unsigned request_limit,
                     bool counts_cached) {
    if (download_limit == 0 && upload_limit == 0 && request_limit == 0)
        return true;
    QuotaClaim& claim = connection->quota;
    QuotaShare share;
    share.counters = counters;
    share.limit[QUOTA_DOWN] = download_limit;
    share.limit[QUOTA_UP] = upload_limit;
    share.counts_cached = counts_cached;
    bool within = true;
    if (request_limit != 0) {
        // A request checked again keeps the place its first check counted.
        for (QuotaShare& before : claim.earlier)
            if (before.counters == counters && before.request.counted) {
                share.request = before.request;
                before.request.counted = false;
                break;
            }
        within = counters->count_request(request_limit, share.request);
    }
    claim.shares.push_back(std::move(share));
    claim.limits[QUOTA_DOWN] = claim.limits[QUOTA_DOWN] || download_limit != 0;
    claim.limits[QUOTA_UP] = claim.limits[QUOTA_UP] || upload_limit != 0;
    return within;
}

void quota_check_end(CONNECTION_T* connection) {
    QuotaClaim& claim = connection->quota;
    for (QuotaShare& before : claim.earlier)
        if (before.request.counted)
            before.counters->uncount_request(before.request);
    claim.earlier.clear();
}

bool quota_checked(const CONNECTION_T* connection) {
    return connection->quota.checked;
}

void quota_settle(CONNECTION_T* connection, uint64_t down, uint64_t up) {
    settle_bytes(connection, down, up);
    connection->quota.checked = false;
}

void quota_release(CONNECTION_T* connection) {
    settle_bytes(connection, 0, 0);
}

void quota_uncount(CONNECTION_T* connection) {
    for (QuotaShare& share : connection->quota.shares)
        if (share.request.counted)
            share.counters->uncount_request(share.request);
    quota_settle(connection, 0, 0);
}
