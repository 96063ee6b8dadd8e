// Opening the exploration, quest, profession, recipe, ability, weapon and talent tables with
// their indexes; accepted quests that can never be completed are dropped on the way.
#include "database/database.h"
#include "database/database_world_detail.h"

#include "quests/quest.h"

#include <optional>
#include <vector>

namespace WorldDetail
{
namespace
{
// Drops accepted quests of this world's own registry whose generated quest is gone or has no
// template: they could never be completed.
void PurgeQuests()
{
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, QuestTable))
        return;
    std::vector<uint64_t> stale;
    for (auto* row : SelectAll(*QuestTable))
    {
        if (std::get<4>(row->Columns) != Database::NONE)
            continue;
        std::optional<GeneratedQuest> const quest = Quest::GetGeneratedQuest(std::get<0>(row->Columns));
        if (!quest || quest->m_TemplateID == Database::NONE)
            stale.push_back(row->Id);
    }
    for (uint64_t id : stale)
        DeleteById(*QuestTable, transaction, id);
}
}  // namespace

void OpenProgressTables(std::string const& folder)
{
    auto& exploration = OpenTable(ExplorationTable, folder, "exploration.db");
    exploration.AddIndex<0>();
    exploration.AddIndex<0, 1, 2>();
    auto& quests = OpenTable(QuestTable, folder, "quests.db");
    quests.AddIndex<1>();
    quests.AddIndex<1, 0, 4>();
    PurgeQuests();
    auto& professions = OpenTable(ProfessionTable, folder, "professions.db");
    professions.AddIndex<1>();
    professions.AddIndex<1, 0>();
    auto& recipes = OpenTable(PlayerRecipeTable, folder, "playerrecipes.db");
    recipes.AddIndex<0>();
    recipes.AddIndex<0, 1>();
    auto& abilities = OpenTable(PlayerAbilityTable, folder, "playerabilities.db");
    abilities.AddIndex<0>();
    abilities.AddIndex<0, 1>();
    auto& weaponAbilities = OpenTable(WeaponAbilitiesTable, folder, "weaponabilities.db");
    weaponAbilities.AddIndex<0>();
    weaponAbilities.AddIndex<0, 1, 2>();
    auto& weaponExperience = OpenTable(WeaponExperienceTable, folder, "weaponexperience.db");
    weaponExperience.AddIndex<0>();
    weaponExperience.AddIndex<0, 1>();
    auto& talents = OpenTable(TalentPointsTable, folder, "talentpoints.db");
    talents.AddIndex<0>();
    talents.AddIndex<0, 1>();
}
}  // namespace WorldDetail
