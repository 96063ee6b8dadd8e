// Reference counts of SharedPointer / WeakPointer, alone and under races. The sanitizer
// build turns a double free of the counts block, a leak or a read of a destroyed object
// into a failure, so several tests only need to exercise the path.
#include "common/crossplatform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace
{
struct Tracked
{
    static constexpr std::uint64_t cAlive = 0xA11CE5A11CE5ull;
    explicit Tracked(std::atomic<int>* destroyed) : m_Destroyed(destroyed) {}
    virtual ~Tracked()
    {
        m_Magic = 0;
        m_Destroyed->fetch_add(1);
    }
    std::atomic<int>* m_Destroyed;
    std::uint64_t m_Magic = cAlive;
};

struct Derived : Tracked
{
    using Tracked::Tracked;
};
struct Other : Tracked
{
    using Tracked::Tracked;
};
} // namespace

TEST(SharedPointer, NullObjectGivesEmptyPointerWithoutCounts)
{
    SharedPointer<Tracked> p = MakeShared<Tracked>(nullptr);
    EXPECT_TRUE(p.IsEmpty());
    EXPECT_EQ(p.GetStrongCount(), 0);
    SharedPointer<Tracked> copy = p;
    WeakPointer<Tracked> weak(p);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_TRUE(weak.IsEmpty());
    EXPECT_TRUE(weak.GetShared().IsEmpty());
    p.Set(nullptr);
    EXPECT_TRUE(p.IsEmpty());
}

TEST(SharedPointer, CopiesMovesAndAssignmentsKeepCountsExact)
{
    std::atomic<int> destroyed{0};
    {
        SharedPointer<Tracked> a = MakeShared(new Tracked(&destroyed));
        EXPECT_EQ(a.GetStrongCount(), 1);
        SharedPointer<Tracked> b = a;
        EXPECT_EQ(a.GetStrongCount(), 2);
        SharedPointer<Tracked> c = std::move(b);
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_EQ(a.GetStrongCount(), 2);

        // Assigning the only reference to itself, or a pointer sharing the same block,
        // changes nothing.
        SharedPointer<Tracked> only = MakeShared(new Tracked(&destroyed));
        SharedPointer<Tracked>& alias = only;
        only = alias;
        only = std::move(alias);
        EXPECT_EQ(destroyed.load(), 0);
        EXPECT_EQ(only.GetStrongCount(), 1);
        c = a;
        EXPECT_EQ(a.GetStrongCount(), 2);

        // Replacing a reference releases the old object.
        only = a;
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_EQ(a.GetStrongCount(), 3);

        // An explicit release leaves the variable empty; its destructor releases nothing more.
        c.Destruct();
        EXPECT_TRUE(c.IsEmpty());
        EXPECT_EQ(a.GetStrongCount(), 2);
        only.Set(new Tracked(&destroyed));
        EXPECT_EQ(a.GetStrongCount(), 1);
    }
    EXPECT_EQ(destroyed.load(), 3);
}

TEST(SharedPointer, AssigningFromAPointerOwnedByTheReleasedObject)
{
    // head = head->next: the old head owns `next`, so the new reference must be taken
    // before the old one is released.
    struct Node
    {
        explicit Node(std::atomic<int>* d) : destroyed(d) {}
        ~Node() { destroyed->fetch_add(1); }
        std::atomic<int>* destroyed;
        SharedPointer<Node> next;
    };
    std::atomic<int> destroyed{0};
    SharedPointer<Node> head = MakeShared(new Node(&destroyed));
    head->next = MakeShared(new Node(&destroyed));
    head->next->next = MakeShared(new Node(&destroyed));
    head = head->next;
    EXPECT_EQ(destroyed.load(), 1);
    head = std::move(head->next);
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_TRUE(head->next.IsEmpty());
    head.Reset();
    EXPECT_EQ(destroyed.load(), 3);
}

