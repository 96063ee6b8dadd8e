// An ordered set whose N smallest elements live in a sorted array inside the object; larger
// elements go to an ordinary std::set made on first need. Small sets (the common case: the few
// neighbours of a path-search cell) cost no allocation. Iteration is ascending: the array,
// then the tree. Not thread safe.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

template <class T, std::size_t N, class Less = std::less<T>>
class inline_set
{
    static_assert(N > 0, "inline_set needs at least one inline element");

public:
    using value_type = T;
    using size_type = std::size_t;

    // Position of an element: an index into the array, or a tree iterator once past it.
    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T const*;
        using reference = T const&;

        const_iterator() = default;
        reference operator*() const { return m_Index < m_Owner->m_Count ? m_Owner->m_Inline[m_Index] : *m_Tree; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++()
        {
            if (m_Index < m_Owner->m_Count)
            {
                ++m_Index;
                if (m_Index == m_Owner->m_Count && m_Owner->m_Overflow)
                    m_Tree = m_Owner->m_Overflow->begin();
            }
            else
                ++m_Tree;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator r = *this;
            ++*this;
            return r;
        }
        bool operator==(const_iterator const& o) const
        {
            if (m_Index != o.m_Index)
                return false;
            return m_Index < m_Owner->m_Count || !m_Owner->m_Overflow || m_Tree == o.m_Tree;
        }

    private:
        friend class inline_set;
        const_iterator(inline_set const* owner, std::size_t index, typename std::set<T, Less>::const_iterator tree)
            : m_Owner(owner), m_Index(index), m_Tree(tree)
        {
        }
        inline_set const* m_Owner = nullptr;
        std::size_t m_Index = 0;
        typename std::set<T, Less>::const_iterator m_Tree{};
    };
    using iterator = const_iterator;

    inline_set() = default;
    inline_set(inline_set const& other) : m_Count(other.m_Count)
    {
        for (std::size_t i = 0; i < m_Count; ++i)
            m_Inline[i] = other.m_Inline[i];
        if (other.m_Overflow)
            m_Overflow = std::make_unique<std::set<T, Less>>(*other.m_Overflow);
    }
    inline_set(inline_set&& other) noexcept : m_Count(other.m_Count), m_Overflow(std::move(other.m_Overflow))
    {
        for (std::size_t i = 0; i < m_Count; ++i)
            m_Inline[i] = std::move(other.m_Inline[i]);
        other.m_Count = 0;
    }
    inline_set& operator=(inline_set other) noexcept
    {
        m_Count = other.m_Count;
        for (std::size_t i = 0; i < m_Count; ++i)
            m_Inline[i] = std::move(other.m_Inline[i]);
        m_Overflow = std::move(other.m_Overflow);
        other.m_Count = 0;
        return *this;
    }

    std::size_t size() const { return m_Count + (m_Overflow ? m_Overflow->size() : 0); }
    bool empty() const { return m_Count == 0; }
    // Whether the tree part exists (it is created by the first element that does not fit).
    bool has_overflow() const { return m_Overflow != nullptr; }

    const_iterator begin() const { return const_iterator(this, 0, FirstTree()); }
    const_iterator end() const
    {
        return const_iterator(this, m_Count, m_Overflow ? m_Overflow->end() : typename std::set<T, Less>::const_iterator());
    }

    const_iterator find(T const& value) const
    {
        for (std::size_t i = 0; i < m_Count; ++i)
        {
            if (Less()(value, m_Inline[i]))
                return end();
            if (!Less()(m_Inline[i], value))
                return const_iterator(this, i, FirstTree());
        }
        if (!m_Overflow)
            return end();
        auto const found = m_Overflow->find(value);
        return found == m_Overflow->end() ? end() : const_iterator(this, m_Count, found);
    }
    bool contains(T const& value) const { return find(value) != end(); }

    // Inserts the value unless an equal one is present; returns its position and whether it
    // was new. A full array first compares with its largest element: a larger value goes to the
    // tree, a smaller one takes its sorted place and pushes the array's largest into the tree.
    std::pair<const_iterator, bool> insert(T const& value)
    {
        std::size_t at = 0;
        while (at < m_Count && Less()(m_Inline[at], value))
            ++at;
        if (at < m_Count && !Less()(value, m_Inline[at]))
            return {const_iterator(this, at, FirstTree()), false};
        if (m_Count < N && !m_Overflow)
        {
            for (std::size_t i = m_Count; i > at; --i)
                m_Inline[i] = std::move(m_Inline[i - 1]);
            m_Inline[at] = value;
            ++m_Count;
            return {const_iterator(this, at, FirstTree()), true};
        }
        if (at == m_Count)
        {
            if (!m_Overflow)
                m_Overflow = std::make_unique<std::set<T, Less>>();
            auto const [where, inserted] = m_Overflow->insert(value);
            return {const_iterator(this, m_Count, where), inserted};
        }
        if (!m_Overflow)
            m_Overflow = std::make_unique<std::set<T, Less>>();
        m_Overflow->insert(std::move(m_Inline[m_Count - 1]));
        for (std::size_t i = m_Count - 1; i > at; --i)
            m_Inline[i] = std::move(m_Inline[i - 1]);
        m_Inline[at] = value;
        return {const_iterator(this, at, FirstTree()), true};
    }

    void clear()
    {
        m_Count = 0;
        m_Overflow.reset();
    }

private:
    typename std::set<T, Less>::const_iterator FirstTree() const
    {
        return m_Overflow ? m_Overflow->cbegin() : typename std::set<T, Less>::const_iterator();
    }

    T m_Inline[N]{};
    std::size_t m_Count = 0;
    std::unique_ptr<std::set<T, Less>> m_Overflow;
};
