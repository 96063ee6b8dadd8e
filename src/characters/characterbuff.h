// Active buffs: one application of a buff definition to one entity. `CharacterBuff` carries what
// belongs to the application (stacks, ability, quests, causer); `CharacterBuffWithEvent` adds the
// timed event that carries start, expiry, the stored value and queued damage.
//
// An active buff has no lock of its own: every reader and writer holds the owner's default
// mutex (see character.h). `UniqueCastID` comes from the atomic `Entity::CurrentUniqueCastID`.
// Stored record (big-endian): stacks u32, source identifier u64, [version >= 8: quest count u64, per
// quest two u64], has-event u8, then the event's own record. A short record leaves the fields
// that do not fit at their defaults; the reader never fails.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "characters/character.h"
#include "common/serialization.h"

class TickEventBuffBase;

class CharacterBuff
{
public:
    CharacterBuff(SharedPointer<Buff const> const& definition, SharedPointer<Entity> const& causer,
                  unsigned long abilityID, QuestID_t const& quest, bool countAsPlayer);
    CharacterBuff(CharacterBuff const&) = delete;
    CharacterBuff& operator=(CharacterBuff const&) = delete;
    virtual ~CharacterBuff();

    virtual double GetRemainingDamage() const = 0;
    virtual double GetDamageForSending() const = 0;
    virtual std::pair<double, uint8_t> GetStoredValue() const = 0;
    virtual void AddStoredValueUnchecked(double amount, uint8_t level) = 0;
    virtual uint32_t GetType() const = 0;
    virtual void AddStack(TIME time, unsigned long abilityID, QuestID_t const& quest) = 0;
    virtual bool RemoveStacks(TIME time, uint32_t n) = 0;
    // Effective stacks: 0 once expired; otherwise `NumStacks` (decreasing stacks: see the event kind).
    virtual uint32_t GetNumStacks(TIME time) const;
    virtual uint32_t GetDurationMs(TIME time) const = 0;
    virtual uint32_t GetProgressMs(TIME time) const = 0;
    virtual void OnRemove() = 0;
    virtual uint64_t GetSerializedSize() const;
    virtual Network::Buffer_t Serialize(Network::Buffer_t const& out, TIME time) const;
    // Reads stacks, the source identifier and (version > 7) the quests.
    virtual Network::CBuffer_t DeserializeInternal(Network::CBuffer_t const& in, unsigned int version);

    // One-element buff packet about this buff on `owner` (and the player part for linked players).
    SharedPointer<NetworkPacketBuff> GetNetworkPacket(TIME time, BuffCauserID_t const& key, SharedPointer<Entity> const& owner,
                                                      AtomicParts_t& parts) const;
    SharedPointer<NetworkPacketBuff> GetNetworkPacket(TIME time, SharedPointer<Entity> const& causer,
                                                      SharedPointer<Entity> const& owner, AtomicParts_t& parts) const;

    uint64_t UniqueCastID;
    uint32_t NumStacks = 1;
    bool TargetCountsAsPlayer;
    SharedPointer<Buff const> Definition;
    WeakPointer<Entity> Causer;
    // Handed to modifier lookups; replaced by a non-zero value when a stack is added.
    unsigned long SourceID;
    std::set<QuestID_t> Quests;
};

class CharacterBuffWithEvent : public CharacterBuff
{
public:
    using CharacterBuff::CharacterBuff;
    ~CharacterBuffWithEvent() override;

    double GetRemainingDamage() const override;
    double GetDamageForSending() const override;
    std::pair<double, uint8_t> GetStoredValue() const override;
    void AddStoredValueUnchecked(double amount, uint8_t level) override;
    uint32_t GetType() const override { return 0; }
    void AddStack(TIME time, unsigned long abilityID, QuestID_t const& quest) override;
    bool RemoveStacks(TIME time, uint32_t n) override;
    uint32_t GetNumStacks(TIME time) const override;
    uint32_t GetDurationMs(TIME time) const override;
    uint32_t GetProgressMs(TIME time) const override;
    void OnRemove() override;
    uint64_t GetSerializedSize() const override;
    Network::Buffer_t Serialize(Network::Buffer_t const& out, TIME time) const override;

    // A buff from a stored record; `in` is advanced past it. The restored event is scheduled
    // from `start`.
    static SharedPointer<CharacterBuff> Deserialize(Network::CBuffer_t& in, SharedPointer<Entity> const& owner,
                                                    SharedPointer<Entity> const& causer, BuffCauserID_t const& key,
                                                    SharedPointer<Buff const> const& definition, unsigned int durationMs,
                                                    unsigned int onAddStack, TIME const& start, unsigned int version);

    SharedPointer<TickEventBuffBase> event;
};
