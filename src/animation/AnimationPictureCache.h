#pragma once

#include "model/ProjectLimits.h"

#include <QImage>

#include <cstdint>
#include <map>
#include <string>

namespace orvane {

// Decoded still pictures of one renderer by asset identity, within a byte budget; the least
// recently used picture leaves first.
class AnimationPictureCache {
public:
    explicit AnimationPictureCache(std::int64_t budgetBytes = kAnimationPictureCacheBytes) : budget_(budgetBytes) {}

    // The cached picture, marked as just used; a null picture when it is not cached.
    QImage find(const std::string& assetId);
    // Keeps a picture that fits the budget, evicting the least recently used ones to make room;
    // a larger picture is not kept.
    void insert(const std::string& assetId, const QImage& picture);
    void clear();

    bool contains(const std::string& assetId) const { return entries_.count(assetId) != 0; }
    std::size_t size() const { return entries_.size(); }
    std::int64_t bytes() const { return bytes_; }

private:
    struct Entry {
        QImage picture;
        std::uint64_t lastUse = 0;
    };

    std::map<std::string, Entry> entries_;
    std::int64_t bytes_ = 0;
    std::uint64_t useCounter_ = 0;
    std::int64_t budget_;
};

} // namespace orvane
