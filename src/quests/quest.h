// Quest model. So far only what the formula compiler and the object distribution need: the
// context of NPC-change conditions, the spawn-point lookup of scenarios and the random picker
// with which a quest spreads objects over the counters of its objectives. All of it keeps no
// state of its own; the picker advances only the engine it is given.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/mutex.h"

// The area of a generated objective: the terrain it lies on (sector and space-object
// identifier), its lowest block and its size in blocks per axis (y is vertical).
struct GeneratedQuestObjectiveArea_t {
  int64_t m_SectorX = 0;
  int64_t m_SectorY = 0;
  int64_t m_SectorZ = 0;
  uint64_t m_ObjectID = 0;
  int64_t m_LowX = 0;
  int64_t m_LowY = 0;
  int64_t m_LowZ = 0;
  uint32_t m_SizeX = 0;
  uint32_t m_SizeY = 0;
  uint32_t m_SizeZ = 0;
};

// A quest the generator made. So far what the world database reads (its identifier and the
// quest it was generated from, all ones: none) and the areas of its objectives, by index.
struct GeneratedQuest {
  uint64_t m_ID = 0;
  uint64_t m_TemplateID = ~0ull;
  std::vector<GeneratedQuestObjectiveArea_t> m_Objectives;
};

// Identifies a quest a player accepted: the quest identifier, then the server that handed it out.
// Ordered by the two words in that order.
struct QuestID_t {
  static constexpr uint64_t INVALID_SERVER_ID = ~0ull;

  uint64_t m_QuestID = ~0ull;
  uint64_t m_ServerID = INVALID_SERVER_ID;

  bool operator==(const QuestID_t&) const = default;
  bool operator<(const QuestID_t& other) const {
    return m_QuestID != other.m_QuestID ? m_QuestID < other.m_QuestID : m_ServerID < other.m_ServerID;
  }
};

struct QuestNpcChange_t {
  // Context of NPC-change conditions; the formula only hands the pointer on.
  struct Context_t;
};

class QuestObjectiveScenario {
 public:
  struct ScenarioInfo_t {
    struct Spawnpoint_t {
      unsigned long m_Id = 0;
    };
    // Spawn points kept in ascending order of identifier.
    std::vector<Spawnpoint_t> m_Spawnpoints;

    // The spawn point with this identifier, or null.
    const Spawnpoint_t* FindSpawnpoint(unsigned long id) const;
  };
};

// Draws one element uniformly (multiply-high with rejection), removes it by moving the last
// element into its place, and returns it. Throws std::invalid_argument on an empty vector,
// leaving vector and engine unchanged.
template <class T, class Engine>
T GetRandomElementFromVector(std::vector<T>& elements, Engine& engine) {
  if (elements.empty()) throw std::invalid_argument("GetRandomElementFromVector: Vector was empty.");
  const unsigned long n = elements.size();
  unsigned __int128 product = static_cast<unsigned __int128>(static_cast<unsigned long>(engine())) * n;
  unsigned long low = static_cast<unsigned long>(product);
  if (low < n) {
    const unsigned long threshold = (0UL - n) % n;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(static_cast<unsigned long>(engine())) * n;
      low = static_cast<unsigned long>(product);
    }
  }
  const unsigned long index = static_cast<unsigned long>(product >> 64);
  T result = elements[index];
  if (index + 1 != n) elements[index] = std::move(elements.back());
  elements.pop_back();
  return result;
}

class NPC_t;
class Player_t;
class Quest;
class InventoryItem_t;

// One objective of a quest. So far the least that kill and confrontation credit asks: each hook
// answers whether the event advanced the objective (recording it in the quest's progress
// buffer); the objective kinds override the hooks that concern them. Definitions are read-only
// once registered, so the hooks are const.
class QuestObjective {
 public:
  virtual ~QuestObjective() = default;
  // Whether the objective is open once the objectives in `finished` are done (a set bit per
  // finished objective index); so far every objective is active.
  virtual bool IsActive(const std::vector<bool>& finished) const;
  virtual bool SpeciesKilled(std::vector<uint8_t>& progress, const NPC_t& npc) const;
  virtual bool NpcKilled(std::vector<uint8_t>& progress, const NPC_t& npc) const;
  virtual bool NpcConfronted(std::vector<uint8_t>& progress, Player_t& player, const NPC_t& npc,
                             uint64_t questID) const;
  virtual void ApplyNpcChange(std::vector<uint8_t>& progress, const std::vector<bool>& finished, bool accepted,
                              Player_t& player, NPC_t& npc) const;

