// Pieces of damage resolution (`CharacterBase::ApplyDamage`): the per-target record, the
// after-effects job that runs once the characters' locks are released, the modifier key
// grammar, the level, experience, health and wear formulas, the immunity notice and the
// kill-credit predicates.
//
// Threads: the key builders and formulas are pure. The record list is filled under the
// resolution caller's locks and read afterwards only by the after-effects job, which takes
// single default mutexes and MULTILOCKs of pairs itself and must never run under the locks of
// the resolution. The credit predicates run inside `Player_t::AddQuestProgress` with the
// player's default mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "characters/character.h"
#include "characters/npc.h"
#include "content/abilityloader.h"

class NetworkPacketDamage;
class TerrainEffect;
class NetworkPacketDamageAnimation;
class Quest;
class QuestObjective;

struct CharacterBase::TargetDesc_t
{
    SharedPointer<CharacterBase> Target;
    SharedPointer<NetworkPacket> MainPacket;
    std::vector<SharedPointer<NetworkPacket>> FurtherPackets;
    std::map<uint64_t, SharedPointer<CharacterBase>> EndCombat;
    VECTOR2<long, long> ColumnPosition{0, 0};
    bool Killed = false;
    std::set<VECTOR2<uint8_t, uint16_t>> ChangedSlots;
    VECTOR3<double, double, double> Position{};
    double Rotation = 0.0;
    // (terrain-effect type, offset x, y, z relative to the target)
    std::vector<std::tuple<uint64_t, double, double, double>> TerrainEffects;
    std::set<uint64_t> Phases;
    AtomicParts_t AtomicActions;
};

using TargetDescList_t = std::list<CharacterBase::TargetDesc_t>;

// The work of a resolution that must wait until its locks are released: ending fights,
// spawning terrain effects, the damage packets to each target's surroundings, kill experience,
// the causer's packets, the subject's status packet and the refresh of player combat.
struct ApplyDamageAfterEffects
{
    SharedPointer<TargetDescList_t> Targets;
    SharedPointer<Terrain> TerrainRef;
    uint64_t InstanceID = ~0ull;
    SharedPointer<CharacterBase> Causer;
    std::vector<SharedPointer<NetworkPacket>> CauserPackets;
    bool DirectHit = false;
    SharedPointer<CharacterBase> Subject;
    uint16_t DamageFlags = 0;
    std::map<uint64_t, SharedPointer<Player_t>> PlayersToRefresh;
    TIME Time{};
    uint16_t DamageIndex = 0;
    uint64_t SourceID = 0;

    void operator()();
};

// The deferred job of ability damage that sends the damage animation once the radius is known.
struct SendAbilityDamageAnimation
{
    SharedPointer<NetworkPacketDamageAnimation> Packet;
    SharedPointer<Terrain> TerrainRef;
    SharedPointer<AbilityDamage const> Damage;
    AbilityDamage::Context_t Context;
    uint64_t InstanceID = ~0ull;
    UniversePositionHighPrecision_t Position;

    void operator()();
};

// The damage animation (type 91) of one application: flags carry the damage index x 4096 and
// the source and kind bits; `angles` go out as floats, `radius` as the element's value.
SharedPointer<NetworkPacketDamageAnimation> BuildDamageAnimationPacket(uint64_t targetID, uint64_t sourceID, uint16_t flags,
                                                                       UniversePositionHighPrecision_t const& position,
                                                                       VECTOR3<double, double, double> const& angles,
                                                                       double radius, uint64_t damageID);

namespace DamageResolution
{
// Source kinds: bits 0-3 of the damage flags.
enum ESourceKind : uint32_t
{
    ESourceKind_Ability = 4,
    ESourceKind_Buff = 5,
    ESourceKind_BuffAbility = 10,
};
inline constexpr uint16_t DAMAGE_FLAG_STATUS_PACKET = 0x200;

// Packet-24 flag-word bits added by the resolution.
inline constexpr uint32_t PACKET_FLAG_CAUSER_NPC = 0x10;
inline constexpr uint32_t PACKET_FLAG_TARGET_NPC = 0x40;
inline constexpr uint32_t PACKET_FLAG_CRITICAL = 0x400;
inline constexpr uint32_t PACKET_FLAG_DIRECT = 0x800;
inline constexpr uint32_t PACKET_FLAG_SUBJECT_NPC = 0x1000;
inline constexpr uint32_t PACKET_FLAG_NOT_DEFERRED = 0x10000;
} // namespace DamageResolution

