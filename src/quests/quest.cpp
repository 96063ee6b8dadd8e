#include "quests/quest.h"

#include "formula/compiled_formula.h"

const QuestObjectiveScenario::ScenarioInfo_t::Spawnpoint_t* QuestObjectiveScenario::ScenarioInfo_t::FindSpawnpoint(
    unsigned long id) const {
  const std::function<unsigned long(const Spawnpoint_t&)> key = [](const Spawnpoint_t& s) { return s.m_Id; };
  const unsigned long index =
      FindInSortedArray<Spawnpoint_t, unsigned long>(m_Spawnpoints.data(), id, key, static_cast<long>(m_Spawnpoints.size()));
  return index < m_Spawnpoints.size() ? &m_Spawnpoints[index] : nullptr;
}

const std::function<bool(const std::vector<Quest::ObjectCandidate_t>&)> Quest::NoCandidates =
    [](const std::vector<ObjectCandidate_t>& candidates) { return candidates.empty(); };

const std::function<Quest::ObjectCandidate_t(std::vector<Quest::ObjectCandidate_t>&, Quest::CounterRandom_t&)>
    Quest::DrawCandidate = &GetRandomElementFromVector<ObjectCandidate_t, CounterRandom_t>;

bool Quest::Initialize() { return true; }

void Quest::ForceSave() {}

void Quest::DoAutomaticQuestGeneration() {}

std::map<uint64_t, GeneratedQuest> Quest::GeneratedQuests;
SharedMutex Quest::QuestsMutex;

std::optional<GeneratedQuest> Quest::GetGeneratedQuest(uint64_t id) {
  SHAREDLOCK lock(QuestsMutex);
  auto const found = GeneratedQuests.find(id);
  if (found == GeneratedQuests.end()) return std::nullopt;
  return found->second;
}

std::vector<QuestLocation_t> Quest::GetNearbyQuestLocations(const std::array<int64_t, 3>& sector, uint64_t objectID,
                                                            int64_t blockX, int64_t blockZ) {
  // One column of blocks around the place; areas farther away cannot be entered by this step.
  constexpr int64_t reach = 64;
  std::vector<QuestLocation_t> found;
  SHAREDLOCK lock(QuestsMutex);
  for (const auto& [id, quest] : GeneratedQuests)
    for (const GeneratedQuestObjectiveArea_t& area : quest.m_Objectives) {
      if (area.m_SizeX == 0 || area.m_SizeZ == 0 || area.m_ObjectID != objectID || area.m_SectorX != sector[0] ||
          area.m_SectorY != sector[1] || area.m_SectorZ != sector[2])
        continue;
      // Compared in 128 bits: corners come from stored files and may lie anywhere.
      const __int128 x0 = area.m_LowX, z0 = area.m_LowZ;
      if (__int128(blockX) + reach < x0 || __int128(blockX) - reach >= x0 + area.m_SizeX ||
          __int128(blockZ) + reach < z0 || __int128(blockZ) - reach >= z0 + area.m_SizeZ)
        continue;
      found.push_back({id, area.m_SizeX, area.m_SizeY, area.m_SizeZ, area.m_LowX, area.m_LowY, area.m_LowZ});
    }
  return found;
}

std::map<uint64_t, SharedPointer<const Quest>> Quest::Quests;

SharedPointer<const Quest> Quest::Get(uint64_t id) {
  SHAREDLOCK lock(QuestsMutex);
  auto it = Quests.find(id);
  return it == Quests.end() ? SharedPointer<const Quest>() : it->second;
}

void Quest::Register(const SharedPointer<const Quest>& quest) {
  LOCK lock(QuestsMutex);
  Quests[quest->m_ID] = quest;
}

void Quest::ClearRegistry() {
  std::map<uint64_t, SharedPointer<const Quest>> old;
  LOCK lock(QuestsMutex);
  old.swap(Quests);
}

std::vector<bool> Quest::GetObjectivesFinished(const Quest& quest, const std::vector<uint8_t>&) {
  return std::vector<bool>(quest.m_Objectives.size(), false);
}

bool QuestObjective::IsActive(const std::vector<bool>&) const { return true; }
bool QuestObjective::VisitSpaceObject(std::vector<uint8_t>&, const std::array<int64_t, 3>&, uint64_t) const {
  return false;
}
bool QuestObjective::ModelInteractedWith(std::vector<uint8_t>&, Player_t&, std::set<std::pair<uint8_t, uint16_t>>&,
                                         uint64_t, const std::array<int64_t, 3>&, uint8_t, const std::string&,
                                         std::vector<std::function<void()>>&, bool&) const {
  return false;
}
bool QuestObjective::SpeciesKilled(std::vector<uint8_t>&, const NPC_t&) const { return false; }
bool QuestObjective::NpcKilled(std::vector<uint8_t>&, const NPC_t&) const { return false; }
bool QuestObjective::NpcConfronted(std::vector<uint8_t>&, Player_t&, const NPC_t&, uint64_t) const { return false; }
void QuestObjective::ApplyNpcChange(std::vector<uint8_t>&, const std::vector<bool>&, bool, Player_t&, NPC_t&) const {}
bool QuestObjective::DungeonEncounterCompleted(std::vector<uint8_t>&, const std::string&) const { return false; }
bool QuestObjective::ScenarioCompleted(std::vector<uint8_t>&) const { return false; }
bool QuestObjective::DungeonEncounterCompletedLoot(std::vector<uint8_t>&, const std::string&, uint64_t,
                                                   InventoryItem_t&) const {
  return false;
}
