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
