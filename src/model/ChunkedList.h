#pragma once

#include "model/LeafArena.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {

// A list whose items live in shared, copy-on-write chunks: leaves of 256 items, grouped 64 leaves
// to a group. Copying the list copies only its group table (one pointer per 16,384 items); writing
// one item copies just its group table entry and its leaf when another list still shares them. So
// a one-lamp edit in a line of 2,000,000 lamps copies about 25 KB, not the whole line.
//
// Every group is full (64 leaves) except the last one. A list built by appending keeps every leaf
// full except its last, so an index finds its item with two shifts. Removing items at given places
// (eraseAt) leaves their leaves part-full instead of shifting every later item, so a removal from a
// long list copies only the leaves it touches; such a list keeps a shared table of where each leaf
// ends and finds an index by a binary search in it. A list of at most one leaf (most lines) holds
// that leaf alone, without a group table: two lists a line, each with three small allocations
// fewer. Readers use the const interface only; the writers are explicit (editable, editIf,
// push_back, eraseIf, eraseAt, ...), so no read can detach by accident.
//
// Every writer gives the list a new stamp, unique in the process; copies keep it. Two lists with
// the same stamp hold the same items, so a result computed from a list can be remembered by it.
inline std::uint64_t nextChunkedListStamp()
{
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <typename T>
class ChunkedList {
public:
    static constexpr std::size_t kLeafShift = 8;
    static constexpr std::size_t kLeafSize = std::size_t{1} << kLeafShift;
    static constexpr std::size_t kGroupShift = 6;
    static constexpr std::size_t kGroupSize = std::size_t{1} << kGroupShift;
    static constexpr std::size_t kGroupSpan = kLeafSize * kGroupSize;

    using Leaf = std::vector<T, LeafAllocator<T>>; // on the heap, or in an arena (LeafArena.h)
    using Group = std::vector<std::shared_ptr<Leaf>>;
    using value_type = T;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        const_iterator(const ChunkedList* list, std::size_t index) : list_(list), index_(index) { load(); }

        reference operator*() const { return *item_; }
        pointer operator->() const { return item_; }
        reference operator[](difference_type n) const { return (*list_)[index_ + static_cast<std::size_t>(n)]; }

        const_iterator& operator++()
        {
            ++index_;
            if (++item_ == leafEnd_)
                load();
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        const_iterator& operator--() { return *this -= 1; }
        const_iterator operator--(int)
        {
            const_iterator before = *this;
            --*this;
            return before;
        }
        const_iterator& operator+=(difference_type n)
        {
            index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
            load();
            return *this;
        }
        const_iterator& operator-=(difference_type n) { return *this += -n; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b)
        {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

        std::size_t index() const { return index_; }

    private:
        void load()
        {
            if (!list_ || index_ >= list_->size_) {
                item_ = leafEnd_ = nullptr;
                return;
            }
            const auto [leaf, offset] = list_->place(index_);
            const Leaf& items = list_->leafAt(leaf);
            item_ = items.data() + offset;
            leafEnd_ = items.data() + items.size();
        }

        const ChunkedList* list_ = nullptr;
        std::size_t index_ = 0;
        const T* item_ = nullptr;
        const T* leafEnd_ = nullptr;
    };
    using iterator = const_iterator;

    ChunkedList() = default;
    ChunkedList(const ChunkedList& other)
        : tree_(other.tree_ ? std::make_unique<Tree>(*other.tree_) : nullptr), single_(other.single_),
          size_(other.size_), stamp_(other.stamp_)
    {
    }
    ChunkedList(ChunkedList&&) noexcept = default;
    ChunkedList& operator=(const ChunkedList& other)
    {
        if (this != &other)
            *this = ChunkedList(other);
        return *this;
    }
    ChunkedList& operator=(ChunkedList&&) noexcept = default;
    ~ChunkedList() = default;
    ChunkedList(std::vector<T> items) { assign(std::move(items)); } // NOLINT: lists are built from vectors
    ChunkedList(std::initializer_list<T> items) { assign(std::vector<T>(items)); }
    ChunkedList& operator=(std::vector<T> items)
    {
        assign(std::move(items));
        return *this;
    }
    ChunkedList& operator=(std::initializer_list<T> items)
    {
        assign(std::vector<T>(items));
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const T& operator[](std::size_t i) const
    {
        const auto [leaf, offset] = place(i);
        return leafAt(leaf)[offset];
    }
    const T& front() const { return (*this)[0]; }
    const T& back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

    std::vector<T> toVector() const
    {
        std::vector<T> items;
        items.reserve(size_);
        for (std::size_t l = 0; l < leafCount(); ++l)
            items.insert(items.end(), leafAt(l).begin(), leafAt(l).end());
        return items;
    }

    // Item i, writable; its leaf (and the group's table) is copied first when shared.
    T& editable(std::size_t i)
    {
        const auto [leaf, offset] = place(i);
        touch();
        return editableLeaf(leaf)[offset];
    }

    // Calls `edit` on each item that `match` accepts; only leaves holding such items are detached.
    // Returns the number of items edited.
    template <typename Match, typename Edit>
    std::size_t editIf(Match match, Edit edit)
    {
        std::size_t edited = 0;
        touch();
        const std::size_t leaves = leafCount();
        for (std::size_t l = 0; l < leaves; ++l) {
            const Leaf& leaf = leafAt(l);
            const auto first = std::find_if(leaf.begin(), leaf.end(), match);
            if (first == leaf.end())
                continue;
            const auto from = static_cast<std::size_t>(first - leaf.begin());
            Leaf& writable = editableLeaf(l);
            for (std::size_t k = from; k < writable.size(); ++k) {
                if (match(std::as_const(writable[k]))) {
                    edit(writable[k]);
                    ++edited;
                }
            }
        }
        return edited;
    }

    // Calls `edit` on every item; detaches every leaf.
    template <typename Edit>
    void editAll(Edit edit)
    {
        editIf([](const T&) { return true; }, edit);
    }

    void push_back(T item)
    {
        touch();
        if (isSingle() && (!single_ || single_->size() < kLeafSize)) {
            if (!single_) {
                single_ = std::make_shared<Leaf>();
                single_->reserve(std::min(kLeafSize, std::max<std::size_t>(reserved(), 1)));
            }
            editableLeaf(0).push_back(std::move(item));
            ++size_;
            return;
        }
        if (isSingle()) { // the one leaf moves into a group table
            Group& first = *tree().groups.emplace_back(std::make_shared<Group>());
            first.reserve(kGroupSize);
            first.push_back(std::move(single_));
        }
        const std::size_t leaves = leafCount();
        if (leafAt(leaves - 1).size() == kLeafSize) {
            if (tree_->groups.back()->size() == kGroupSize)
                tree_->groups.emplace_back(std::make_shared<Group>())->reserve(kGroupSize);
            auto leaf = std::make_shared<Leaf>();
            if (tree_->reserved > size_)
                leaf->reserve(std::min(kLeafSize, tree_->reserved - size_));
            leaf->push_back(std::move(item));
            editableGroup(tree_->groups.size() - 1).push_back(std::move(leaf));
            if (tree_->ends)
                editableEnds().push_back(size_ + 1);
        } else {
            editableLeaf(leaves - 1).push_back(std::move(item));
            if (tree_->ends)
                editableEnds().back() = size_ + 1;
        }
        ++size_;
    }

    void pop_back()
    {
        if (size_ > 0)
            truncate(size_ - 1);
    }

    // Removes the items `match` accepts. Leaves before the first removed item stay shared; nothing
    // is copied when no item matches. Returns the number removed.
    template <typename Match>
    std::size_t eraseIf(Match match)
    {
        const auto first = std::find_if(begin(), end(), match);
        if (first == end())
            return 0;
        touch();
        const std::size_t from = first.index();
        std::vector<T> tail;
        tail.reserve(size_ - from);
        std::size_t removed = 0;
        for (auto it = first; it != end(); ++it) {
            if (match(*it))
                ++removed;
            else
                tail.push_back(*it);
        }
        truncate(from);
        for (T& item : tail)
            push_back(std::move(item));
        return removed;
    }

    // Removes the items at `positions` (ascending, distinct, each below size()). Only the leaves
    // holding them are copied; they stay part-full and later items keep their leaves. A leaf left
    // empty goes, and the group tables are laid out again. Returns the number removed.
    std::size_t eraseAt(const std::vector<std::size_t>& positions)
    {
        if (positions.empty())
            return 0;
        if (positions.size() == size_) {
            clear();
            return positions.size();
        }
        touch();
        const std::size_t leaves = leafCount();
        if (!tree().ends) {
            auto ends = std::make_shared<std::vector<std::size_t>>();
            ends->reserve(leaves);
            std::size_t end = 0;
            for (std::size_t l = 0; l < leaves; ++l)
                ends->push_back(end += leafAt(l).size());
            tree_->ends = std::move(ends);
        }
        // One pass over the leaf ends (a few thousand at most): leaves holding a position are
        // compacted, every end drops by what was removed before it.
        std::vector<std::size_t>& ends = editableEnds();
        std::size_t removed = 0;
        std::size_t p = 0;
        std::size_t first = 0; // the leaf's first position, in the former numbering
        bool emptied = false;
        for (std::size_t l = 0; l < leaves; ++l) {
            const std::size_t formerEnd = ends[l];
            if (p < positions.size() && positions[p] < formerEnd) {
                Leaf& items = editableLeaf(l);
                std::size_t write = 0;
                for (std::size_t read = 0; read < items.size(); ++read) {
                    if (p < positions.size() && positions[p] == first + read) {
                        ++p;
                        ++removed;
                        continue;
                    }
                    if (write != read)
                        items[write] = std::move(items[read]);
                    ++write;
                }
                items.resize(write);
                emptied = emptied || items.empty();
            }
            ends[l] = formerEnd - removed;
            first = formerEnd;
        }
        size_ -= removed;
        if (emptied)
            dropEmptyLeaves();
        if (isSingle() && tree_) { // one leaf needs no table
            tree_->ends.reset();
            dropTree();
        }
        return removed;
    }

    void clear()
    {
        touch();
        single_.reset();
        dropTree();
        size_ = 0;
    }

    // A hint for the leaves that push_back is about to fill.
    void reserve(std::size_t count)
    {
        if (count == reserved())
            return;
        tree().reserved = count;
        if (count > kLeafSize)
            tree_->groups.reserve((count + kGroupSpan - 1) >> (kLeafShift + kGroupShift));
    }

    void resize(std::size_t count)
    {
        if (count < size_) {
            truncate(count);
            return;
        }
        reserve(count);
        while (size_ < count)
            push_back(T{});
    }

    template <typename Allocator>
    void assign(std::vector<T, Allocator> items)
    {
        clear();
        if (items.empty())
            return;
        if (items.size() <= kLeafSize) {
            size_ = items.size();
            if constexpr (std::is_same_v<std::vector<T, Allocator>, Leaf>) {
                // A short leaf (most lines) is kept as it is: nothing is copied.
                if (items.capacity() > kLeafSize)
                    items.shrink_to_fit();
                single_ = std::make_shared<Leaf>(std::move(items));
            } else {
                single_ = std::make_shared<Leaf>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
            }
            return;
        }
        std::vector<std::shared_ptr<Group>>& groups = tree().groups;
        groups.reserve((items.size() + kGroupSpan - 1) >> (kLeafShift + kGroupShift));
        for (std::size_t from = 0; from < items.size(); from += kLeafSize) {
            const std::size_t to = std::min(items.size(), from + kLeafSize);
            if ((from & (kGroupSpan - 1)) == 0) {
                groups.push_back(std::make_shared<Group>());
                groups.back()->reserve(std::min(kGroupSize, (items.size() - from + kLeafSize - 1) >> kLeafShift));
            }
            groups.back()->push_back(std::make_shared<Leaf>(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(from)),
                                                             std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(to))));
        }
        size_ = items.size();
    }

    // The list becomes the one leaf given (at most kLeafSize items), shared as it is: a leaf made
    // in an arena, say.
    void assignLeaf(std::shared_ptr<Leaf> leaf)
    {
        if (leaf && leaf->size() > kLeafSize) {
            assign(Leaf(*leaf));
            return;
        }
        clear();
        if (!leaf || leaf->empty())
            return;
        size_ = leaf->size();
        single_ = std::move(leaf);
    }

    // Structure, for identity checks and for code that caches results per leaf.
    std::size_t leafCount() const
    {
        if (isSingle())
            return single_ ? 1 : 0;
        return tree_->ends ? tree_->ends->size() : (size_ + kLeafSize - 1) >> kLeafShift;
    }
    const Leaf& leafAt(std::size_t leaf) const { return *leafHandle(leaf); }
    const std::shared_ptr<Leaf>& leafHandle(std::size_t leaf) const
    {
        return isSingle() ? single_ : (*tree_->groups[leaf >> kGroupShift])[leaf & (kGroupSize - 1)];
    }
    // The group table; empty for a list of at most one leaf, which holds its leaf alone.
    const std::vector<std::shared_ptr<Group>>& groups() const
    {
        static const std::vector<std::shared_ptr<Group>> none;
        return tree_ ? tree_->groups : none;
    }
    // Bytes of the list's own tables (the group table and the leaf ends of a list with part-full leaves).
    std::size_t tableBytes() const
    {
        if (!tree_)
            return 0;
        return tree_->groups.capacity() * sizeof(std::shared_ptr<Group>)
            + (tree_->ends ? tree_->ends->capacity() * sizeof(std::size_t) : 0);
    }
    // Both lists hold the very same chunks (so the same items).
    bool sharesChunksWith(const ChunkedList& other) const
    {
        return size_ == other.size_ && single_ == other.single_ && groups() == other.groups();
    }
    // Changes whenever a writer runs; kept by copies (see nextChunkedListStamp).
    std::uint64_t stamp() const { return stamp_; }

    // Same items, compared item by item (shared leaves are skipped).
    friend bool operator==(const ChunkedList& a, const ChunkedList& b)
    {
        if (a.size_ != b.size_)
            return false;
        const std::size_t leaves = a.leafCount();
        bool sameLayout = leaves == b.leafCount();
        for (std::size_t l = 0; sameLayout && l < leaves; ++l)
            sameLayout = a.leafAt(l).size() == b.leafAt(l).size();
        if (!sameLayout)
            return std::equal(a.begin(), a.end(), b.begin());
        for (std::size_t l = 0; l < leaves; ++l)
            if (&a.leafAt(l) != &b.leafAt(l) && a.leafAt(l) != b.leafAt(l))
                return false;
        return true;
    }

private:
    // What a list of more than one leaf needs beside its leaves. Apart from the list itself, so a
    // short list (most lines) is five words: lines are many, and each holds two lists.
    struct Tree {
        std::vector<std::shared_ptr<Group>> groups; // empty while the list fits one leaf
        // Where each leaf ends (one past its last item), for a list with part-full leaves; null
        // while every leaf but the last is full. Shared between copies, copied before a writer
        // changes it.
        std::shared_ptr<std::vector<std::size_t>> ends;
        std::size_t reserved = 0; // the last reserve hint
    };

    // One leaf at most: `single_` holds it and there is no group table.
    bool isSingle() const { return !tree_ || tree_->groups.empty(); }

    std::size_t reserved() const { return tree_ ? tree_->reserved : 0; }
    Tree& tree()
    {
        if (!tree_)
            tree_ = std::make_unique<Tree>();
        return *tree_;
    }
    // Drops the group table and the leaf ends; a reserve hint stays.
    void dropTree()
    {
        if (!tree_)
            return;
        if (tree_->reserved == 0) {
            tree_.reset();
            return;
        }
        tree_->groups.clear();
        tree_->ends.reset();
    }

    void touch() { stamp_ = nextChunkedListStamp(); }

    // The leaf holding item i and the item's offset in it.
    std::pair<std::size_t, std::size_t> place(std::size_t i) const
    {
        if (isSingle())
            return {0, i};
        const std::vector<std::size_t>* ends = tree_->ends.get();
        if (!ends)
            return {i >> kLeafShift, i & (kLeafSize - 1)};
        const auto leaf = static_cast<std::size_t>(std::upper_bound(ends->begin(), ends->end(), i) - ends->begin());
        return {leaf, leaf == 0 ? i : i - (*ends)[leaf - 1]};
    }

    Group& editableGroup(std::size_t g)
    {
        std::shared_ptr<Group>& group = tree_->groups[g];
        if (group.use_count() != 1) {
            auto copy = std::make_shared<Group>();
            copy->reserve(kGroupSize);
            copy->assign(group->begin(), group->end());
            group = std::move(copy);
        }
        return *group;
    }

    Leaf& editableLeaf(std::size_t leaf)
    {
        std::shared_ptr<Leaf>& slot = isSingle() ? single_ : editableGroup(leaf >> kGroupShift)[leaf & (kGroupSize - 1)];
        if (slot.use_count() != 1)
            slot = std::make_shared<Leaf>(*slot);
        return *slot;
    }

    std::vector<std::size_t>& editableEnds()
    {
        std::shared_ptr<std::vector<std::size_t>>& ends = tree_->ends;
        if (ends.use_count() != 1)
            ends = std::make_shared<std::vector<std::size_t>>(*ends);
        return *ends;
    }

    // Lays the group tables out again without the leaves eraseAt emptied; the other leaves stay shared.
    void dropEmptyLeaves()
    {
        std::vector<std::shared_ptr<Leaf>> kept;
        std::vector<std::size_t> ends;
        kept.reserve(leafCount());
        ends.reserve(leafCount());
        std::size_t end = 0;
        for (std::size_t l = 0; l < leafCount(); ++l) {
            if (leafAt(l).empty())
                continue;
            kept.push_back(leafHandle(l));
            ends.push_back(end += kept.back()->size());
        }
        dropTree();
        single_.reset();
        if (kept.size() == 1) {
            single_ = std::move(kept.front());
            return;
        }
        for (std::size_t l = 0; l < kept.size(); ++l) {
            if ((l & (kGroupSize - 1)) == 0) {
                tree().groups.push_back(std::make_shared<Group>());
                tree_->groups.back()->reserve(std::min(kGroupSize, kept.size() - l));
            }
            tree_->groups.back()->push_back(std::move(kept[l]));
        }
        tree_->ends = std::make_shared<std::vector<std::size_t>>(std::move(ends));
    }

    // Keeps the first `count` items; leaves before the cut stay shared.
    void truncate(std::size_t count)
    {
        if (count >= size_)
            return;
        if (count == 0) {
            clear();
            return;
        }
        touch();
        const auto [lastLeaf, lastOffset] = place(count - 1);
        const std::size_t leaves = lastLeaf + 1;
        const std::size_t inLastLeaf = lastOffset + 1;
        if (leaves == 1) {
            if (!isSingle()) { // the first leaf is all that stays
                single_ = (*tree_->groups[0])[0];
                dropTree();
            }
            size_ = count;
            if (single_->size() != count)
                editableLeaf(0).resize(count);
            return;
        }
        const std::size_t groups = (leaves + kGroupSize - 1) >> kGroupShift;
        tree_->groups.resize(groups);
        const std::size_t inLastGroup = leaves - ((groups - 1) << kGroupShift);
        if (tree_->groups.back()->size() != inLastGroup)
            editableGroup(groups - 1).resize(inLastGroup);
        if (tree_->ends) {
            std::vector<std::size_t>& ends = editableEnds();
            ends.resize(leaves);
            ends.back() = count;
        }
        size_ = count;
        if (leafAt(leaves - 1).size() != inLastLeaf)
            editableLeaf(leaves - 1).resize(inLastLeaf);
    }

    std::unique_ptr<Tree> tree_;   // null for a list of at most one leaf without a reserve hint
    std::shared_ptr<Leaf> single_; // the one leaf of a list without a group table; null when empty
    std::size_t size_ = 0;
    std::uint64_t stamp_ = nextChunkedListStamp();
};

} // namespace orvane
