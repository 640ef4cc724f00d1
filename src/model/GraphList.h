#pragma once

#include "model/LightGraph.h"

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

namespace orvane {

// The lines of a document, each behind its own copy-on-write handle: copying the list copies one
// pointer a line, and changing a line copies that line alone (and inside it only the chunks that
// change). Readers see plain `const LightGraph&`; writers go through `editable`.
class GraphList {
public:
    using Handle = std::shared_ptr<LightGraph>;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = LightGraph;
        using difference_type = std::ptrdiff_t;
        using pointer = const LightGraph*;
        using reference = const LightGraph&;

        const_iterator() = default;
        explicit const_iterator(std::vector<Handle>::const_iterator it) : it_(it) {}

        reference operator*() const { return **it_; }
        pointer operator->() const { return it_->get(); }
        reference operator[](difference_type n) const { return *it_[n]; }
        const_iterator& operator++()
        {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(it_++); }
        const_iterator& operator--()
        {
            --it_;
            return *this;
        }
        const_iterator operator--(int) { return const_iterator(it_--); }
        const_iterator& operator+=(difference_type n)
        {
            it_ += n;
            return *this;
        }
        const_iterator& operator-=(difference_type n)
        {
            it_ -= n;
            return *this;
        }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.it_ - b.it_; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.it_ <=> b.it_; }

    private:
        std::vector<Handle>::const_iterator it_;
    };
    using iterator = const_iterator;

    GraphList() = default;
    GraphList(std::vector<LightGraph> lines); // NOLINT: readers build the list as a vector
    GraphList& operator=(std::vector<LightGraph> lines);

    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    const LightGraph& operator[](std::size_t index) const { return *lines_[index]; }
    const LightGraph& front() const { return *lines_.front(); }
    const LightGraph& back() const { return *lines_.back(); }
    const_iterator begin() const { return const_iterator(lines_.begin()); }
    const_iterator end() const { return const_iterator(lines_.end()); }

    // Line `index`, writable; copied first when another list still shares it.
    LightGraph& editable(std::size_t index);
    void push_back(LightGraph line);
    void append(std::vector<LightGraph> lines);
    void erase(std::size_t index);
    // Removes the lines `match` accepts; returns how many.
    template <typename Match>
    std::size_t eraseIf(Match match)
    {
        return static_cast<std::size_t>(std::erase_if(lines_, [&](const Handle& line) { return match(*line); }));
    }
    void clear() { lines_.clear(); }
    void reserve(std::size_t count) { lines_.reserve(count); }

    std::vector<LightGraph> toVector() const;
    // The buffer that holds line `index`: equal for two lists exactly when they share the line.
    const LightGraph* identity(std::size_t index) const { return lines_[index].get(); }
    const std::vector<Handle>& handles() const { return lines_; }

private:
    std::vector<Handle> lines_;
};

} // namespace orvane
