/*
 * Holds pictures in a map beside a running byte total that must change with each insertion and
 * removal. A counter stamps an entry on insert and on each successful find, and insert evicts the
 * lowest stamp first.
 */
#include "animation/AnimationPictureCache.h"

#include <algorithm>

namespace orvane {

QImage AnimationPictureCache::find(const std::string& assetId)
{
    const auto found = entries_.find(assetId);
    if (found == entries_.end())
        return {};
    found->second.lastUse = ++useCounter_;
    return found->second.picture;
}

void AnimationPictureCache::insert(const std::string& assetId, const QImage& picture)
{
    const auto size = static_cast<std::int64_t>(picture.sizeInBytes());
    // An oversized picture changes nothing, not even an entry under the same identity.
    if (size > budget_)
        return;
    // Removed first so its bytes are not counted twice: with a budget of 100, replacing 60 by 70
    // evicts nothing else.
    if (const auto same = entries_.find(assetId); same != entries_.end()) {
        bytes_ -= static_cast<std::int64_t>(same->second.picture.sizeInBytes());
        entries_.erase(same);
    }
    while (bytes_ + size > budget_ && !entries_.empty()) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        bytes_ -= static_cast<std::int64_t>(oldest->second.picture.sizeInBytes());
        entries_.erase(oldest);
    }
    entries_[assetId] = Entry{picture, ++useCounter_};
    bytes_ += size;
}

void AnimationPictureCache::clear()
{
    entries_.clear();
    bytes_ = 0;
    useCounter_ = 0;
}

} // namespace orvane