TEST(SharedPointer, ConversionAndDynamicCast)
{
    std::atomic<int> destroyed{0};
    SharedPointer<Derived> derived = MakeShared(new Derived(&destroyed));
    SharedPointer<Tracked> base = derived;
    SharedPointer<Tracked const> constBase = base;
    EXPECT_EQ(derived.GetStrongCount(), 3);

    SharedPointer<Other> wrong = base.DynamicCast<Other>();
    EXPECT_TRUE(wrong.IsEmpty());
    EXPECT_EQ(base.GetStrongCount(), 3);

    SharedPointer<Derived> right = base.DynamicCast<Derived>();
    EXPECT_EQ(right.Get(), derived.Get());
    EXPECT_EQ(base.GetStrongCount(), 4);
    EXPECT_TRUE(SharedPointer<Tracked>().DynamicCast<Derived>().IsEmpty());

    derived.Reset();
    base.Reset();
    constBase.Reset();
    EXPECT_EQ(destroyed.load(), 0);
    right.Reset(); // destroyed through the virtual destructor of the base
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(SharedPointer, OrderedByObjectAddressOneKeyPerObject)
{
    std::atomic<int> destroyed{0};
    std::vector<SharedPointer<Tracked>> objects;
    for (int i = 0; i < 8; ++i)
        objects.push_back(MakeShared(new Tracked(&destroyed)));
    std::set<SharedPointer<Tracked>> set(objects.begin(), objects.end());
    for (auto const& p : objects)
        set.insert(SharedPointer<Tracked>(p)); // same object again: no new key
    ASSERT_EQ(set.size(), objects.size());
    std::uintptr_t previous = 0;
    for (auto const& p : set) {
        auto address = reinterpret_cast<std::uintptr_t>(p.Get());
        EXPECT_GT(address, previous);
        previous = address;
    }
    EXPECT_TRUE(objects[0] == SharedPointer<Tracked>(objects[0]));
    EXPECT_FALSE(objects[0] == objects[1]);
}

TEST(WeakPointer, OutlivesTheObjectAndNeverPromotesItBack)
{
    std::atomic<int> destroyed{0};
    SharedPointer<Tracked> strong = MakeShared(new Tracked(&destroyed));
    WeakPointer<Tracked> weak(strong);
    WeakPointer<Tracked> copy;
    copy = weak;
    {
        SharedPointer<Tracked> promoted = weak.GetShared();
        ASSERT_EQ(promoted.Get(), strong.Get());
        EXPECT_EQ(strong.GetStrongCount(), 2);
    }
    strong.Reset();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(weak.IsExpired());
    EXPECT_TRUE(weak.GetShared().IsEmpty());
    EXPECT_TRUE(copy.GetShared().IsEmpty());
    // The counts block is freed by the last weak release (the leak checker sees it).
}

TEST(SharedPointer, FourThreadsReleasingCopiesDestroyOnce)
{
    constexpr int cRounds = 5000;
    std::atomic<int> destroyed{0};
    std::vector<SharedPointer<Tracked>> slots(4);
    std::barrier start(5), done(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < cRounds; ++round) {
                start.arrive_and_wait();
                // Each thread copies its pointer once more and releases both.
                SharedPointer<Tracked> extra = slots[t];
                WeakPointer<Tracked> weak(extra);
                slots[t].Reset();
                extra.Reset();
                done.arrive_and_wait();
            }
        });
    }
    for (int round = 0; round < cRounds; ++round) {
        slots[0] = MakeShared(new Tracked(&destroyed));
        slots[1] = slots[0];
        slots[2] = slots[0];
        slots[3] = slots[0];
        start.arrive_and_wait();
        done.arrive_and_wait();
        ASSERT_EQ(destroyed.load(), round + 1);
    }
    for (auto& t : threads)
        t.join();
}

TEST(WeakPointer, PromotionRacingTheLastReleaseNeverYieldsADeadObject)
{
    constexpr int cRounds = 20000;
    std::atomic<int> destroyed{0};
    std::atomic<int> promotedCount{0};
    SharedPointer<Tracked> strong;
    WeakPointer<Tracked> weak;
    std::barrier start(5), done(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < cRounds; ++round) {
                start.arrive_and_wait();
                if (t == 0) {
                    strong.Reset(); // the last strong reference
                } else {
                    WeakPointer<Tracked> mine = weak;
                    SharedPointer<Tracked> promoted = mine.GetShared();
                    if (promoted) {
                        // Alive for as long as we hold it: the magic is read from live memory.
                        EXPECT_EQ(promoted->m_Magic, Tracked::cAlive);
                        promotedCount.fetch_add(1);
                    }
                }
                done.arrive_and_wait();
            }
        });
    }
    for (int round = 0; round < cRounds; ++round) {
        strong = MakeShared(new Tracked(&destroyed));
        weak = strong;
        start.arrive_and_wait();
        done.arrive_and_wait();
        ASSERT_EQ(destroyed.load(), round + 1);
        ASSERT_TRUE(weak.GetShared().IsEmpty());
    }
    for (auto& t : threads)
        t.join();
    // Both outcomes must be possible in principle; record that the race was exercised.
    RecordProperty("promoted", promotedCount.load());
}
