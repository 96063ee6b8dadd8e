// Buff reactions to hits: a buff that strikes back (or strikes its own holder) when the holder is
// hit or healed. The reaction is decided inside the resolution's locks and dealt later as a job.
#include "characters/character_damage.h"
#include "characters/characterbuff.h"
#include "content/buffmanager.h"
#include "server/jobmanager.h"

namespace
{
// Set while a reaction's own damage is dealt: it sets off no reaction of its own, so that two
// holders of striking-back buffs, or a buff that answers its holder's heals with a heal, cannot
// keep queueing each other's jobs without end.
thread_local bool DealingBuffReaction = false;

struct BuffReactionScope
{
    BuffReactionScope() { DealingBuffReaction = true; }
    ~BuffReactionScope() { DealingBuffReaction = false; }
};
} // namespace

size_t QueueBuffReactions(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& causer,
                          double baseAmount, double levelOneAmount, uint64_t triggerFlags, XOrShift_RNG_64& random)
{
    if (!target || DealingBuffReaction)
        return 0;
    bool const healing = baseAmount < 0;
    size_t queued = 0;
    for (auto const& [key, buffs] : target->GetBuffs())
        for (auto const& [id, buff] : buffs)
        {
            if (!buff || !buff->Definition)
                continue;
            for (Buff::DamageOnHit_t const& reaction : buff->Definition->m_DamageOnHit)
            {
                if (reaction.m_Heal != healing)
                    continue;
                // Same-causer-only: the hit must come from the character that put the buff on.
                if (reaction.m_Flag2 && (!causer || Entity::GetOwnCauserID(*causer) != key))
                    continue;
                bool const strikeBack = reaction.m_Target == 1;
                if (strikeBack && !causer)
                    continue;
                if ((reaction.m_Mask & triggerFlags) == 0)
                    continue;
                if (random.GetDouble() > reaction.m_Probability)
                    continue;
                if (!reaction.m_MinAmount || !reaction.m_MaxAmount)
                    continue;
                Buff::Context_t context;
                context.m_Damage = levelOneAmount;
                double const minimum = (*reaction.m_MinAmount)(&context, nullptr);
                Buff::Context_t second;
                second.m_Damage = levelOneAmount;
                double const maximum = (*reaction.m_MaxAmount)(&second, nullptr);
                double const amount = minimum + random.GetDouble() * (maximum - minimum);

                SharedPointer<CharacterBase> const victim = strikeBack ? causer : target;
                SharedPointer<CharacterBase> dealer;
                if (key == Entity::INVALID_BUFF_CAUSER_ID)
                    dealer = target;
                else if (SharedPointer<Entity> const origin = buff->Causer.GetShared())
                    dealer = origin.DynamicCast<CharacterBase>();
                SharedPointer<Buff const> const definition = buff->Definition;
                std::string const damageType = reaction.m_DamageType;
                JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new QueueJobLambda([=]() {
                                          BuffReactionScope const reacting;
                                          CharacterBase::ApplyBuffDamage(victim, dealer, amount,
                                                                         AbilityDamage_DamageDesc_t::EDamageScaling_All,
                                                                         damageType, definition, false);
                                      })));
                ++queued;
            }
        }
    return queued;
}
