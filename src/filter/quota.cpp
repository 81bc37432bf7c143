// Byte quotas in use; see quota.h.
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

void QuotaCounters::add(QuotaDirection direction, uint64_t bytes) {
    std::lock_guard<BriefLock> hold(lock_);
    used_[direction] = add_saturating(used_[direction], bytes);
}

void QuotaCounters::clear() {
    std::lock_guard<BriefLock> hold(lock_);
    used_[QUOTA_DOWN] = used_[QUOTA_UP] = 0;
    window_++;
}

bool QuotaCounters::empty() {
    std::lock_guard<BriefLock> hold(lock_);
    return used_[QUOTA_DOWN] == 0 && used_[QUOTA_UP] == 0;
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

void quota_settle(CONNECTION_T* connection, uint64_t down, uint64_t up) {
    QuotaClaim& claim = connection->quota;
    const bool cached = !claim.shares.empty() && from_cache(connection, false);
    const uint64_t moved[2] = {down, up};
    for (QuotaShare& share : claim.shares) {
        QuotaCounters& counters = *share.counters;
        std::lock_guard<BriefLock> hold(counters.lock_);
        for (QuotaDirection direction : {QUOTA_DOWN, QUOTA_UP}) {
            uint64_t target = counts(share, direction, cached) ? moved[direction] : 0;
            uint64_t charged = share.charged[direction];
            if (target > charged) {
                counters.used_[direction] =
                    add_saturating(counters.used_[direction], target - charged);
                continue;
            }
            // Only what this request charged in the window that is still
            // counting can be given back: a cleared window owes nothing.
            if (share.window != counters.window_)
                continue;
            uint64_t back = charged - target;
            if (back > share.in_window[direction])
                back = share.in_window[direction];
            if (back > counters.used_[direction])
                back = counters.used_[direction];
            counters.used_[direction] -= back;
        }
    }
    // Emptied, keeping the list's memory for the connection's next request.
    claim.shares.clear();
    claim.limits[QUOTA_DOWN] = claim.limits[QUOTA_UP] = false;
    claim.covered[QUOTA_DOWN] = claim.covered[QUOTA_UP] = 0;
    claim.from_cache = -1;
}

void quota_release(CONNECTION_T* connection) {
    quota_settle(connection, 0, 0);
}
