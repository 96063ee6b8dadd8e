// Four threads add, trigger, stack, pay from and remove buffs on shared targets while another
// thread runs the eviction and update jobs they queue. Meant for the ThreadSanitizer build as
// well: every buff map is touched only under its owner's default mutex, the target registry only
// inside it, and the jobs lock one owner at a time.
#include <atomic>
#include <chrono>
#include <thread>

#include "character_fixture.h"

using namespace CharacterTest;

namespace
{
class BuffStressTest : public CharacterTestBase
{
};
} // namespace

TEST_F(BuffStressTest, SharedTargetsUnderFourThreads)
{
    constexpr int Threads = 4;
    constexpr int Targets = 6;
    constexpr int Iterations = 1500;

    std::vector<SharedPointer<NPC_t>> targets, causers;
    for (int i = 0; i < Targets; ++i)
        targets.push_back(MakeNPC(1000 + i));
    for (int i = 0; i < Threads; ++i)
        causers.push_back(MakeNPC(2000 + i));

    // A marked debuff limited to two targets per causer, sharing its budget with a second one;
    // two members of one conflict group; a stackable absorb that pays from its stored value.
    auto group = MakeShared(new std::set<unsigned long>{203, 204});
    std::vector<SharedPointer<Buff const>> definitions;
    for (unsigned long id = 201; id <= 205; ++id)
    {
        SharedPointer<Buff> b = MakeBuff(id, Buff::EBuffType_Stackable, 60000, 5);
        b->m_DistinctCausers = id != 205;
        if (id <= 202)
        {
            b->m_MaxTargets = id == 201 ? 2 : 3;
            b->m_MaxTargetsShareID = "mark";
        }
        if (id == 203 || id == 204)
            b->m_ConflictGroup = group;
        if (id == 205)
        {
            b->m_Modifiers["DamageIn"] = {Entity::MODIFIER_IS_PERCENT | Entity::MODIFIER_LIMIT_TO_STORED_VALUE, -50.0f};
            b->m_MaxStoredValue = 50.0;
            b->m_RemoveIfStoredValueIsZero = true;
        }
        b->m_RemoveTriggers["Stress.Hit"] = {0.5, 1, ~0ull};
        Buff::Register(b);
        definitions.push_back(b);
    }
    BuffTrigger onHit;
    onHit.m_Buff = definitions[4];
    onHit.m_Probability = 0.3;
    Buff::RegisterTrigger("Stress.Hit", onHit);

    std::atomic<bool> stop{false};
    std::thread jobs([&] {
        while (!stop.load())
            if (RunQueuedJobs() == 0)
                std::this_thread::yield();
        RunQueuedJobs();
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&, t] {
            XOrShift_RNG_64 rng(77 + t);
            SharedPointer<Entity> causer = causers[t];
            std::set<CharacterBuff const*> none;
            for (int i = 0; i < Iterations; ++i)
            {
                SharedPointer<Entity> target = targets[rng() % Targets];
                SharedPointer<Buff const> const& definition = definitions[rng() % definitions.size()];
                TIME const now = GetHighPrecisionTime();
                AtomicParts_t parts;
                SharedPointer<NetworkPacketBuff> packet;
                {
                    MULTILOCK lock({target->GetDefaultMutex(), causer->GetDefaultMutex()}, INFINITE);
                    switch (rng() % 5)
                    {
                    case 0:
                    case 1:
                    {
                        SharedPointer<CharacterBuff> present = target->GetBuff(causer, definition);
                        if (present)
                            present->AddStack(now, 3, NO_QUEST_ID);
                        else
                            Entity::AddBuff(target, causer,
                                            Buff::CreateBuff(target, causer, definition, now, 40.0, 1.0, 3, NO_QUEST_ID, 1));
                        break;
                    }
                    case 2:
                        packet = Entity::TriggerBuffs(causer, target, "Stress.Hit", 20.0, 1.0, 1, 3, 1, now, rng, parts,
                                                      none, {});
                        break;
                    case 3:
                        target->RemoveBuffStacks(Entity::GetBuffCauserID(causer, definition), definition->m_ID, 1, now);
                        break;
                    default:
                    {
                        Entity::LimitedFunction_t limited;
                        double const value = Entity::ModifyValueBuff(target, causer, "DamageIn", 30.0, now, limited);
                        if (limited)
                            limited(value);
                        break;
                    }
                    }
                }
                if (packet)
                    Entity::SendNetworkPacket(packet, target);
            }
        });
    for (std::thread& w : workers)
        w.join();
    stop = true;
    jobs.join();

    // Every registration left names a target that still holds that buff under that causer key
    // (the registry is copied first: no entity lock is taken inside the registry's lock).
    Entity::BuffUniqueMap_t registry;
    {
        LOCK lock(Entity::BuffUniqueMutex);
        registry = Entity::BuffUniqueMap;
    }
    for (auto const& [key, list] : registry)
    {
        EXPECT_FALSE(list.empty());
        for (auto const& [weak, id] : list)
        {
            SharedPointer<Entity> target = weak.GetShared();
            ASSERT_TRUE(target);
            EXPECT_TRUE(id == 201 || id == 202);
            LOCK lock(*target->GetDefaultMutex());
            EXPECT_TRUE(target->GetBuff(key.first, id)) << id;
        }
    }
}