// What the key builders need to know about the hit.
struct DamageKeySource_t
{
    uint32_t SourceKind = 0;
    Ability const* AbilityDef = nullptr; // kind 4, when the ability exists
    Buff const* BuffDef = nullptr;       // kinds 5 and 10, when the buff exists
    bool CauserIsPlayer = false;
    std::string WeaponType;              // what the player's learned ability names
    std::string DamageType;
    uint16_t DamageIndex = 0;
};

// The causer's critical-chance keys, most specific first.
void BuildCriticalChanceKeys(DamageKeySource_t const& source, std::vector<std::string>& keys);
// The causer's outgoing keys and the threat keys for a hit of base amount `baseAmount`.
void BuildOutgoingAndThreatKeys(DamageKeySource_t const& source, bool critical, double baseAmount,
                                std::vector<std::string>& outgoing, std::vector<std::string>& threat);
// The target's incoming keys: healing keys for amount <= 0, then damage keys for amount >= 0;
// nothing for a deferred description. Ids that the registries do not know add no keys.
void AddIncomingDamageKeys(double amount, unsigned long abilityID, unsigned long abilityBuffID,
                           unsigned long damageBuffID, AbilityDamage_DamageDesc_t const& description, bool critical,
                           uint16_t damageIndex, std::vector<std::string>& keys);

// 0.9^d within -3..3; 0.75 per further level beyond.
double GetLevelDifferenceFactor(int32_t d);
// Experience for killing an NPC of level `npcLevel` (1..255) at `playerLevel`, by strength,
// truncated toward zero.
uint64_t GetKillExperience(uint8_t npcLevel, uint8_t playerLevel, NPC_t::EStrength strength);
// Durability points one worn item loses from a hit of `amount` against `maxHealth`; `u` is the
// fresh draw that rounds the fraction up.
uint64_t GetEquipmentWearLoss(double amount, double maxHealth, double u);

// The immunity notice to a player causer; empty when the causer is not a player.
SharedPointer<NetworkPacketDamage> BuildImmuneDamagePacket(SharedPointer<CharacterBase> const& causer,
                                                           SharedPointer<CharacterBase> const& target);
void SendImmuneDamagePacket(SharedPointer<CharacterBase> const& causer, SharedPointer<CharacterBase> const& target);

// Buff reactions to a hit on `target` (`baseAmount` < 0: a heal; `levelOneAmount` is the hit in
// level-1 units that the reaction formulas see): every reaction record of the target's active
// buffs that fires queues one job of queue priority 0 that deals its amount later, outside the
// caller's locks. Draws from `random` in buff-map order. Returns the number of jobs queued.
size_t QueueBuffReactions(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& causer,
                          double baseAmount, double levelOneAmount, uint64_t triggerFlags, XOrShift_RNG_64& random);

// Where a terrain effect that a hit spawns lies: the offset turned by the target's rotation
// about the vertical axis, lifted by half the effect type's height (`sizeY`).
VECTOR3<double, double, double> GetSpawnedEffectPosition(VECTOR3<double, double, double> const& target, double rotation,
                                                         VECTOR3<double, double, double> const& offset, double sizeY);
// Spawns the record's terrain effects whose types exist on the terrain (nothing without a
// terrain) and files them with the causer's combat effects; takes the causer's default mutex.
std::vector<SharedPointer<TerrainEffect>> SpawnHitTerrainEffects(CharacterBase::TargetDesc_t const& record,
                                                                 SharedPointer<Terrain> const& terrain, uint64_t instanceID,
                                                                 SharedPointer<CharacterBase> const& causer, TIME time);

// Quest items of a killed NPC: for each of its item-objective references (relation flag 8) and
// each of `players` who has accepted that quest, in a state that still collects, with that
// objective active, each quest item entry is rolled (a draw at most its chance wins), cut to what
// the player may still carry and appended to the player's personal loot at the NPC. Returns the
// items appended.
size_t RollNpcQuestItems(NPC_t& npc, std::vector<SharedPointer<Player_t>> const& players, XOrShift_RNG_64& random);

// Quest credit of one kill: called once per active objective of each accepted quest.
using QuestCredit_t = std::function<bool(std::vector<uint8_t>& progress, uint64_t questID, Quest const& quest,
                                         QuestObjective const& objective)>;
// At most one species objective of all the player's quests advances per kill: `credited` is
// shared by every call of one kill.
QuestCredit_t MakeSpeciesKillCredit(SharedPointer<bool> const& credited, SharedPointer<NPC_t> const& npc);
// The objective numbered `objectiveIndex` of quest `questID` advances when the NPC's kill (or, failing that, its
// confrontation) counts for it.
QuestCredit_t MakeNpcKillCredit(uint64_t questID, uint16_t objectiveIndex, SharedPointer<NPC_t> const& npc,
                                SharedPointer<Player_t> const& player, bool confrontOnly);