  // The encounter of that name ("<instance>:<encounter>") was defeated; true: the objective
  // advanced.
  virtual bool DungeonEncounterCompleted(std::vector<uint8_t>& progress, const std::string& encounterName) const;
  // The objective's scenario was completed; true: the objective advanced.
  virtual bool ScenarioCompleted(std::vector<uint8_t>& progress) const;

  // The quest item that a defeated encounter's loot gives for this objective; false: none.
  virtual bool DungeonEncounterCompletedLoot(std::vector<uint8_t>& progress, const std::string& encounterName,
                                             uint64_t questID, InventoryItem_t& item) const;

  // The player arrived at the object `objectID` of the sector (a planet or a space station).
  virtual bool VisitSpaceObject(std::vector<uint8_t>& progress, const std::array<int64_t, 3>& sector,
                                uint64_t objectID) const;
  // A quest model at block position `block` was touched: kind 1 by the player's own movement,
  // kind 0 shared by a party member. Changed inventory slots go to `changedSlots`; work that must
  // run without the player's lock goes to `deferred`; `share` asks that party members near the
  // player get the same credit.
  virtual bool ModelInteractedWith(std::vector<uint8_t>& progress, Player_t& player,
                                   std::set<std::pair<uint8_t, uint16_t>>& changedSlots, uint64_t questID,
                                   const std::array<int64_t, 3>& block, uint8_t kind,
                                   const std::string& interactionName,
                                   std::vector<std::function<void()>>& deferred, bool& share) const;

  uint16_t m_Index = 0;
  // The scenario the objective belongs to; ~0: none.
  uint64_t m_ScenarioID = ~0ull;
};

// A quest area near a place: the generated quest it belongs to, its size and its lowest corner
// in blocks.
struct QuestLocation_t {
  uint64_t m_QuestID = 0;
  uint32_t m_SizeX = 0;
  uint32_t m_SizeY = 0;
  uint32_t m_SizeZ = 0;
  int64_t m_X = 0;
  int64_t m_Y = 0;
  int64_t m_Z = 0;
};

class Quest {
 public:
  // ---- written quests (least form: what kill credit reads) ----
  uint64_t m_ID = 0;
  std::vector<SharedPointer<const QuestObjective>> m_Objectives;
  // Set: entering the quest's areas records no progress.
  uint8_t m_ExcludedFromAreaProgress = 0;
  // The quest of that identifier, empty when there is none; read under QuestsMutex (shared).
  static SharedPointer<const Quest> Get(uint64_t id);
  static void Register(const SharedPointer<const Quest>& quest);
  static void ClearRegistry();
  static std::map<uint64_t, SharedPointer<const Quest>> Quests;  // guarded by QuestsMutex
  // Per objective index: finished (every objective whose progress says so); so far none.
  static std::vector<bool> GetObjectivesFinished(const Quest& quest, const std::vector<uint8_t>& progress);

  // Growth of currency amounts per level (rewards and item sell prices).
  static constexpr double CurrencyRewardIncreaseFactorPerLevel = 1.0773;

  // The registry of generated quests by identifier, guarded by QuestsMutex.
  static std::map<uint64_t, GeneratedQuest> GeneratedQuests;
  static SharedMutex QuestsMutex;
  // A copy of the generated quest with that identifier, looked up under the registry's shared lock.
  static std::optional<GeneratedQuest> GetGeneratedQuest(uint64_t id);
  // The objective areas of generated quests on the terrain (sector, object identifier) whose
  // ground rectangle lies within one column (64 blocks) of the block column (x, z).
  static std::vector<QuestLocation_t> GetNearbyQuestLocations(const std::array<int64_t, 3>& sector, uint64_t objectID,
                                                              int64_t blockX, int64_t blockZ);

  // Loads "quests.dat" of the world folder and "data/quests.xml"; false when the quests
  // cannot be loaded.
  static bool Initialize();
  // Appends the generated quests not yet in "quests.dat".
  static void ForceSave();
  // The background generation of world quests; returns when the server shuts down.
  static void DoAutomaticQuestGeneration();

  // A candidate object for a counter: ((object identifier, flag), counter value).
  using ObjectCandidate_t = std::pair<std::pair<unsigned long, bool>, unsigned long>;
  using CounterRandom_t = std::linear_congruential_engine<unsigned long, 1103515245, 12345, 0>;

  // The two helpers that AssignObjectsToCounter hands around as std::function values.
  static const std::function<bool(const std::vector<ObjectCandidate_t>&)> NoCandidates;
  static const std::function<ObjectCandidate_t(std::vector<ObjectCandidate_t>&, CounterRandom_t&)> DrawCandidate;
};
